// The host-facing types: Arg, and the base classes Callable, CallableGenerator and Prop that
// host classes derive from.
#include "binding.h"

#include <unordered_map>

#include "docstrings.h"

namespace raviru {

namespace {

// The three host base classes hold no C state at all, so that a Python class may derive from
// several of them (a Callable that is its own CallableGenerator). The use states of their base
// methods live beside them, only while such a method runs.
std::unordered_map<PyObject*, UseState> base_uses;

// ---- Arg ---------------------------------------------------------------------------------

template <class F>
PyObject* with_arg(PyObject* self, F&& body) {
    return guarded([&]() -> PyObject* {
        auto& st = state_of<ArgData>(self);
        auto use = Use::shared(st.use);
        if (!use) return nullptr;
        return body(st.arg);
    });
}

PyObject* arg_is_value(PyObject* self, PyObject*) {
    return with_arg(self, [](const vesk::Arg& a) { return PyBool_FromLong(a.is_value()); });
}

PyObject* arg_is_word(PyObject* self, PyObject*) {
    return with_arg(self, [](const vesk::Arg& a) { return PyBool_FromLong(a.is_word()); });
}

PyObject* arg_matches_word(PyObject* self, PyObject* args, PyObject* kwds) {
    return with_arg(self, [&](const vesk::Arg& a) -> PyObject* {
        PyObject* s = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwds, "U:matches_word", VESK_KW("s"), &s)) return nullptr;
        auto text = utf8_of(s);
        if (!text) return nullptr;
        return PyBool_FromLong(a.is_word() && a.text() == *text);
    });
}

// ---- the host base classes ---------------------------------------------------------------

int base_init(PyObject*, PyObject*, PyObject*) { return 0; }  // any arguments, all ignored

template <class F>
PyObject* with_base(PyObject* self, bool exclusive, F&& body) {
    return guarded([&]() -> PyObject* {
        UseState& state = base_uses[self];
        PyObject* result = nullptr;
        {
            auto use = exclusive ? Use::exclusive(state) : Use::shared(state);
            if (use) result = body();
        }
        if (!state.exclusive && state.shared == 0) base_uses.erase(self);
        return result;
    });
}

PyObject* not_implemented(const char* message) {
    PyErr_SetString(PyExc_NotImplementedError, message);
    return nullptr;
}

PyObject* callable_call(PyObject* self, PyObject*) {
    return with_base(self, true, [] { return not_implemented("'call' is not implemnted"); });
}

PyObject* callable_terminate(PyObject* self, PyObject*) {
    return with_base(self, true, []() -> PyObject* { Py_RETURN_NONE; });
}

PyObject* generator_generate(PyObject* self, PyObject* args, PyObject* kwds) {
    return with_base(self, true, [&]() -> PyObject* {
        PyObject* list = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwds, "O!:generate", VESK_KW("args"), &PyList_Type, &list))
            return nullptr;
        return not_implemented("'generate' is not implemnted");
    });
}

PyObject* generator_check_syntax(PyObject* self, PyObject* args, PyObject* kwds) {
    return with_base(self, false, [&]() -> PyObject* {
        PyObject* list = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwds, "O!:check_syntax", VESK_KW("args"), &PyList_Type, &list))
            return nullptr;
        return not_implemented("'check_syntax' is not implemnted");
    });
}

PyObject* prop_get(PyObject* self, PyObject*) {
    return with_base(self, false, [] { return not_implemented("'get' is not implemnted"); });
}

PyObject* prop_set(PyObject* self, PyObject* args, PyObject* kwds) {
    return with_base(self, false, [&]() -> PyObject* {
        PyObject* value = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:set", VESK_KW("value"), &value)) return nullptr;
        return not_implemented("'set' is not implemnted");
    });
}

PyObject* prop_is_settable(PyObject* self, PyObject*) {
    return with_base(self, false, []() -> PyObject* { Py_RETURN_FALSE; });
}

// ---- the types ---------------------------------------------------------------------------

PyMethodDef arg_methods[] = {
    VESK_METHOD("is_value", arg_is_value, METH_NOARGS, kIsValueDoc),
    VESK_METHOD("is_word", arg_is_word, METH_NOARGS, kIsWordDoc),
    VESK_METHOD("matches_word", arg_matches_word, kArgs, kMatchesWordDoc),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef callable_methods[] = {
    VESK_METHOD("call", callable_call, METH_NOARGS, kCallDoc),
    VESK_METHOD("terminate", callable_terminate, METH_NOARGS, kTerminateDoc),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef generator_methods[] = {
    VESK_METHOD("generate", generator_generate, kArgs, kGenerateDoc),
    VESK_METHOD("check_syntax", generator_check_syntax, kArgs, kCheckSyntaxDoc),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef prop_methods[] = {
    VESK_METHOD("get", prop_get, METH_NOARGS, kGetDoc),
    VESK_METHOD("set", prop_set, kArgs, kSetDoc),
    VESK_METHOD("is_settable", prop_is_settable, METH_NOARGS, kIsSettableDoc),
    {nullptr, nullptr, 0, nullptr},
};

// An Arg and the host base classes hold no Python object of their own (a host subclass's
// attributes are the subclass's business).
int traverse_nothing(PyObject*, visitproc, void*) { return 0; }

// Instances of the base classes themselves; those of host subclasses go through the subclass.
void base_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    Py_TYPE(self)->tp_free(self);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // every slot not named stays null
PyTypeObject make_base_type(const char* name, const char* doc, PyMethodDef* methods) {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = name;
    t.tp_basicsize = sizeof(PyObject);
    t.tp_dealloc = base_dealloc;
    t.tp_traverse = traverse_nothing;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | kGcFlags;
    t.tp_doc = doc;
    t.tp_methods = methods;
    t.tp_init = base_init;
    t.tp_new = PyType_GenericNew;
    return t;
}
#pragma GCC diagnostic pop

}  // namespace

PyTypeObject ArgType = make_box_type("Arg", sizeof(ArgBox), arg_dealloc, kArgDoc, arg_methods, nullptr,
                                     traverse_nothing, nullptr);
PyTypeObject CallableType = make_base_type("Callable", kCallableDoc, callable_methods);
PyTypeObject CallableGeneratorType = make_base_type("CallableGenerator", kGeneratorDoc, generator_methods);
PyTypeObject PropType = make_base_type("Prop", kPropDoc, prop_methods);

}  // namespace raviru
