// What the files of the Interpreter type share: the state an Interpreter object holds, and the
// methods that live in the files by concern (interpreter_type.cpp holds the type itself).
#pragma once

#include <chrono>

#include "binding.h"
#include "vesk/interpreter.h"

namespace raviru {

using Clock = std::chrono::steady_clock;

// What an Interpreter object holds (the enum vesk::InterpreterState is something else).
struct InterpreterData {
    vesk::Interpreter core;
    UseState use;
    // When the running call of run() or stop() next lets other threads have the GIL; unset until
    // its first check, so that short passes never read the clock or the switch interval.
    Clock::time_point switch_at{};
    Clock::duration turn{};  // how often: a quarter of Python's switch interval
    PyRef trace{};  // the trace callback, or null
    bool lines = false;  // the callback asked for line events
    bool recording = false;  // set_recording(True): host interactions go to `tape`
    std::string tape;  // what the passes since the last take_recording() recorded (tape.cpp)
};

PyObject* wrap_interpreter(PyTypeObject* type, vesk::Interpreter core);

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

// Of both types, Interpreter and Compiler (interpreter_type.cpp).
PyObject* check_if_callable(PyObject*, PyObject* args, PyObject* kwds);
PyObject* check_if_prop(PyObject*, PyObject* args, PyObject* kwds);

// Limits and saved state (limits_state.cpp).
PyObject* interpreter_save(PyObject* self, PyObject*);
PyObject* interpreter_restore(PyObject* cls, PyObject* args, PyObject* kwds);
PyObject* interpreter_set_limits(PyObject* self, PyObject* args, PyObject* kwds);

// Inspection: strands and the trace hook (inspection.cpp).
PyObject* interpreter_strands(PyObject* self, PyObject*);
PyObject* interpreter_lines(PyObject* self, PyObject*);
PyObject* interpreter_set_trace(PyObject* self, PyObject* args, PyObject* kwds);

}  // namespace raviru
