// Inspection of a running Interpreter: its strands as records, and the trace hook that calls a
// Python callback with each event.
#include <algorithm>
#include <optional>

#include "common/errors.h"
#include "interpreter_type.h"

#include "docstrings.h"
#include "interpreter/internals.h"
#include "tape.h"

namespace raviru {

namespace {

// The read-only record of one strand (a struct sequence: fields by name and by index). Created
// on first use and kept for the process; it is not one of the module's attributes.
PyStructSequence_Field strand_fields[] = {
    {"id", "an int, stable for the strand's life"},
    {"parent", "the id of the strand that started this one, or None"},
    {"children", "the ids of the branches it waits on"},
    {"mode", "\"sequence\", or \"parallel\"/\"race\" while it waits on branches it started"},
    {"status", "\"runnable\", \"yielded\", \"waiting\" (on a native action) or \"joining\" (its branches)"},
    {"address", "the instruction it stands at"},
    {"line", "that instruction's source line, or None"},
    {"column", "that instruction's source column, or None"},
    {"frames", "the group calls that led there, innermost first: (group, line, column)"},
    {"action", "the native action it waits on, or None"},
    {"args", "the values that action was started with"},
    {"variables", "the innermost frame's variables, by name"},
    {nullptr, nullptr},
};
// Twelve fields, all of them in the sequence part, so a record unpacks and indexes as a 12-tuple;
// strand_object fills exactly these twelve, in this order.
PyStructSequence_Desc strand_desc = {"vesk.Strand", kStrandDoc, strand_fields, 12};

// Built on the first call and cached for the process. If creation fails, null is returned with the
// Python error set, and the next call tries again.
PyTypeObject* strand_type() {
    static PyTypeObject* type = nullptr;
    if (!type) type = PyStructSequence_NewType(&strand_desc);
    return type;
}

// The length is passed explicitly, so the view need not end in a NUL and any embedded NUL is kept.
PyObject* str_of(std::string_view text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Each convert must return a new reference, which PyTuple_SET_ITEM steals. At the first failed
// conversion, the partly filled tuple is dropped (its unset slots are still null) and null is
// returned with the converter's error set. Example: children {3, 7} with id_object gives (3, 7).
template <class T, class F>
PyObject* tuple_of(const std::vector<T>& items, F&& convert) {
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* item = convert(items[i]);
        if (!item) {
            Py_DECREF(tuple);
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), item);
    }
    return tuple;
}

PyObject* id_object(std::uint64_t id) { return PyLong_FromUnsignedLongLong(id); }

// The few words a strand's mode and status can be, made once.
PyObject* word(std::string_view text) {
    // A linear search is enough for the handful of mode and status words. The cache keeps one
    // reference to each word for good, and every caller gets a reference of its own.
    static std::vector<std::pair<std::string_view, PyObject*>> made;
    for (const auto& [t, obj] : made)
        if (t == text) return Py_NewRef(obj);
    // The view is copied into a std::string because the C call needs a NUL-terminated text.
    PyObject* obj = PyUnicode_InternFromString(std::string(text).c_str());
    if (!obj) return nullptr;
    made.emplace_back(text, obj);  // the views name static texts of the core
    return Py_NewRef(obj);
}

// The variables dict is built first, then all twelve fields at once. Any of those conversions may
// fail and leave a null slot, which the loop below sorts out.
PyObject* strand_object(const vesk::Strand& s) {
    PyTypeObject* type = strand_type();
    if (!type) return nullptr;
    GilRef variables(PyDict_New());
    if (!variables) return nullptr;
    for (const auto& [name, value] : s.variables) {
        GilRef v(to_python(value));
        // On a failed conversion or insertion, the early return lets the GilRefs drop both the
        // value and the partly filled dict.
        if (!v || PyDict_SetItemString(variables.borrow(), name.c_str(), v.borrow()) < 0) return nullptr;
    }
    // The order must match strand_fields. Each entry is a new reference or null.
    PyObject* fields[] = {
        id_object(s.id),
        s.parent ? id_object(*s.parent) : Py_NewRef(Py_None),
        tuple_of(s.children, id_object),
        word(vesk::strand_mode_name(s.mode)),
        word(vesk::strand_status_name(s.status)),
        PyLong_FromSize_t(s.address),
        position(s.span.line),
        position(s.span.column),
        frames_tuple(s.frames),
        s.action ? str_of(*s.action) : Py_NewRef(Py_None),
        tuple_of(s.args, to_python),
        variables.keep().release(),
    };
    GilRef record(PyStructSequence_New(type));
    bool ok = static_cast<bool>(record);
    // Once a field is null, or the record could not be made, ok stays false. Fields already stored
    // go with the record when it is dropped, and the remaining ones are released here, so nothing
    // leaks and nothing is released twice.
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        if (!fields[i]) ok = false;
        if (ok) PyStructSequence_SetItem(record.borrow(), static_cast<Py_ssize_t>(i), fields[i]);
        else Py_XDECREF(fields[i]);
    }
    return ok ? record.keep().release() : nullptr;
}

}  // namespace

