// The Interpreter type: construction, the garbage collector's view, registration, run, stop,
// reset, interrupt and memory; its method table. Limits and saved state are in limits_state.cpp,
// strands and the trace hook in inspection.cpp.
#include "interpreter_type.h"
#include "tape.h"

#include "docstrings.h"
#include "interpreter/internals.h"

namespace raviru {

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

namespace {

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
        d.turn = switch_interval() / 4;
        d.switch_at = now + d.turn;
    } else if (now >= d.switch_at) {
        if (auto s = let_other_threads_run(); !s) return s;
        d.switch_at = Clock::now() + d.turn;
    }
    return check_signals(nullptr);
}

}  // namespace

PyObject* wrap_interpreter(PyTypeObject* type, vesk::Interpreter core) {
    auto state = std::make_unique<InterpreterData>(InterpreterData{std::move(core), {}, {}, {}, {}, false, false, {}});
    PyRef obj = PyRef::consuming(type->tp_alloc(type, 0));
    if (!obj) return nullptr;
    state->core.set_interrupt_check(check_pass, state.get());
    reinterpret_cast<Box<InterpreterData>*>(obj.borrow())->state = state.release();
    return obj.release();
}

namespace {

// The host objects an interpreter holds can hold it in turn (a controller that keeps the
// interpreter it registered itself with): the collector sees them, and breaks such a cycle by
// emptying the interpreter, which then holds nothing (its calls in progress are dropped without
// being terminated, as when the interpreter itself goes). One in use is left alone.
int interpreter_traverse(PyObject* self, visitproc visit, void* arg) {
    InterpreterData* st = state_if_any<InterpreterData>(self);
    if (!st) return 0;
    Py_VISIT(st->trace.borrow());
    GcVisitor visitor(visit, arg);
    return vesk::internals(st->core).visit_host_objects(visitor);
}

int interpreter_clear(PyObject* self) {
    InterpreterData* st = state_if_any<InterpreterData>(self);
    if (!st || st->use.exclusive || st->use.shared) return 0;
    auto empty = vesk::InterpreterInternals::from_program(vesk::Program{});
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
            auto empty = vesk::InterpreterInternals::from_program(vesk::Program{});
            if (!empty) return raise_core_error(empty.error());
            return wrap_interpreter(type, std::move(*empty));
        }
        if (!PyUnicode_Check(ir)) {
            PyErr_Format(PyExc_TypeError, "Interpreter() argument 'ir' must be str or None, not %s",
                         Py_TYPE(ir)->tp_name);
            return nullptr;
        }
        auto text = text_of(ir, true);
        if (!text) return nullptr;
        auto core = vesk::Interpreter::from_ir(*text);
        if (!core) return raise_core_error(core.error());
        return wrap_interpreter(type, std::move(*core));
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

// Neither takes the object's use: both work while another thread runs a pass, and interrupt()
// from a signal handler too (it only sets a flag, and must not disturb the binding's state).
PyObject* interpreter_interrupt(PyObject* self, PyObject*) {
    state_of<InterpreterData>(self).core.interrupt();
    Py_RETURN_NONE;
}

PyObject* interpreter_memory(PyObject* self, void*) {
    return PyLong_FromSize_t(state_of<InterpreterData>(self).core.memory());
}
// ---- the type ----------------------------------------------------------------------------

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
    VESK_METHOD("lines", interpreter_lines, METH_NOARGS, kLinesDoc),
    VESK_METHOD("set_trace", interpreter_set_trace, kArgs, kSetTraceDoc),
    VESK_METHOD("set_recording", interpreter_set_recording, kArgs, kSetRecordingDoc),
    VESK_METHOD("take_recording", interpreter_take_recording, METH_NOARGS, kTakeRecordingDoc),
    VESK_METHOD("take_pass", interpreter_take_pass, kArgs, kTakePassDoc),
    VESK_METHOD("tape_feed", interpreter_tape_feed, METH_STATIC | METH_NOARGS, kTapeFeedDoc),
    VESK_METHOD("host_names", interpreter_host_names, METH_NOARGS, kHostNamesDoc),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef interpreter_getset[] = {
    {"memory", interpreter_memory, nullptr, kMemoryDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject InterpreterType = [] {
    PyTypeObject t = make_box_type("Interpreter", sizeof(Box<InterpreterData>), box_dealloc<InterpreterData>,
                                   kInterpreterDoc, interpreter_methods, interpreter_new,
                                   interpreter_traverse, interpreter_clear);
    t.tp_getset = interpreter_getset;
    return t;
}();

}  // namespace raviru
