// Recording a run for a tape (docs/tape.md): the host interactions of each pass encoded in C++ as
// they happen (the core's encoder, src/interpreter/tape.h), for `vesk.tape`; and the feed whose
// stand-ins answer a replay from the tape in C++.
//
// The Python trace callback builds a strand record and calls Python for every event (some 400 ns
// each); the tape needs a strand's id, its line and the event's own values, which cost a few
// bytes of a buffer. Recording shares the core's trace hook with the callback (trace_event in
// inspection.cpp); with neither on, the hook is not installed and the core pays nothing.
#include "tape.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "docstrings.h"
#include "interpreter/internals.h"

namespace raviru {

using vesk::tape::put_value;
using vesk::tape::put_varint;

void tape_event(InterpreterData& st, const vesk::TraceEvent& e) {
    vesk::tape::put_event(st.tape, vesk::internals(st.core), e);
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

namespace {

std::size_t varint_size(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

char* write_varint(char* out, std::uint64_t v) {
    while (v >= 0x80) {
        *out++ = static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    *out++ = static_cast<char>(v);
    return out;
}

char* write_u32(char* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) *out++ = static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

}  // namespace

// The pass record of what was recorded since the last call, framed as the file holds it: the
// recorder's one call per pass, with no copy of the events through Python.
PyObject* interpreter_take_pass(PyObject* self, PyObject* args, PyObject* kwds) {
    return with_interpreter(self, [&](vesk::Interpreter&) -> PyObject* {
        unsigned long long number = 0;
        int kind = 0, outcome = 0;
        const char* error_kind = "";
        const char* error = "";
        const char* why = "";
        Py_ssize_t error_kind_size = 0, error_size = 0, why_size = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwds, "Kii|$s#s#s#:take_pass",
                                         VESK_KW("number", "kind", "outcome", "error_kind", "error", "why"), &number,
                                         &kind, &outcome, &error_kind, &error_kind_size, &error, &error_size, &why,
                                         &why_size))
            return nullptr;
        auto& st = state_of<InterpreterData>(self);
        const bool texts = outcome == 2 || outcome == 3;  // raised, cut short
        const bool stop = kind == 1;
        const std::size_t body = 1 + varint_size(number) + 1 + varint_size(st.tape.size()) + st.tape.size() + 1 +
                                 (texts ? varint_size(error_kind_size) + error_kind_size + varint_size(error_size) +
                                              error_size
                                        : 0) +
                                 (stop ? varint_size(why_size) + why_size : 0);
        PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(8 + body));
        if (!out) return nullptr;
        char* const start = PyBytes_AS_STRING(out);
        char* p = start + 8;
        *p++ = 'P';
        p = write_varint(p, number);
        *p++ = static_cast<char>(kind);
        p = write_varint(p, st.tape.size());
        p = std::copy(st.tape.begin(), st.tape.end(), p);
        *p++ = static_cast<char>(outcome);
        auto text = [&](const char* t, Py_ssize_t n) {
            p = write_varint(p, static_cast<std::uint64_t>(n));
            p = std::copy(t, t + n, p);
        };
        if (texts) {
            text(error_kind, error_kind_size);
            text(error, error_size);
        }
        if (stop) text(why, why_size);
        write_u32(start, static_cast<std::uint32_t>(body));
        write_u32(start + 4, vesk::tape::crc32({start + 8, body}));
        st.tape.clear();  // the capacity stays for the next pass
        return out;
    });
}

// ---- replaying -----------------------------------------------------------------------------
//
// A replay's stand-ins answer from the recorded pass's events in C++: a started action is
// matched against the next recorded start (name and values, compared in their encoded form), a
// poll answers "finished" where the pass recorded its finish, a read returns the recorded value,
// a write is matched against the recorded one, and a recorded failure is raised again with its
// text. No Python runs for any of it; vesk.tape loads each pass before running it and, when the
// run asked for something the tape does not hold, reads back what was asked and where.

namespace {

// Reads the encoded events of one pass; any count past the end is damage.
struct EventReader {
    std::string_view data;
    std::size_t pos = 0;

