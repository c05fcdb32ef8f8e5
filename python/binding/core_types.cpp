// The two types that own core objects: Interpreter and Compiler.
#include "binding.h"

#include <chrono>
#include <cstdio>

#include "docstrings.h"
#include "vesk/compiler.h"
#include "vesk/interpreter.h"
#include "vesk/op.h"

namespace raviru {

namespace {

// ---- shared method pieces ----------------------------------------------------------------

PyObject* check_if_callable(PyObject*, PyObject* args, PyObject* kwds) {
    PyObject* value = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:check_if_callable", VESK_KW("value"), &value)) return nullptr;
    return PyBool_FromLong(PyObject_TypeCheck(value, &CallableGeneratorType));
}

PyObject* check_if_prop(PyObject*, PyObject* args, PyObject* kwds) {
    PyObject* value = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:check_if_prop", VESK_KW("value"), &value)) return nullptr;
    return PyBool_FromLong(PyObject_TypeCheck(value, &PropType));
}

// ---- Interpreter -------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// What an Interpreter object holds (the enum vesk::InterpreterState is something else).
struct InterpreterData {
    vesk::Interpreter core;
    UseState use;
    // When the running call of run() or stop() next lets other threads have the GIL; unset until
    // its first check, so that short passes never read the clock or the switch interval.
    Clock::time_point switch_at{};
    Clock::duration switch_interval{};
    PyRef trace{};  // the trace callback, or null
};

// Python's switch interval, as sys.getswitchinterval() reports it now (5 ms if unreadable).
Clock::duration switch_interval() {
    double seconds = 0.005;
    PyRef sys = PyRef::consuming(PyImport_ImportModule("sys"));
    PyRef result = PyRef::consuming(sys ? PyObject_CallMethod(sys.borrow(), "getswitchinterval", nullptr) : nullptr);
    if (result && PyFloat_Check(result.borrow())) seconds = PyFloat_AsDouble(result.borrow());
    if (PyErr_Occurred()) PyErr_Clear();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A Python function that does nothing. Calling it enters Python's own evaluation loop, which at
// the start of a function handles what other threads have asked of this one: above all a request
// to hand over the GIL, which it honours by waiting until the asking thread has it. Dropping and
// retaking the GIL by hand gives no such guarantee: the retake usually wins the race, and since
// each retake counts as a switch, a waiting thread never even asks; it can starve for good.
PyObject* yield_point() {
    static PyObject* function = nullptr;
    if (function) return function;
    PyRef globals = PyRef::consuming(PyDict_New());
    if (!globals || PyDict_SetItemString(globals.borrow(), "__builtins__", PyEval_GetBuiltins()) < 0) return nullptr;
    PyRef code = PyRef::consuming(Py_CompileString("lambda: None", "<raviru>", Py_eval_input));
    if (!code) return nullptr;
    function = PyEval_EvalCode(code.borrow(), globals.borrow(), globals.borrow());
    return function;
}

// Where a long pass gives other threads their turn: Python's loop hands the GIL over if asked
// (and runs pending signal handlers and asynchronous exceptions, which end the pass).
Status let_other_threads_run() {
    PyObject* function = yield_point();
    PyRef result = PyRef::consuming(function ? PyObject_CallNoArgs(function) : nullptr);
    if (result) return {};
    interrupt.keep(PyRef::consuming(PyErr_GetRaisedException()));
    return vesk::fail(Error::interruption("interrupted"));
}

// The interpreter's check during a pass (every so many backward jumps, calls and branch starts):
// a pass that runs long lets the other Python threads run as CPython's own loop does, several
// times per switch interval so that a thread that asks for the GIL waits about one interval, as
// it would beside pure Python code; host calls run with the GIL anyway. Then pending signal
// handlers run, as before.
Status check_pass(void* data) {
    auto& d = *static_cast<InterpreterData*>(data);
    const Clock::time_point now = Clock::now();
    if (d.switch_at == Clock::time_point{}) {
        d.switch_interval = switch_interval() / 4;
        d.switch_at = now + d.switch_interval;
    } else if (now >= d.switch_at) {
        if (auto s = let_other_threads_run(); !s) return s;
        d.switch_at = Clock::now() + d.switch_interval;
    }
    return check_signals(nullptr);
}

PyObject* wrap_interpreter(PyTypeObject* type, vesk::Interpreter core) {
    auto state = std::make_unique<InterpreterData>(InterpreterData{std::move(core), {}, {}, {}, {}});
    PyRef obj = PyRef::consuming(type->tp_alloc(type, 0));
    if (!obj) return nullptr;
    state->core.set_interrupt_check(check_pass, state.get());
    reinterpret_cast<Box<InterpreterData>*>(obj.borrow())->state = state.release();
    return obj.release();
}

// The host objects an interpreter holds can hold it in turn (a controller that keeps the
// interpreter it registered itself with): the collector sees them, and breaks such a cycle by
// emptying the interpreter, which then holds nothing (its calls in progress are dropped without
// being terminated, as when the interpreter itself goes). One in use is left alone.
int interpreter_traverse(PyObject* self, visitproc visit, void* arg) {
    InterpreterData* st = state_if_any<InterpreterData>(self);
    if (!st) return 0;
    Py_VISIT(st->trace.borrow());
    GcVisitor visitor(visit, arg);
    return st->core.visit_host_objects(visitor);
}

int interpreter_clear(PyObject* self) {
    InterpreterData* st = state_if_any<InterpreterData>(self);
    if (!st || st->use.exclusive || st->use.shared) return 0;
    auto empty = vesk::Interpreter::from_program(vesk::Program{});
    if (!empty) return 0;  // no memory for an empty one: the cycle stays rather than a hole
    vesk::Interpreter old = std::exchange(st->core, std::move(*empty));
    st->core.set_interrupt_check(check_pass, st);
    st->trace.reset();  // the new core has no hook: the callback goes with the old one
    return 0;
}

PyObject* interpreter_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    return guarded([&]() -> PyObject* {
        PyObject* ir = Py_None;
        if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O:Interpreter", VESK_KW("ir"), &ir)) return nullptr;
        if (ir == Py_None) {
            auto empty = vesk::Interpreter::from_program(vesk::Program{});
            if (!empty) return raise_core_error(empty.error());
            return wrap_interpreter(type, std::move(*empty));
        }
        if (!PyUnicode_Check(ir)) {
            PyErr_Format(PyExc_TypeError, "Interpreter() argument 'ir' must be str or None, not %s",
                         Py_TYPE(ir)->tp_name);
            return nullptr;
        }
        auto text = text_of(ir);
        if (!text) return nullptr;
        auto core = vesk::Interpreter::from_ir(*text);
        if (!core) return raise_core_error(core.error());
        return wrap_interpreter(type, std::move(*core));
    });
}

// Runs `body` on the interpreter under exclusive use.
template <class F>
PyObject* with_interpreter(PyObject* self, F&& body) {
    return guarded([&]() -> PyObject* {
        auto& st = state_of<InterpreterData>(self);
        auto use = Use::exclusive(st.use);
        if (!use) return nullptr;
        st.switch_at = {};
        return body(st.core);
    });
}

PyObject* interpreter_register_callable(PyObject* self, PyObject* args, PyObject* kwds) {
    return with_interpreter(self, [&](vesk::Interpreter& core) { return register_callable_on(core, args, kwds); });
}

PyObject* interpreter_register_property(PyObject* self, PyObject* args, PyObject* kwds) {
    return with_interpreter(self, [&](vesk::Interpreter& core) { return register_property_on(core, args, kwds); });
}

PyObject* interpreter_reset(PyObject* self, PyObject*) {
    return with_interpreter(self, [](vesk::Interpreter& core) -> PyObject* {
        if (auto s = core.reset(); !s) return raise_core_error(s.error());
        Py_RETURN_NONE;
    });
}

PyObject* interpreter_stop(PyObject* self, PyObject*) {
    return with_interpreter(self, [](vesk::Interpreter& core) -> PyObject* {
        if (auto s = core.end(); !s) return raise_core_error(s.error());
        Py_RETURN_NONE;
    });
}

PyObject* interpreter_run(PyObject* self, PyObject*) {
    return with_interpreter(self, [](vesk::Interpreter& core) -> PyObject* {
        auto r = core.step();
        if (!r) return raise_core_error(r.error());
        return PyBool_FromLong(*r == vesk::InterpreterState::Yield);
    });
}

PyObject* interpreter_save(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        auto& st = state_of<InterpreterData>(self);
        // In use means a host object of the running pass is asking: refused as a save during a
        // pass, the core's own answer.
        if (st.use.exclusive) return raise_core_error(Error::interpreter_active());
        auto use = Use::exclusive(st.use);
        if (!use) return nullptr;
        auto data = st.core.save();
        if (!data) return raise_core_error(data.error());
        return PyBytes_FromStringAndSize(data->data(), static_cast<Py_ssize_t>(data->size()));
    });
}