PyObject* interpreter_strands(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        auto& st = state_of<InterpreterData>(self);
        // Only a pass calls back into Python while it holds the interpreter: refused as the core
        // refuses it, but for the trace callback, which the core answers on the pass's thread.
        const bool tracing = st.use.exclusive && vesk::internals(st.core).tracing() != nullptr;
        if (st.use.exclusive && !tracing)
            return raise_core_error(vesk::errors::interpreter_active("strands() is not available during a pass"));
        // During a trace callback the running pass already holds the use exclusively, so no use is
        // taken. Otherwise a shared use is held while the strands are read.
        auto use = tracing ? std::optional<Use>() : Use::shared(st.use);
        if (!tracing && !use) return nullptr;
        auto strands = st.core.strands();
        if (!strands) return raise_core_error(strands.error());
        // An early return drops the list together with the records already placed in it, since its
        // unfilled slots are still null.
        PyRef list = PyRef::consuming(PyList_New(static_cast<Py_ssize_t>(strands->size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < strands->size(); ++i) {
            PyObject* item = strand_object((*strands)[i]);
            if (!item) return nullptr;
            PyList_SET_ITEM(list.borrow(), static_cast<Py_ssize_t>(i), item);
        }
        return list.release();
    });
}

PyObject* interpreter_lines(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        auto& st = state_of<InterpreterData>(self);
        std::vector<std::uint32_t> lines;
        vesk::internals(st.core).lines().for_each_run([&](std::uint64_t, const vesk::Span& span) {
            if (span.line != 0) lines.push_back(span.line);
        });
        std::sort(lines.begin(), lines.end());
        lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
        return tuple_of(lines, [](std::uint32_t line) { return PyLong_FromUnsignedLong(line); });
    });
}