    bool byte(char& out) {
        if (pos >= data.size()) return false;
        out = data[pos++];
        return true;
    }
    bool varint(std::uint64_t& out) {
        out = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            char c = 0;
            if (!byte(c)) return false;
            const auto b = static_cast<unsigned char>(c);
            out |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) return true;
        }
        return false;
    }
    bool text(std::string_view& out) {
        std::uint64_t n = 0;
        if (!varint(n) || n > data.size() - pos) return false;
        out = data.substr(pos, n);
        pos += n;
        return true;
    }
    bool skip_value() {
        char tag = 0;
        if (!byte(tag)) return false;
        switch (tag) {
            case 0:
            case 1:
            case 2: return true;
            case 3:
                if (data.size() - pos < 8) return false;
                pos += 8;
                return true;
            case 4: {
                std::string_view t;
                return text(t);
            }
            case 5: {
                std::uint64_t z = 0;
                return varint(z);
            }
            default: return false;
        }
    }
    bool values(std::string_view& out) {  // a count and its values, as one span
        const std::size_t from = pos;
        std::uint64_t n = 0;
        if (!varint(n) || n > data.size() - pos) return false;
        for (std::uint64_t i = 0; i < n; ++i)
            if (!skip_value()) return false;
        out = data.substr(from, pos - from);
        return true;
    }
    bool one_value(std::string_view& out) {
        const std::size_t from = pos;
        if (!skip_value()) return false;
        out = data.substr(from, pos - from);
        return true;
    }
};

Value decode_value(std::string_view v) {
    const auto tag = v[0];
    if (tag == 0) return Value();
    if (tag == 1 || tag == 2) return Value(tag == 2);
    if (tag == 3) {
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(v[1 + i])) << (8 * i);
        return Value(std::bit_cast<double>(bits));
    }
    if (tag == 4) {
        EventReader r{v, 1};
        std::string_view t;
        r.text(t);
        return Value(t);
    }
    EventReader r{v, 1};
    std::uint64_t z = 0;
    r.varint(z);
    return Value(static_cast<double>(static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1))));
}

}  // namespace

struct TapeFeed {
    // What the run may ask for, in the recorded order: starts, reads, writes and failures.
    struct Ask {
        char tag;
        std::uint64_t strand;
        std::size_t offset;       // in the pass's events
        std::string_view name;    // the action or property; a failure's action (empty: not its own)
        std::string_view values;  // encoded: a count and values (start, failure), or one value
        std::string_view kind;    // a failure's error kind
        std::string_view message; // a failure's text
    };
    struct Finish {
        std::uint64_t strand;
        std::size_t offset;
        bool operator<(const Finish& o) const { return strand != o.strand ? strand < o.strand : offset < o.offset; }
    };

    std::string raw;
    std::uint64_t pass = 0;
    bool cut = false;      // the recorded pass was cut short: asking past its end ends this one too
    bool restart = false;  // the tape begins here: the restored actions' starts are on it
    std::vector<Ask> asks;
    std::size_t at = 0;
    std::vector<Finish> finishes;  // sorted
    std::vector<std::uint64_t> resume_order;  // strands of the actions a restored run announces
    std::size_t resumed = 0;
    std::string scratch;

    // The first thing asked that the tape does not hold.
    bool diverged = false;
    std::size_t diverged_at = 0;
    char asked_tag = 0;
    std::string asked_name;
    std::vector<Value> asked_values;

    bool load(std::string_view events) {
        raw.assign(events);
        asks.clear();
        finishes.clear();
        at = 0;
        diverged = false;
        EventReader r{raw};
        while (r.pos < raw.size()) {
            const std::size_t offset = r.pos;
            char tag = 0;
            std::uint64_t strand = 0, line = 0;
            if (!r.byte(tag) || !r.varint(strand)) return false;
            Ask a{tag, strand, offset, {}, {}, {}, {}};
            switch (tag) {
                case kTapeFinish: finishes.push_back({strand, offset}); continue;
                case kTapeTerminate: continue;
                case kTapeStart:
                    if (!r.varint(line) || !r.text(a.name) || !r.values(a.values)) return false;
                    break;
                case kTapeFail:
                    if (!r.varint(line) || !r.text(a.name)) return false;
                    if (!a.name.empty() && !r.values(a.values)) return false;
                    if (!r.text(a.kind) || !r.text(a.message)) return false;
                    break;
                case kTapeGet:
                case kTapeSet:
                    if (!r.varint(line) || !r.text(a.name) || !r.one_value(a.values)) return false;
                    break;
                default: return false;
            }
            asks.push_back(a);
        }
        std::sort(finishes.begin(), finishes.end());
        return true;
    }

    const Ask* next() const { return at < asks.size() ? &asks[at] : nullptr; }

    // The next ask when it is a failure of the strand's own action (`strand`), or one that is
    // not an action's own (any strand), for the property stand-ins.
    const Ask* failure_of(std::uint64_t strand) const {
        const Ask* a = next();
        return a && a->tag == kTapeFail && !a->name.empty() && a->strand == strand ? a : nullptr;
    }
    const Ask* host_failure() const {
        const Ask* a = next();
        return a && a->tag == kTapeFail && a->name.empty() && a->kind == "Foreign" ? a : nullptr;
    }