PyObject* interpreter_restore(PyObject* cls, PyObject* args, PyObject* kwds) {
    return guarded([&]() -> PyObject* {
        Py_buffer data{};
        PyObject* limit = Py_None;
        if (!PyArg_ParseTupleAndKeywords(args, kwds, "y*|$O:restore", VESK_KW("data", "memory_limit"), &data, &limit))
            return nullptr;
        struct Release {
            Py_buffer* b;
            ~Release() { PyBuffer_Release(b); }
        } release{&data};
        std::size_t memory_limit = 0;
        if (limit != Py_None) {
            const unsigned long long n = PyLong_AsUnsignedLongLong(limit);
            if (PyErr_Occurred()) return nullptr;
            memory_limit = n == 0 ? 1 : static_cast<std::size_t>(n);
        }
        auto core = vesk::Interpreter::restore(
            std::string_view(static_cast<const char*>(data.buf), static_cast<std::size_t>(data.len)), memory_limit);
        if (!core) return raise_core_error(core.error());
        return wrap_interpreter(reinterpret_cast<PyTypeObject*>(cls), std::move(*core));
    });
}

// A limit: None, or an int from 0 up.
bool limit_of(PyObject* obj, const char* name, std::optional<std::uint64_t>& out) {
    if (obj == Py_None) return true;
    if (!PyLong_Check(obj) || PyBool_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "set_limits() argument '%s' must be int or None, not %s", name, Py_TYPE(obj)->tp_name);
        return false;
    }
    const unsigned long long n = PyLong_AsUnsignedLongLong(obj);
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "set_limits() argument '%s' must be from 0 to 2**64 - 1", name);
        return false;
    }
    out = n;
    return true;
}

