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
// one that is not an Exception (KeyboardInterrupt, SystemExit, GeneratorExit, a host's own
// BaseException subclasses) or a MemoryError raised in a host method, or whatever a signal
// handler raised. Per thread, since host calls run on the thread that called the method.
thread_local StashedException interrupt;
thread_local int binding_depth = 0;
thread_local PyThreadState* compile_released_gil = nullptr;

void raise_vesk_error(const char* text) {
    if (PyObject* type = vesk_error_type()) PyErr_SetString(type, text);  // else its creation's error stands
}

// Raises a core error: the stashed interrupt if one is waiting, MemoryError for memory that ran
// out (CPython keeps MemoryError objects ready, so raising it allocates nothing), else VeskError
// with its text.
std::nullptr_t raise_core_error(const Error& e) {
    if (interrupt) {
        PyErr_SetRaisedException(interrupt.release());
    } else if (e.kind() == vesk::ErrorKind::OutOfMemory) {
        PyErr_NoMemory();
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

// Turns the Python exception being raised into a Foreign error. An exception that is not an
// Exception is kept aside so that the binding method re-raises it unchanged, and the core hears
// of an interruption; a MemoryError likewise, and the core hears that memory ran out (which it
// reports without allocating).
Error foreign_error() {
    PyRef exc = PyRef::consuming(PyErr_GetRaisedException());
    if (!exc) return Error::foreign("unknown error");
    if (PyErr_GivenExceptionMatches(exc.borrow(), PyExc_MemoryError)) {
        if (!interrupt) interrupt.keep(std::move(exc));
        return Error::out_of_memory();
    }
    std::string text = take_exception_text(exc);
    if (!PyErr_GivenExceptionMatches(exc.borrow(), PyExc_Exception)) {
        if (!interrupt) interrupt.keep(std::move(exc));
        return Error::interruption(std::move(text));
    }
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
    interrupt.keep(PyRef::consuming(PyErr_GetRaisedException()));
    return vesk::fail(Error::interruption("interrupted"));
}

// The same during a compile, which runs without the GIL: it is taken back for the check.
Status check_signals_in_compile(void*) {
    GilAttach gil;
    return check_signals(nullptr);
}

// The UTF-8 text of a str. Text with a lone surrogate has none: that is an error in the text
// handed over, reported as a VeskError caused by the UnicodeEncodeError.
std::optional<std::string> text_of(PyObject* str) {
    if (auto text = utf8_of(str)) return text;
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return std::nullopt;
    PyRef cause = PyRef::consuming(PyErr_GetRaisedException());
    PyRef message = PyRef::consuming(PyObject_Str(cause.borrow()));
    const char* utf8 = message ? PyUnicode_AsUTF8(message.borrow()) : nullptr;
    if (!utf8) return std::nullopt;
    raise_vesk_error(utf8);
    PyRef error = PyRef::consuming(PyErr_GetRaisedException());
    if (!error) return std::nullopt;
    PyException_SetCause(error.borrow(), cause.release());
    PyErr_SetRaisedException(error.release());
    return std::nullopt;
}

}  // namespace raviru