    Error taped(const Ask& a) {
        ++at;
        return Error::foreign(std::string(a.message));
    }

    // Whether the pass recorded the finish of `strand`'s action started at (pass, offset).
    bool finished(std::uint64_t strand, std::uint64_t start_pass, std::size_t start_offset) const {
        const std::size_t after = start_pass == pass ? start_offset + 1 : 0;
        auto it = std::lower_bound(finishes.begin(), finishes.end(), Finish{strand, after});
        return it != finishes.end() && it->strand == strand;
    }

    std::string_view encode_values(const std::vector<Value>& values) {
        scratch.clear();
        put_varint(scratch, values.size());
        for (const Value& v : values) put_value(scratch, v);
        return scratch;
    }

    Error diverge(char tag, std::string_view name, std::vector<Value> values) {
        if (at >= asks.size() && cut) return Error::foreign("KeyboardInterrupt()");  // where the recorded pass ended
        if (!diverged) {
            diverged = true;
            diverged_at = at;
            asked_tag = tag;
            asked_name.assign(name);
            asked_values = std::move(values);
        }
        return Error::foreign("the replayed run diverged from the tape");
    }
};

namespace {

class FeedCall final : public vesk::Callable {
public:
    FeedCall(std::shared_ptr<TapeFeed> feed, std::uint64_t strand, std::uint64_t pass, std::size_t offset)
        : feed_(std::move(feed)), strand_(strand), pass_(pass), offset_(offset) {}

    Result<bool> call() override {
        TapeFeed& f = *feed_;
        if (const auto* a = f.failure_of(strand_)) [[unlikely]]
            return vesk::fail(f.taped(*a));
        return f.finished(strand_, pass_, offset_);
    }
    Status terminate() override {
        TapeFeed& f = *feed_;
        if (const auto* a = f.failure_of(strand_)) return vesk::fail(f.taped(*a));
        return {};
    }

private:
    std::shared_ptr<TapeFeed> feed_;
    std::uint64_t strand_, pass_;
    std::size_t offset_;
};

class FeedGenerator final : public vesk::CallableGenerator {
public:
    FeedGenerator(std::shared_ptr<TapeFeed> feed, std::string name) : feed_(std::move(feed)), name_(std::move(name)) {}

    Result<std::unique_ptr<vesk::Callable>> generate(std::vector<Value> args) override {
        TapeFeed& f = *feed_;
        const std::string_view asked = f.encode_values(args);
        if (const auto* a = f.next(); a && a->name == name_ && a->values == asked) {
            if (a->tag == kTapeFail) return vesk::fail(f.taped(*a));
            if (a->tag == kTapeStart) {
                ++f.at;
                return std::make_unique<FeedCall>(feed_, a->strand, f.pass, a->offset);
            }
        }
        return vesk::fail(f.diverge(kTapeStart, name_, std::move(args)));
    }

    // An action in progress where the replay begins, announced again by the restored run. The
    // tape holds its start only when the recorded run was restored there too.
    Result<std::unique_ptr<vesk::Callable>> resume(std::vector<Value> args, Value) override {
        TapeFeed& f = *feed_;
        const std::string_view asked = f.encode_values(args);
        if (const auto* a = f.next(); f.restart && a && a->tag == kTapeStart && a->name == name_ && a->values == asked)
            ++f.at;
        const std::uint64_t strand =
            f.resumed < f.resume_order.size() ? f.resume_order[f.resumed++] : std::uint64_t(-1);
        return std::make_unique<FeedCall>(feed_, strand, 0, 0);
    }

    Status check_syntax(std::vector<vesk::Arg>) const override { return {}; }

private:
    std::shared_ptr<TapeFeed> feed_;
    std::string name_;
};

class FeedProp final : public vesk::Prop {
public:
    FeedProp(std::shared_ptr<TapeFeed> feed, std::string name) : feed_(std::move(feed)), name_(std::move(name)) {}

    Result<Value> get() const override {
        TapeFeed& f = *feed_;
        if (const auto* a = f.host_failure()) return vesk::fail(f.taped(*a));
        if (const auto* a = f.next(); a && a->tag == kTapeGet && a->name == name_) {
            ++f.at;
            return decode_value(a->values);
        }
        return vesk::fail(f.diverge(kTapeGet, name_, {}));
    }

