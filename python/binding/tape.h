// Recording a run for a tape, and replaying one without the host (tape.cpp).
#pragma once

#include "interpreter/tape.h"
#include "interpreter_type.h"

namespace raviru {

// The event tags of a pass's host interactions (docs/tape.md).
inline constexpr char kTapeStart = vesk::tape::kStart, kTapeFinish = vesk::tape::kFinish, kTapeFail = vesk::tape::kFail,
                      kTapeTerminate = vesk::tape::kTerminate, kTapeGet = vesk::tape::kGet,
                      kTapeSet = vesk::tape::kSet;

// Appends the host interaction `e` (if it is one) to the interpreter's recording.
void tape_event(InterpreterData& st, const vesk::TraceEvent& e);

// Installs the core's trace hook when the callback or the recording needs it, and removes it
// when neither does (inspection.cpp).
void install_trace(InterpreterData& st);

PyObject* interpreter_set_recording(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* interpreter_take_recording(PyObject* self, PyObject*);
PyObject* interpreter_take_pass(PyObject* self, PyObject* args, PyObject* kwds);

// Replaying (tape.cpp): `Interpreter.tape_feed()` makes a feed, whose stand-ins answer a replayed
// run from the recorded events in C++; registering one gives the core the C++ adapter (null for
// any other object).
PyObject* interpreter_tape_feed(PyObject* cls, PyObject*);
std::unique_ptr<vesk::CallableGenerator> feed_generator(PyObject* obj, const std::string& name);
std::unique_ptr<vesk::Prop> feed_prop(PyObject* obj, const std::string& name);
bool ready_tape_types();

PyObject* interpreter_host_names(PyObject* self, PyObject*);

}  // namespace raviru
