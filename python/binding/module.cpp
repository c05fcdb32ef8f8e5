// Module init: the module object, its classes and __all__, and its entry point.
#include "binding.h"
#include "tape.h"

#include <exception>

namespace raviru {
namespace {

PyModuleDef raviru_module = {
    PyModuleDef_HEAD_INIT,
    "raviru",
    "A Python implementation of the Vesk automation language. For a specification of the language, as\n"
    "well as an introduction to the external concepts, read the TODO docs.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* create_module() {
    if (!intern_names()) return nullptr;
    const std::pair<const char*, PyTypeObject*> classes[] = {
        {"Interpreter", &InterpreterType}, {"Compiler", &CompilerType}, {"Arg", &ArgType},
        {"Callable", &CallableType}, {"CallableGenerator", &CallableGeneratorType}, {"Prop", &PropType},
    };
    PyRef module = PyRef::consuming(PyModule_Create(&raviru_module));
    PyRef all = PyRef::consuming(PyList_New(0));
    if (!module || !all) return nullptr;
    for (auto [name, type] : classes) {
        if (PyType_Ready(type) < 0) return nullptr;
        if (PyModule_AddObjectRef(module.borrow(), name, reinterpret_cast<PyObject*>(type)) < 0) return nullptr;
        PyRef text = PyRef::consuming(PyUnicode_FromString(name));
        if (!text || PyList_Append(all.borrow(), text.borrow()) < 0) return nullptr;
    }
    if (!ready_tape_types()) return nullptr;  // reached through Interpreter, not module attributes
    if (PyModule_AddObjectRef(module.borrow(), "__all__", all.borrow()) < 0) return nullptr;
    return module.release();
}

}  // namespace
}  // namespace raviru

// The module's only exported symbol. The module is made once per process; importing it again
// returns the same object, and a second (sub-)interpreter is refused: the classes are static.
PyMODINIT_FUNC PyInit_raviru() {
    static PyObject* module = nullptr;
    static PyInterpreterState* home = nullptr;
    try {
        if (module) {
            if (PyInterpreterState_Get() != home) {
                PyErr_SetString(PyExc_ImportError, "raviru can only be loaded in one interpreter per process");
                return nullptr;
            }
            return Py_NewRef(module);
        }
        // libstdc++ came in with this module, so its per-thread exception data is made at the
        // thread's first exception: made now, so that a first std::bad_alloc thrown when memory
        // has run out can still be thrown (and reported as MemoryError) on the importing thread.
        [[maybe_unused]] volatile int made = std::uncaught_exceptions();  // a pure function, kept
        module = raviru::create_module();
        if (!module) return nullptr;
        home = PyInterpreterState_Get();
        return Py_NewRef(module);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (...) {
        if (raviru::handling_foreign_unwind()) throw;  // Python ending this thread (see holds_gil)
        PyErr_SetString(PyExc_ImportError, "raviru failed to initialise");
        return nullptr;
    }
}