    Status set(Value value) override {
        TapeFeed& f = *feed_;
        f.scratch.clear();
        put_value(f.scratch, value);
        if (const auto* a = f.next(); a && a->tag == kTapeSet && a->name == name_ && a->values == f.scratch) {
            ++f.at;
            if (const auto* e = f.host_failure()) return vesk::fail(f.taped(*e));
            return {};
        }
        std::vector<Value> asked;
        asked.push_back(std::move(value));
        return vesk::fail(f.diverge(kTapeSet, name_, std::move(asked)));
    }

    Result<bool> settable() const override { return true; }

private:
    std::shared_ptr<TapeFeed> feed_;
    std::string name_;
};

// The Python objects: a feed, and the stand-ins a replay registers under every name.
struct FeedObject {
    PyObject_HEAD
    std::shared_ptr<TapeFeed>* feed;
};

TapeFeed& feed_of(PyObject* self) { return **reinterpret_cast<FeedObject*>(self)->feed; }

void feed_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    delete std::exchange(reinterpret_cast<FeedObject*>(self)->feed, nullptr);
    Py_TYPE(self)->tp_free(self);
}

int feed_traverse(PyObject*, visitproc, void*) { return 0; }

PyObject* make_feed_object(PyTypeObject* type, std::shared_ptr<TapeFeed> feed) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    try {
        reinterpret_cast<FeedObject*>(obj)->feed = new std::shared_ptr<TapeFeed>(std::move(feed));
    } catch (const std::bad_alloc&) {
        Py_DECREF(obj);
        return PyErr_NoMemory();
    }
    return obj;
}

PyObject* feed_load(PyObject* self, PyObject* args, PyObject* kwds) {
    Py_buffer events{};
    unsigned long long pass = 0;
    int cut = 0, restart = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "y*K|$pp:load", VESK_KW("events", "pass_number", "cut", "restart"),
                                     &events, &pass, &cut, &restart))
        return nullptr;
    return guarded([&]() -> PyObject* {
        TapeFeed& f = feed_of(self);
        const bool ok = f.load({static_cast<const char*>(events.buf), static_cast<std::size_t>(events.len)});
        PyBuffer_Release(&events);
        f.pass = pass;
        f.cut = cut != 0;
        f.restart = restart != 0;
        if (!ok) {
            PyErr_Format(PyExc_ValueError, "the events of pass %llu are damaged", pass);
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

PyObject* feed_resume_order(PyObject* self, PyObject* arg) {
    return guarded([&]() -> PyObject* {
        TapeFeed& f = feed_of(self);
        std::vector<std::uint64_t> order;
        PyRef seq = PyRef::consuming(PySequence_Fast(arg, "resume_order() takes a sequence of strand ids"));
        if (!seq) return nullptr;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.borrow()); ++i) {
            const unsigned long long id = PyLong_AsUnsignedLongLong(PySequence_Fast_GET_ITEM(seq.borrow(), i));
            if (id == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
            order.push_back(id);
        }
        f.resume_order = std::move(order);
        f.resumed = 0;
        Py_RETURN_NONE;
    });
}

// (index of the ask the tape held there, tag asked, name, values), or None.
PyObject* feed_divergence(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        TapeFeed& f = feed_of(self);
        if (!f.diverged) Py_RETURN_NONE;
        PyRef values = PyRef::consuming(PyTuple_New(static_cast<Py_ssize_t>(f.asked_values.size())));
        if (!values) return nullptr;
        for (std::size_t i = 0; i < f.asked_values.size(); ++i) {
            PyObject* v = to_python(f.asked_values[i]);
            if (!v) return nullptr;
            PyTuple_SET_ITEM(values.borrow(), static_cast<Py_ssize_t>(i), v);
        }
        return Py_BuildValue("(nis#O)", static_cast<Py_ssize_t>(f.diverged_at), static_cast<int>(f.asked_tag),
                             f.asked_name.data(), static_cast<Py_ssize_t>(f.asked_name.size()), values.borrow());
    });
}

PyObject* feed_action(PyObject* self, PyObject*);
PyObject* feed_prop(PyObject* self, PyObject*);