PyObject* interpreter_set_limits(PyObject* self, PyObject* args, PyObject* kwds) {
    PyObject* steps = Py_None;
    PyObject* memory = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|$OO:set_limits", VESK_KW("steps", "memory"), &steps, &memory))
        return nullptr;
    vesk::Limits limits;
    if (!limit_of(steps, "steps", limits.steps) || !limit_of(memory, "memory", limits.memory)) return nullptr;
    return with_interpreter(self, [&](vesk::Interpreter& core) -> PyObject* {
        if (auto s = core.set_limits(limits); !s) return raise_core_error(s.error());
        Py_RETURN_NONE;
    });
}

// ---- inspection --------------------------------------------------------------------------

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
PyStructSequence_Desc strand_desc = {"vesk.Strand", kStrandDoc, strand_fields, 12};

PyTypeObject* strand_type() {
    static PyTypeObject* type = nullptr;
    if (!type) type = PyStructSequence_NewType(&strand_desc);
    return type;
}

PyObject* str_of(std::string_view text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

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
    static std::vector<std::pair<std::string_view, PyObject*>> made;
    for (const auto& [t, obj] : made)
        if (t == text) return Py_NewRef(obj);
    PyObject* obj = PyUnicode_InternFromString(std::string(text).c_str());
    if (!obj) return nullptr;
    made.emplace_back(text, obj);  // the views name static texts of the core
    return Py_NewRef(obj);
}

PyObject* strand_object(const vesk::Strand& s) {
    PyTypeObject* type = strand_type();
    if (!type) return nullptr;
    GilRef variables(PyDict_New());
    if (!variables) return nullptr;
    for (const auto& [name, value] : s.variables) {
        GilRef v(to_python(value));
        if (!v || PyDict_SetItemString(variables.borrow(), name.c_str(), v.borrow()) < 0) return nullptr;
    }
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
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        if (!fields[i]) ok = false;
        if (ok) PyStructSequence_SetItem(record.borrow(), static_cast<Py_ssize_t>(i), fields[i]);
        else Py_XDECREF(fields[i]);
    }
    return ok ? record.keep().release() : nullptr;
}

