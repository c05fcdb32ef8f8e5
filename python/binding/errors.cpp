// References and errors: the queue of references dropped without the GIL, the interned method
// names, and how errors cross between the core and Python in both directions.
#include "common/errors.h"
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
        {&names.is_settable, "is_settable"}, {&names.save, "save"}, {&names.resume, "resume"},
    };
    for (auto [slot, text] : table)
        if (!(*slot = PyUnicode_InternFromString(text))) return false;
    return true;
}

namespace {

// A VeskError pickles by way of the `vesk` package, which names the class (the module does not,
// so pickle cannot find it by its name): `vesk.errors._reduce` says how to make it again.
PyObject* vesk_error_reduce(PyObject* self, PyObject*) {
    PyRef errors = PyRef::consuming(PyImport_ImportModule("vesk.errors"));
    if (!errors) return nullptr;
    return PyObject_CallMethod(errors.borrow(), "_reduce", "O", self);
}

PyMethodDef vesk_error_reduce_def = {"__reduce__", vesk_error_reduce, METH_NOARGS, nullptr};

// The class. Its attributes (kind, the positions, frames) belong to each error the binding
// makes (new_vesk_error), not to the class.
PyObject* new_vesk_error_type() {
    PyRef type = PyRef::consuming(PyErr_NewException("raviru.VeskError", PyExc_Exception, nullptr));
    if (!type) return nullptr;
    PyRef reduce = PyRef::consuming(
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type.borrow()), &vesk_error_reduce_def));
    if (!reduce || PyObject_SetAttrString(type.borrow(), "__reduce__", reduce.borrow()) < 0) return nullptr;
    return type.release();
}

}  // namespace

PyObject* vesk_error_type() {
    static PyObject* type = nullptr;  // created on first use, kept for the process
    if (!type) type = new_vesk_error_type();
    return type;
}

// An exception that must leave the running binding method as itself rather than as a VeskError:
// one that is not an Exception (KeyboardInterrupt, SystemExit, GeneratorExit, a host's own
// BaseException subclasses) or a MemoryError raised in a host method, or whatever a signal
// handler raised. Per thread, since host calls run on the thread that called the method.
thread_local StashedException interrupt;
thread_local int binding_depth = 0;
thread_local PyThreadState* compile_released_gil = nullptr;
thread_local bool compile_keeps_gil = false;

void compile_lets_gil_go() {
    if (!compile_keeps_gil || !holds_gil()) return;
    compile_keeps_gil = false;
    compile_released_gil = PyEval_SaveThread();
}

namespace {

// What a Foreign error keeps of the host exception that caused it. Released like any PyRef, so
// an error dropped without the GIL (during compile) is safe.
struct HostCause {
    PyRef exception;
    std::string origin;
};

bool set_attr(PyObject* obj, const char* name, PyObject* value) {
    if (!value) return false;
    const int r = PyObject_SetAttrString(obj, name, value);
    Py_DECREF(value);
    return r == 0;
}

bool add_note(PyObject* exc, const std::string& text) {
    PyObject* note = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!note) return false;
    PyObject* r = PyObject_CallMethod(exc, "add_note", "O", note);
    Py_DECREF(note);
    Py_XDECREF(r);
    return r != nullptr;
}

}  // namespace

PyObject* position(std::uint32_t n) {
    if (n == 0) Py_RETURN_NONE;
    return PyLong_FromUnsignedLong(n);
}

PyObject* frames_tuple(const std::vector<vesk::Frame>& frames) {
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(frames.size()));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i];
        PyObject* line = position(f.call.line);
        PyObject* column = position(f.call.column);
        PyObject* frame = (line && column) ? Py_BuildValue("(s#NN)", f.group.data(),
                                                           static_cast<Py_ssize_t>(f.group.size()), line, column)
                                           : nullptr;
        if (!frame) {
            if (!line || !column) {
                Py_XDECREF(line);
                Py_XDECREF(column);
            }
            Py_DECREF(tuple);
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), frame);
    }
    return tuple;
}

