// Recording a run for a tape (docs/tape.md): the host interactions of each pass encoded in C++ as
// they happen, for `vesk.tape`, and `Countdown`, an action answered in C++ that a replay's
// stand-ins return so that a replayed poll costs no Python call.
//
// The Python trace callback builds a strand record and calls Python for every event (some 400 ns
// each); the tape needs a strand's id, its line and the event's own values, which cost a few
// bytes of a buffer. Recording shares the core's trace hook with the callback (trace_event in
// inspection.cpp); with neither on, the hook is not installed and the core pays nothing.
#include "tape.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "docstrings.h"
#include "interpreter/internals.h"

namespace raviru {

namespace {

void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

void put_text(std::string& out, std::string_view text) {
    put_varint(out, text.size());
    out.append(text);
}

// Values as the saved state writes them (tags 0-4), and whole numbers of less than 2^53 in
// magnitude, which most arguments are, as tag 5 and a zigzag varint.
void put_value(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Nil: out.push_back(0); return;
        case Value::Kind::Bool: out.push_back(v.boolean() ? 2 : 1); return;
        case Value::Kind::String:
            out.push_back(4);
            put_text(out, v.string());
            return;
        case Value::Kind::Number: {
            const double d = v.number();
            constexpr double kExact = 9007199254740992.0;  // 2^53
            if (d == std::trunc(d) && std::fabs(d) < kExact && !(d == 0 && std::signbit(d))) {
                const auto n = static_cast<std::int64_t>(d);
                out.push_back(5);
                put_varint(out, (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63));
                return;
            }
            out.push_back(3);
            const auto bits = std::bit_cast<std::uint64_t>(d);
            for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
            return;
        }
    }
}

constexpr std::size_t kNoAddress = static_cast<std::size_t>(-1);

std::uint32_t line_of(const InterpreterData& st, const vesk::TraceEvent& e) {
    const std::size_t address = e.address != kNoAddress ? e.address : vesk::internals(st.core).tracing()->ip;
    return vesk::internals(st.core).lines().at(address).line;
}

}  // namespace

void tape_event(InterpreterData& st, const vesk::TraceEvent& e) {
    using vesk::TraceKind;
    std::string& out = st.tape;
    switch (e.kind) {
        case TraceKind::Start:
            out.push_back(kTapeStart);
            put_varint(out, e.strand);
            put_varint(out, line_of(st, e));
            put_text(out, e.name);
            put_varint(out, e.values.size());
            for (const Value& v : e.values) put_value(out, v);
            return;
        case TraceKind::Finish:
            out.push_back(kTapeFinish);
            put_varint(out, e.strand);
            return;
        case TraceKind::Terminate:
            out.push_back(kTapeTerminate);
            put_varint(out, e.strand);
            return;
        case TraceKind::Fail: {
            out.push_back(kTapeFail);
            put_varint(out, e.strand);
            put_varint(out, line_of(st, e));
            put_text(out, e.name);  // empty: not the action's own failure
            if (!e.name.empty()) {
                put_varint(out, e.values.size());
                for (const Value& v : e.values) put_value(out, v);
            }
            put_text(out, vesk::kind_name(e.error->kind()));
            put_text(out, e.error->to_string());
            return;
        }
        case TraceKind::Get:
        case TraceKind::Set:
            out.push_back(e.kind == TraceKind::Get ? kTapeGet : kTapeSet);
            put_varint(out, e.strand);
            put_varint(out, line_of(st, e));
            put_text(out, e.name);
            put_value(out, e.values.front());
            return;
        default: return;  // the script's own structure: the replay makes it again
    }
}

PyObject* interpreter_set_recording(PyObject* self, PyObject* args, PyObject* kwds) {
    return with_interpreter(self, [&](vesk::Interpreter&) -> PyObject* {
        int on = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwds, "p:set_recording", VESK_KW("on"), &on)) return nullptr;
        auto& st = state_of<InterpreterData>(self);
        st.recording = on != 0;
        if (!st.recording) {
            st.tape.clear();
            st.tape.shrink_to_fit();
        }
        install_trace(st);
        Py_RETURN_NONE;
    });
}

PyObject* interpreter_take_recording(PyObject* self, PyObject*) {
    return with_interpreter(self, [&](vesk::Interpreter&) -> PyObject* {
        auto& st = state_of<InterpreterData>(self);
        PyObject* out = PyBytes_FromStringAndSize(st.tape.data(), static_cast<Py_ssize_t>(st.tape.size()));
        if (out) st.tape.clear();  // the capacity stays for the next pass
        return out;
    });
}

// ---- Countdown ---------------------------------------------------------------------------

namespace {

struct CountdownObject {
    PyObject_HEAD
    unsigned long long polls;
};

// The running call a Countdown stands for: "not yet" to its first polls - 1 polls, finished at
// the next one; with polls 0, never finished.
class CountdownCallable final : public vesk::Callable {
public:
    explicit CountdownCallable(unsigned long long polls) : left_(polls) {}
    Result<bool> call() override {
        if (left_ == 0) return false;
        return --left_ == 0;
    }
    Status terminate() override { return {}; }

private:
    unsigned long long left_;
};

PyObject* countdown_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    unsigned long long polls = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "K:Countdown", VESK_KW("polls"), &polls)) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    reinterpret_cast<CountdownObject*>(self)->polls = polls;
    return self;
}

void countdown_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    Py_TYPE(self)->tp_free(self);
}

int countdown_traverse(PyObject*, visitproc, void*) { return 0; }

PyObject* countdown_polls(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(reinterpret_cast<CountdownObject*>(self)->polls);
}

PyObject* countdown_call(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "a Countdown is polled by the interpreter only");
    return nullptr;
}

PyMethodDef countdown_methods[] = {
    VESK_METHOD("call", countdown_call, METH_NOARGS, nullptr),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef countdown_getset[] = {
    {"polls", countdown_polls, nullptr, "the poll that finishes each call it stands for (0: none)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

std::unique_ptr<vesk::Callable> countdown_callable(PyObject* obj) {
    if (!Py_IS_TYPE(obj, &CountdownType)) return nullptr;
    return std::make_unique<CountdownCallable>(reinterpret_cast<CountdownObject*>(obj)->polls);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // every slot not named stays null
PyTypeObject CountdownType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "Countdown";
    t.tp_basicsize = sizeof(CountdownObject);
    t.tp_dealloc = countdown_dealloc;
    t.tp_traverse = countdown_traverse;
    t.tp_flags = Py_TPFLAGS_DEFAULT | kGcFlags;
    t.tp_doc = kCountdownDoc;
    t.tp_methods = countdown_methods;
    t.tp_getset = countdown_getset;
    t.tp_base = &CallableType;
    t.tp_new = countdown_new;
    return t;
}();
#pragma GCC diagnostic pop

}  // namespace raviru