PyObject* interpreter_strands(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        auto& st = state_of<InterpreterData>(self);
        if (st.use.exclusive) {
            // Only a pass calls back into Python while it holds the interpreter.
            raise_vesk_error("strands() is not available during a pass");
            return nullptr;
        }
        auto use = Use::shared(st.use);
        if (!use) return nullptr;
        auto strands = st.core.strands();
        if (!strands) return raise_core_error(strands.error());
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

// The event names, interned once.
PyObject* event_name(vesk::TraceKind kind) {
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
    const bool action = e.kind == TraceKind::Start || e.kind == TraceKind::Finish || e.kind == TraceKind::Fail ||
                        e.kind == TraceKind::Terminate;
    try {
        vesk::Strand strand = st->core.describe(*e.strand, e.address);
        if (action) {
            // Finished or failed, the strand no longer waits on it: the event still names it.
            strand.action = std::string(e.name);
            strand.args.assign(e.values.begin(), e.values.end());
        }
        PyRef trace = PyRef::owning(st->trace.borrow());  // the callback may replace itself
        PyObject* name = event_name(e.kind);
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

PyObject* interpreter_set_trace(PyObject* self, PyObject* args, PyObject* kwds) {
    return with_interpreter(self, [&](vesk::Interpreter& core) -> PyObject* {
        PyObject* callback = nullptr;
        int lines = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|$p:set_trace", VESK_KW("", "lines"), &callback,
                                         &lines))
            return nullptr;
        if (callback != Py_None && !PyCallable_Check(callback)) {
            PyErr_Format(PyExc_TypeError, "set_trace() argument must be callable or None, not %s",
                         Py_TYPE(callback)->tp_name);
            return nullptr;
        }
        auto& st = state_of<InterpreterData>(self);
        if (callback == Py_None) {
            core.set_trace(nullptr, nullptr, false);
            st.trace.reset();
        } else {
            st.trace = PyRef::owning(callback);
            core.set_trace(trace_event, &st, lines != 0);
        }
        Py_RETURN_NONE;
    });
}

// Neither takes the object's use: both work while another thread runs a pass, and interrupt()
// from a signal handler too (it only sets a flag, and must not disturb the binding's state).
PyObject* interpreter_interrupt(PyObject* self, PyObject*) {
    state_of<InterpreterData>(self).core.interrupt();
    Py_RETURN_NONE;
}

PyObject* interpreter_memory(PyObject* self, void*) {
    return PyLong_FromSize_t(state_of<InterpreterData>(self).core.memory());
}

// ---- Compiler ----------------------------------------------------------------------------

struct CompilerData {
    vesk::VeskCompiler compiler;
    std::optional<std::vector<vesk::Op>> program;  // of the most recent successful compile
    vesk::LineTable lines;                         // where that program's instructions came from
    std::vector<Error> errors;                     // of the most recent compile
    UseState use;
};

PyObject* compiler_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    return guarded([&]() -> PyObject* {
        if (!PyArg_ParseTupleAndKeywords(args, kwds, ":Compiler", VESK_KW(nullptr))) return nullptr;
        auto state = std::make_unique<CompilerData>();
        state->compiler.set_interrupt_check(check_signals_in_compile, nullptr);
        PyRef obj = PyRef::consuming(type->tp_alloc(type, 0));
        if (!obj) return nullptr;
        reinterpret_cast<Box<CompilerData>*>(obj.borrow())->state = state.release();
        return obj.release();
    });
}

// As for the interpreter: a compiler's registrations can lead back to it.
int compiler_traverse(PyObject* self, visitproc visit, void* arg) {
    CompilerData* st = state_if_any<CompilerData>(self);
    if (!st) return 0;
    GcVisitor visitor(visit, arg);
    return st->compiler.visit_host_objects(visitor);
}

int compiler_clear(PyObject* self) {
    CompilerData* st = state_if_any<CompilerData>(self);
    if (!st || st->use.exclusive || st->use.shared) return 0;
    vesk::VeskCompiler old = std::exchange(st->compiler, vesk::VeskCompiler{});
    st->compiler.set_interrupt_check(check_signals_in_compile, nullptr);
    return 0;
}

template <class F>
PyObject* with_compiler(PyObject* self, bool exclusive, F&& body) {
    return guarded([&]() -> PyObject* {
        auto& st = state_of<CompilerData>(self);
        auto use = exclusive ? Use::exclusive(st.use) : Use::shared(st.use);
        if (!use) return nullptr;
        return body(st);
    });
}

PyObject* compiler_register_callable(PyObject* self, PyObject* args, PyObject* kwds) {
    return with_compiler(self, true, [&](CompilerData& st) { return register_callable_on(st.compiler, args, kwds); });
}