PyObject* new_vesk_error(const Error& e) {
    PyObject* type = vesk_error_type();
    if (!type) return nullptr;
    const std::string text = e.to_string();
    PyRef exc = PyRef::consuming(PyObject_CallFunction(type, "s#", text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!exc) return nullptr;
    PyObject* obj = exc.borrow();
    const vesk::Span& span = e.span();
    const auto address = e.instruction();
    const std::string_view kind = vesk::kind_name(e.kind());
    if (!set_attr(obj, "kind", PyUnicode_FromStringAndSize(kind.data(), static_cast<Py_ssize_t>(kind.size()))) ||
        !set_attr(obj, "line", position(span.line)) || !set_attr(obj, "column", position(span.column)) ||
        !set_attr(obj, "end_line", position(span.end_line)) ||
        !set_attr(obj, "end_column", position(span.end_column)) ||
        !set_attr(obj, "address", address ? PyLong_FromUnsignedLongLong(*address) : Py_NewRef(Py_None)) ||
        !set_attr(obj, "frames", frames_tuple(e.frames())))
        return nullptr;
    if (const std::string where = e.where(); !where.empty() && !add_note(obj, where)) return nullptr;
    if (vesk::errors::cause(e)) {
        const auto* cause = static_cast<const HostCause*>(vesk::errors::cause(e).get());
        PyException_SetCause(obj, Py_NewRef(cause->exception.borrow()));
        if (!cause->origin.empty() && !add_note(obj, "raised by " + cause->origin)) return nullptr;
    }
    return exc.release();
}

// Raises a core error: the stashed interrupt if one is waiting, MemoryError for memory that ran
// out (CPython keeps MemoryError objects ready, so raising it allocates nothing), else a
// VeskError made from it.
std::nullptr_t raise_core_error(const Error& e) {
    if (interrupt) {
        PyErr_SetRaisedException(interrupt.release());
    } else if (e.kind() == vesk::ErrorKind::OutOfMemory) {
        PyErr_NoMemory();
    } else if (PyObject* exc = new_vesk_error(e)) {
        PyErr_SetRaisedException(exc);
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
// reports without allocating). Any other exception becomes the error's cause.
Error foreign_error(const std::string& origin) {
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
    // The exception rides along with the error, traceback and all, to become its __cause__.
    std::shared_ptr<const void> cause;
    try {
        cause = std::make_shared<const HostCause>(HostCause{std::move(exc), origin});
    } catch (const std::bad_alloc&) {
        // Without room for it the error still says what happened, only without its cause.
    }
    return vesk::errors::with_cause(Error::foreign(std::move(text)), std::move(cause));
}

int visit_error_causes(const std::vector<Error>& errors, visitproc visit, void* arg) {
    for (const Error& e : errors) {
        const std::shared_ptr<const void>& cause = vesk::errors::cause(e);
        if (!cause || cause.use_count() != 1) continue;
        Py_VISIT(static_cast<const HostCause*>(cause.get())->exception.borrow());
    }
    return 0;
}

Error foreign_type_error(const char* message, const std::string& origin) {
    PyErr_SetString(PyExc_TypeError, message);
    return foreign_error(origin);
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
    Status s;
    {
        GilAttach gil;
        s = check_signals(nullptr);
    }
    compile_lets_gil_go();
    return s;
}

namespace {

// Where the characters [start, end) of `str` stand, as lines and columns (both from 1, columns
// counting code points, lines separated by line feeds).
vesk::Span span_in(PyObject* str, Py_ssize_t start, Py_ssize_t end) {
    const int kind = PyUnicode_KIND(str);
    const void* data = PyUnicode_DATA(str);
    std::uint32_t line = 1;
    Py_ssize_t line_start = 0;
    for (Py_ssize_t i = 0; i < start; ++i) {
        if (PyUnicode_READ(kind, data, i) == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    const auto column = static_cast<std::uint32_t>(start - line_start + 1);
    return vesk::Span{line, column, line, column + static_cast<std::uint32_t>(end - start)};
}

}  // namespace

// The UTF-8 text of a str. Text with a lone surrogate has none: that is an error in the text
// handed over, an Encoding error caused by the UnicodeEncodeError, placed in the text when
// `place` says that its lines mean something (a script, IR text).
std::optional<std::string> text_of(PyObject* str, bool place) {
    auto text = text_view_of(str, place);
    if (!text) return std::nullopt;
    return std::string(*text);
}

std::optional<std::string_view> text_view_of(PyObject* str, bool place) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(str, &size)) return std::string_view(text, static_cast<std::size_t>(size));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return std::nullopt;
    PyRef cause = PyRef::consuming(PyErr_GetRaisedException());
    PyRef message = PyRef::consuming(PyObject_Str(cause.borrow()));
    const char* utf8 = message ? PyUnicode_AsUTF8(message.borrow()) : nullptr;
    if (!utf8) return std::nullopt;
    Error e = vesk::errors::encoding(utf8);
    Py_ssize_t start = 0, end = 0;
    if (place && PyUnicodeEncodeError_GetStart(cause.borrow(), &start) == 0 &&
        PyUnicodeEncodeError_GetEnd(cause.borrow(), &end) == 0 && 0 <= start && start < end &&
        end <= PyUnicode_GET_LENGTH(str)) {
        e = vesk::errors::with_span(std::move(e), span_in(str, start, end));
    }
    PyErr_Clear();
    e = vesk::errors::with_cause(std::move(e), std::make_shared<const HostCause>(HostCause{std::move(cause), {}}));
    raise_core_error(e);
    return std::nullopt;
}

}  // namespace raviru
