// Limits and saved state of an Interpreter: set_limits, save and restore.
#include "common/errors.h"
#include "interpreter_type.h"

namespace raviru {

namespace {

// A limit of `method`'s argument `name`: None, or an int from 0 up (not a bool, which is an int
// to Python but never meant as a number of bytes or steps).
bool limit_of(PyObject* obj, const char* method, const char* name, std::optional<std::uint64_t>& out) {
    if (obj == Py_None) return true;
    if (!PyLong_Check(obj) || PyBool_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be int or None, not %s", method, name,
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    const unsigned long long n = PyLong_AsUnsignedLongLong(obj);
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be from 0 to 2**64 - 1", method, name);
        return false;
    }
    out = n;
    return true;
}

}  // namespace

PyObject* interpreter_save(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        auto& st = state_of<InterpreterData>(self);
        // In use means a host object of the running pass is asking: refused as a save during a
        // pass, the core's own answer.
        if (st.use.exclusive) return raise_core_error(vesk::errors::interpreter_active());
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
        std::optional<std::uint64_t> bytes;
        if (!limit_of(limit, "restore", "memory_limit", bytes)) return nullptr;
        // The core reads 0 as no limit; a limit of 0 bytes is the smallest there is.
        const std::size_t memory_limit = !bytes ? 0 : *bytes == 0 ? 1 : static_cast<std::size_t>(*bytes);
        auto core = vesk::Interpreter::restore(
            std::string_view(static_cast<const char*>(data.buf), static_cast<std::size_t>(data.len)), memory_limit);
        if (!core) return raise_core_error(core.error());
        return wrap_interpreter(reinterpret_cast<PyTypeObject*>(cls), std::move(*core));
    });
}


PyObject* interpreter_set_limits(PyObject* self, PyObject* args, PyObject* kwds) {
    PyObject* steps = Py_None;
    PyObject* memory = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|$OO:set_limits", VESK_KW("steps", "memory"), &steps, &memory))
        return nullptr;
    vesk::Limits limits;
    if (!limit_of(steps, "set_limits", "steps", limits.steps) || !limit_of(memory, "set_limits", "memory", limits.memory))
        return nullptr;
    return with_interpreter(self, [&](vesk::Interpreter& core) -> PyObject* {
        if (auto s = core.set_limits(limits); !s) return raise_core_error(s.error());
        Py_RETURN_NONE;
    });
}

}  // namespace raviru
