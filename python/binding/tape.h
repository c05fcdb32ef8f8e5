// Recording a run for a tape, and the Countdown action (tape.cpp).
#pragma once

#include "interpreter_type.h"

namespace raviru {

// The event tags of a pass's host interactions (docs/tape.md).
inline constexpr char kTapeStart = 1, kTapeFinish = 2, kTapeFail = 3, kTapeTerminate = 4, kTapeGet = 5,
                      kTapeSet = 6;

// Appends the host interaction `e` (if it is one) to the interpreter's recording.
void tape_event(InterpreterData& st, const vesk::TraceEvent& e);

// Installs the core's trace hook when the callback or the recording needs it, and removes it
// when neither does (inspection.cpp).
void install_trace(InterpreterData& st);

PyObject* interpreter_set_recording(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* interpreter_take_recording(PyObject* self, PyObject*);

// The running call a Countdown returned by `generate` or `resume` stands for; null for any other object.
std::unique_ptr<vesk::Callable> countdown_callable(PyObject* obj);

extern PyTypeObject CountdownType;

}  // namespace raviru
