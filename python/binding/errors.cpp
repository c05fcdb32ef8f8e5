// References and errors: the queue of references dropped without the GIL, the interned method
// names, and how errors cross between the core and Python in both directions.
#include "binding.h"

namespace raviru {

std::mutex release_mutex;
std::vector<PyObject*> release_queue;

void drain_release_queue() {
    std::vector<PyObject*> pending;
    {
        std::lock_guard lock(release_mutex);
        pending.swap(release_queue);
    }
    for (PyObject* p : pending) Py_DECREF(p);
}

Names names;  // interned once at module creation, immortal for the process

bool intern_names() {
    const std::pair<PyObject**, const char*> table[] = {
        {&names.generate, "generate"}, {&names.check_syntax, "check_syntax"}, {&names.call, "call"},
        {&names.terminate, "terminate"}, {&names.get, "get"}, {&names.set, "set"},
        {&names.is_settable, "is_settable"},
    };
    for (auto [slot, text] : table)
        if (!(*slot = PyUnicode_InternFromString(text))) return false;
    return true;
}

PyObject* vesk_error_type() {
    static PyObject* type = nullptr;  // created on first use, kept for the process
    if (!type) type = PyErr_NewException("raviru.VeskError", PyExc_Exception, nullptr);
    return type;
}

// An exception that must leave the running binding method as itself rather than as a VeskError:
// a KeyboardInterrupt or SystemExit raised in a host method, or whatever a signal handler raised
// during a pass. Per thread, since host calls run on the thread that called the method.
thread_local PyRef interrupt;

void raise_vesk_error(const char* text) {
    if (PyObject* type = vesk_error_type()) PyErr_SetString(type, text);  // else its creation's error stands
}

// Raises a core error: the stashed interrupt if one is waiting, else VeskError with its text.
std::nullptr_t raise_core_error(const Error& e) {
    if (interrupt) {
        PyErr_SetRaisedException(interrupt.release());
    } else {
        raise_vesk_error(e.to_string().c_str());
    }
    return nullptr;
}

std::string type_name_of(PyObject* obj) {
    PyRef name = PyRef::consuming(PyType_GetName(Py_TYPE(obj)));
    const char* text = name ? PyUnicode_AsUTF8(name.borrow()) : nullptr;
    if (!text) {
        PyErr_Clear();
        return Py_TYPE(obj)->tp_name;
    }
    return text;
}

namespace {

// The text of the exception being raised, which is consumed: repr() of the exception, or its
// type's name should repr() itself fail.
std::string take_exception_text(PyRef& exc) {
    PyRef text = PyRef::consuming(PyObject_Repr(exc.borrow()));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.borrow()) : nullptr;
    if (!utf8) {
        PyErr_Clear();
        return type_name_of(exc.borrow());
    }
    return utf8;
}

}  // namespace

// Turns the Python exception being raised into a Foreign error. Interrupts are also kept aside
// so that the binding method re-raises them unchanged.
Error foreign_error() {
    PyRef exc = PyRef::consuming(PyErr_GetRaisedException());
    if (!exc) return Error::foreign("unknown error");
    std::string text = take_exception_text(exc);
    if ((PyErr_GivenExceptionMatches(exc.borrow(), PyExc_KeyboardInterrupt) ||
         PyErr_GivenExceptionMatches(exc.borrow(), PyExc_SystemExit)) &&
        !interrupt)
        interrupt = std::move(exc);
    return Error::foreign(std::move(text));
}

Error foreign_type_error(const char* message) {
    PyErr_SetString(PyExc_TypeError, message);
    return foreign_error();
}

// The interpreter's interrupt hook: runs pending signal handlers; whatever they raise ends the
// pass and leaves run() as itself.
Status check_signals(void*) {
    if (PyErr_CheckSignals() == 0) return {};
    interrupt = PyRef::consuming(PyErr_GetRaisedException());
    return vesk::fail(Error::foreign("interrupted"));
}

}  // namespace raviru