namespace {

// The event names, interned once.
PyObject* event_name(vesk::TraceKind kind) {
    // Slots are indexed by kind, up to and including Line. The result is a borrowed reference that
    // the array keeps for the process. A failed intern leaves the slot null, with the error set,
    // and is tried again on the next call.
    static PyObject* names[static_cast<std::size_t>(vesk::TraceKind::Line) + 1] = {};
    PyObject*& name = names[static_cast<std::size_t>(kind)];
    if (!name) {
        const std::string_view text = vesk::trace_kind_name(kind);
        name = PyUnicode_InternFromString(std::string(text).c_str());
    }
    return name;
}

// What the callback gets beside the event's name and strand.
PyObject* event_detail(const vesk::TraceEvent& e, const vesk::Strand& strand) {
    using vesk::TraceKind;
    // Start gives (name, args), Fail the error object, Branch (mode, children), Get and Set (name,
    // first value), and Line the line number. Every other kind gives None. The "N" format steals
    // both built references.
    switch (e.kind) {
        case TraceKind::Start: {
            PyObject* args = tuple_of(strand.args, to_python);
            return args ? Py_BuildValue("(NN)", str_of(e.name), args) : nullptr;
        }
        case TraceKind::Fail: return new_vesk_error(*e.error);
        case TraceKind::Branch: {
            PyObject* children = tuple_of(strand.children, id_object);
            return children ? Py_BuildValue("(NN)", str_of(vesk::strand_mode_name(strand.mode)), children) : nullptr;
        }
        case TraceKind::Get:
        case TraceKind::Set: {
            // Get and Set events must carry at least one value; only the first one is passed on.
            PyObject* value = to_python(e.values.front());
            return value ? Py_BuildValue("(NN)", str_of(e.name), value) : nullptr;
        }
        case TraceKind::Line: return PyLong_FromUnsignedLong(e.line);
        default: Py_RETURN_NONE;
    }
}

// The core's trace hook: calls the Python callback; whatever it raises ends the pass.
Status trace_event(void* data, const vesk::TraceEvent& e) {
    auto* st = static_cast<InterpreterData*>(data);
    using vesk::TraceKind;
    try {
        // Recording runs whether or not a callback is set. Running out of memory while taping ends
        // the pass with an out-of-memory error.
        if (st->recording) tape_event(*st, e);
    } catch (const std::bad_alloc&) {
        return vesk::fail(Error::out_of_memory());
    }
    if (!st->trace) return {};
    // A failure that is not an action's own names none: the strand shows what it still waits on.
    const bool action = (e.kind == TraceKind::Start || e.kind == TraceKind::Finish || e.kind == TraceKind::Fail ||
                         e.kind == TraceKind::Terminate) &&
                        !e.name.empty();
    try {
        // Describes the strand being traced, as it stands at the event's address.
        vesk::Strand strand = vesk::internals(st->core).describe(*vesk::internals(st->core).tracing(), e.address);
        if (action) {
            // Finished or failed, the strand no longer waits on it: the event still names it.
            strand.action = std::string(e.name);
            strand.args.assign(e.values.begin(), e.values.end());
        }
        PyRef trace = PyRef::owning(st->trace.borrow());  // the callback may replace itself
        PyObject* name = event_name(e.kind);
        // Each step runs only if the one before it succeeded. The first failure leaves its Python
        // error set, and the check below reports it as the callback's failure. The name itself is
        // borrowed from event_name's cache.
        PyRef record = PyRef::consuming(name ? strand_object(strand) : nullptr);
        PyRef detail = PyRef::consuming(record ? event_detail(e, strand) : nullptr);
        PyRef result = PyRef::consuming(
            detail ? PyObject_CallFunctionObjArgs(trace.borrow(), name, record.borrow(), detail.borrow(), nullptr)
                   : nullptr);
        if (!result) return vesk::fail(foreign_error("the trace callback"));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return vesk::fail(foreign_error("the trace callback"));
    }
    return {};
}

}  // namespace

PyObject* interpreter_set_trace(PyObject* self, PyObject* args, PyObject* kwds) {
    return with_interpreter(self, [&](vesk::Interpreter& core) -> PyObject* {
        PyObject* callback = nullptr;
        int lines = 0;
        // The callback is positional-only, because its keyword name is empty. lines is
        // keyword-only and takes any truthy value.
        if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|$p:set_trace", VESK_KW("", "lines"), &callback,
                                         &lines))
            return nullptr;
        if (callback != Py_None && !PyCallable_Check(callback)) {
            PyErr_Format(PyExc_TypeError, "set_trace() argument must be callable or None, not %s",
                         Py_TYPE(callback)->tp_name);
            return nullptr;
        }
        (void)core;
        auto& st = state_of<InterpreterData>(self);
        // None clears both the callback and the lines flag, so a later callback does not inherit
        // an old lines request.
        if (callback == Py_None) {
            st.trace.reset();
            st.lines = false;
        } else {
            st.trace = PyRef::owning(callback);
            st.lines = lines != 0;
        }
        // The hook is installed again so the core sees the change in callback or line setting.
        install_trace(st);
        Py_RETURN_NONE;
    });
}

// The hook stays installed while either a callback or recording is on, and line events are asked
// for only when a callback wants them. Example: recording on with no callback installs the hook
// with lines off; with both off, the hook is removed.
void install_trace(InterpreterData& st) {
    if (st.trace || st.recording) st.core.set_trace(trace_event, &st, st.trace && st.lines);
    else st.core.set_trace(nullptr, nullptr, false);
}

}  // namespace raviru