PyMethodDef feed_methods[] = {
    VESK_METHOD("load", feed_load, kArgs,
                "load(events, pass_number, *, cut=False, restart=False): the recorded pass the next one answers from"),
    VESK_METHOD("resume_order", feed_resume_order, METH_O,
                "resume_order(strands): the strands of the actions a restored run announces, in order"),
    VESK_METHOD("divergence", feed_divergence, METH_NOARGS,
                "divergence(): (ask index, event tag, name, values) of the first thing asked that the "
                "loaded pass does not hold, or None"),
    VESK_METHOD("action", feed_action, METH_NOARGS, "action(): a stand-in to register for every action"),
    VESK_METHOD("prop", feed_prop, METH_NOARGS, "prop(): a stand-in to register for every property"),
    {nullptr, nullptr, 0, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // every slot not named stays null
PyTypeObject make_feed_type(const char* name, const char* doc, PyTypeObject* base, PyMethodDef* methods) {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = name;
    t.tp_basicsize = sizeof(FeedObject);
    t.tp_dealloc = feed_dealloc;
    t.tp_traverse = feed_traverse;
    t.tp_flags = Py_TPFLAGS_DEFAULT | kGcFlags;
    t.tp_doc = doc;
    t.tp_methods = methods;
    t.tp_base = base;
    return t;
}
#pragma GCC diagnostic pop

PyTypeObject FeedType = make_feed_type(
    "TapeFeed", "The recorded passes a replay answers from, in C++ (Interpreter.tape_feed()).", nullptr, feed_methods);
PyTypeObject FeedActionType =
    make_feed_type("TapeAction", "A replay's stand-in for an action: answers from its TapeFeed.",
                   &CallableGeneratorType, nullptr);
PyTypeObject FeedPropType =
    make_feed_type("TapeProp", "A replay's stand-in for a property: answers from its TapeFeed.", &PropType, nullptr);

PyObject* feed_action(PyObject* self, PyObject*) {
    return make_feed_object(&FeedActionType, *reinterpret_cast<FeedObject*>(self)->feed);
}
PyObject* feed_prop(PyObject* self, PyObject*) {
    return make_feed_object(&FeedPropType, *reinterpret_cast<FeedObject*>(self)->feed);
}

}  // namespace

bool ready_tape_types() {
    for (PyTypeObject* t : {&FeedType, &FeedActionType, &FeedPropType})
        if (PyType_Ready(t) < 0) return false;
    return true;
}

PyObject* interpreter_tape_feed(PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* { return make_feed_object(&FeedType, std::make_shared<TapeFeed>()); });
}

std::unique_ptr<vesk::CallableGenerator> feed_generator(PyObject* obj, const std::string& name) {
    if (!Py_IS_TYPE(obj, &FeedActionType)) return nullptr;
    return std::make_unique<FeedGenerator>(*reinterpret_cast<FeedObject*>(obj)->feed, name);
}

std::unique_ptr<vesk::Prop> feed_prop(PyObject* obj, const std::string& name) {
    if (!Py_IS_TYPE(obj, &FeedPropType)) return nullptr;
    return std::make_unique<FeedProp>(*reinterpret_cast<FeedObject*>(obj)->feed, name);
}

// The native actions and the properties the program names, as two frozensets.
PyObject* interpreter_host_names(PyObject* self, PyObject*) {
    return with_interpreter(self, [&](vesk::Interpreter& core) -> PyObject* {
        std::vector<std::string_view> calls, props, labels;
        for (const vesk::Op& op : vesk::internals(core).program()) {
            switch (op.code) {
                case vesk::OpCode::Get:
                case vesk::OpCode::Set: props.push_back(op.name()); break;
                case vesk::OpCode::Label: labels.push_back(op.name()); break;
                case vesk::OpCode::Call: calls.push_back(op.name()); break;
                case vesk::OpCode::CallParallel:
                case vesk::OpCode::CallRace:
                    for (const auto& c : op.calls()) calls.push_back(c.name);
                    break;
                default: break;
            }
        }
        std::sort(labels.begin(), labels.end());
        auto set_of = [&](const std::vector<std::string_view>& list, bool drop_labels) -> PyObject* {
            PyRef set = PyRef::consuming(PySet_New(nullptr));
            if (!set) return nullptr;
            for (std::string_view n : list) {
                if (drop_labels && std::binary_search(labels.begin(), labels.end(), n)) continue;
                PyRef s = PyRef::consuming(PyUnicode_FromStringAndSize(n.data(), static_cast<Py_ssize_t>(n.size())));
                if (!s || PySet_Add(set.borrow(), s.borrow()) < 0) return nullptr;
            }
            return set.release();
        };
        PyRef c = PyRef::consuming(set_of(calls, true));
        PyRef p = PyRef::consuming(c ? set_of(props, false) : nullptr);
        if (!p) return nullptr;
        return PyTuple_Pack(2, c.borrow(), p.borrow());
    });
}

}  // namespace raviru