PyObject* compiler_register_property(PyObject* self, PyObject* args, PyObject* kwds) {
    return with_compiler(self, true, [&](CompilerData& st) { return register_property_on(st.compiler, args, kwds); });
}

PyObject* compiler_compile(PyObject* self, PyObject* args, PyObject* kwds) {
    return with_compiler(self, true, [&](CompilerData& st) -> PyObject* {
        PyObject* source = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwds, "U:compile", VESK_KW("source"), &source)) return nullptr;
        auto text = text_of(source);
        if (!text) return nullptr;
        st.errors.clear();
        st.program.reset();
        st.lines = {};
        // The GIL is free for the whole compilation; each host call made meanwhile, and the
        // check for signals every few thousand tokens, takes it back for itself.
        vesk::CompileResult result;
        {
            GilRelease released;
            result = st.compiler.compile_nonconsuming(*text);
        }
        drain_release_queue();
        // An interrupt (Ctrl-C, or whatever a signal handler or a host's check_syntax raised
        // that is not an Exception) leaves compile as itself, and the compilation it cut short
        // leaves no errors behind.
        if (interrupt) {
            PyErr_SetRaisedException(interrupt.release());
            return nullptr;
        }
        if (!result && vesk::reports_out_of_memory(result.error())) return PyErr_NoMemory();
        const bool ok = result.has_value();
        if (ok) {
            st.program = std::move(*result);
            st.lines = st.compiler.take_lines();
        } else {
            st.errors = std::move(result.error());
        }
        return PyBool_FromLong(ok);
    });
}

PyObject* compiler_print_errors(PyObject* self, PyObject*) {
    return with_compiler(self, false, [](CompilerData& st) -> PyObject* {
        // Straight to the process's standard output, not through sys.stdout.
        for (const Error& e : st.errors) {
            const std::string line = e.to_string() + "\n";
            std::fwrite(line.data(), 1, line.size(), stdout);
        }
        std::fflush(stdout);
        Py_RETURN_NONE;
    });
}

// The errors of the most recent compile as VeskError objects, in the order print_errors prints.
PyObject* compiler_errors(PyObject* self, void*) {
    return with_compiler(self, false, [](CompilerData& st) -> PyObject* {
        PyRef tuple = PyRef::consuming(PyTuple_New(static_cast<Py_ssize_t>(st.errors.size())));
        if (!tuple) return nullptr;
        for (std::size_t i = 0; i < st.errors.size(); ++i) {
            PyObject* e = new_vesk_error(st.errors[i]);
            if (!e) return nullptr;
            PyTuple_SET_ITEM(tuple.borrow(), static_cast<Py_ssize_t>(i), e);
        }
        return tuple.release();
    });
}

PyObject* compiler_has_program(PyObject* self, PyObject*) {
    return with_compiler(self, false, [](CompilerData& st) { return PyBool_FromLong(st.program.has_value()); });
}

PyObject* compiler_into_interpreter(PyObject* self, PyObject*) {
    return with_compiler(self, true, [](CompilerData& st) -> PyObject* {
        if (!st.program) {
            raise_vesk_error("No program to convert");
            return nullptr;
        }
        // Everything that can run out of memory comes before the program leaves the compiler, or
        // gives it back: a compiler whose conversion failed still has its program to convert.
        auto empty = vesk::Interpreter::from_program(vesk::Program{});
        if (!empty) return raise_core_error(empty.error());
        PyRef obj = PyRef::consuming(wrap_interpreter(&InterpreterType, std::move(*empty)));
        if (!obj) return nullptr;
        vesk::Program program = st.compiler.package_program(std::exchange(*st.program, {}), std::exchange(st.lines, {}));
        if (auto taken = state_of<InterpreterData>(obj.borrow()).core.adopt(program); !taken) {
            *st.program = std::move(program.code);
            st.lines = std::move(program.lines);
            st.compiler.unpackage(program);
            return raise_core_error(taken.error());
        }
        return obj.release();
    });
}

// IR export must never change a program: an instruction whose text would read back differently
// (a string constant holding a line break, a quote that lets a blank fall outside the quotes)
// is refused, and the program stays where it is.
std::optional<std::size_t> first_unprintable(const std::vector<vesk::Op>& program) {
    for (std::size_t a = 0; a < program.size(); ++a) {
        const std::string text = program[a].to_string();
        if (text.find_first_of("\r\n") != std::string::npos) return a;
        auto back = vesk::parse_op(text);
        if (!back || !(*back == program[a])) return a;
    }
    return std::nullopt;
}

PyObject* compiler_into_raw(PyObject* self, PyObject*) {
    return with_compiler(self, true, [](CompilerData& st) -> PyObject* {
        if (!st.program) {
            raise_vesk_error("No program to convert");
            return nullptr;
        }
        if (auto bad = first_unprintable(*st.program)) {
            const std::string msg = "[address " + std::to_string(*bad) +
                                    "] The instruction cannot be written as IR text without changing the program";
            raise_vesk_error(msg.c_str());
            return nullptr;
        }
        const std::string text = vesk::print_program(*st.program);
        PyObject* result = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
        if (result) {
            st.program.reset();
            st.lines = {};
        }
        return result;
    });
}

// ---- the types ---------------------------------------------------------------------------

PyMethodDef interpreter_methods[] = {
    VESK_METHOD("check_if_callable", check_if_callable, kStatic, kCheckIfCallableDoc),
    VESK_METHOD("register_callable", interpreter_register_callable, kArgs, kRegisterCallableDoc),
    VESK_METHOD("check_if_prop", check_if_prop, kStatic, kCheckIfPropDoc),
    VESK_METHOD("register_property", interpreter_register_property, kArgs, kRegisterPropertyDoc),
    VESK_METHOD("reset", interpreter_reset, METH_NOARGS, kResetDoc),
    VESK_METHOD("stop", interpreter_stop, METH_NOARGS, kStopDoc),
    VESK_METHOD("run", interpreter_run, METH_NOARGS, kRunDoc),
    VESK_METHOD("save", interpreter_save, METH_NOARGS, kSaveDoc),
    VESK_METHOD("restore", interpreter_restore, METH_CLASS | kArgs, kRestoreDoc),
    VESK_METHOD("set_limits", interpreter_set_limits, kArgs, kSetLimitsDoc),
    VESK_METHOD("interrupt", interpreter_interrupt, METH_NOARGS, kInterruptDoc),
    VESK_METHOD("strands", interpreter_strands, METH_NOARGS, kStrandsDoc),
    VESK_METHOD("set_trace", interpreter_set_trace, kArgs, kSetTraceDoc),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef interpreter_getset[] = {
    {"memory", interpreter_memory, nullptr, kMemoryDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef compiler_methods[] = {
    VESK_METHOD("check_if_callable", check_if_callable, kStatic, kCheckIfCallableDoc),
    VESK_METHOD("register_callable", compiler_register_callable, kArgs, kRegisterCallableDoc),
    VESK_METHOD("check_if_prop", check_if_prop, kStatic, kCheckIfPropDoc),
    VESK_METHOD("register_property", compiler_register_property, kArgs, kRegisterPropertyDoc),
    VESK_METHOD("compile", compiler_compile, kArgs, kCompileDoc),
    VESK_METHOD("print_errors", compiler_print_errors, METH_NOARGS, kPrintErrorsDoc),
    VESK_METHOD("has_program", compiler_has_program, METH_NOARGS, kHasProgramDoc),
    VESK_METHOD("into_interpreter", compiler_into_interpreter, METH_NOARGS, kIntoInterpreterDoc),
    VESK_METHOD("into_raw", compiler_into_raw, METH_NOARGS, kIntoRawDoc),
    {nullptr, nullptr, 0, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // no setter, no closure
PyGetSetDef compiler_getset[] = {
    {"errors", compiler_errors, nullptr, kErrorsDoc, nullptr},
    {nullptr},
};
#pragma GCC diagnostic pop

PyTypeObject make_compiler_type() {
    PyTypeObject t = make_box_type("Compiler", sizeof(Box<CompilerData>), box_dealloc<CompilerData>, kCompilerDoc,
                                   compiler_methods, compiler_new, compiler_traverse, compiler_clear);
    t.tp_getset = compiler_getset;
    return t;
}

}  // namespace

PyTypeObject InterpreterType = [] {
    PyTypeObject t = make_box_type("Interpreter", sizeof(Box<InterpreterData>), box_dealloc<InterpreterData>,
                                   kInterpreterDoc, interpreter_methods, interpreter_new,
                                   interpreter_traverse, interpreter_clear);
    t.tp_getset = interpreter_getset;
    return t;
}();
PyTypeObject CompilerType = make_compiler_type();

}  // namespace raviru
