/* The floor of any C or C++ scheduler of Python actions: a C loop that polls every action once a
 * pass, through the function `call` of the actions' class taken once and called with vectorcall
 * (the action as its one argument), and keeps the unfinished ones for the next pass. Nothing a
 * scheduler could leave out is here: no frames, no queue but the array of live actions, no
 * per-poll lookup. What a poll costs on top of this is the scheduler's own.
 *
 * Built by bench/c_floor.py for the benchmarks; never part of Vesk. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

/* Whether `r`, what `call` returned, says the action has finished: True or None, as Vesk reads
 * it; -1 when the call raised or returned anything else. */
static int finished(PyObject* r) {
    if (r == Py_False) return 0;
    if (r == Py_True || r == Py_None) return 1;
    if (r) {
        PyErr_Format(PyExc_TypeError, "'call' must return a bool or None, not %.100s", Py_TYPE(r)->tp_name);
        Py_DECREF(r);
    }
    return -1;
}

/* poll(function, actions) -> passes: polls `function(action)` for every action of the list, pass
 * by pass, until each has returned True (or None). */
static PyObject* poll(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    (void)module;
    if (nargs != 2 || !PyList_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "poll(function, actions: list)");
        return NULL;
    }
    PyObject* function = args[0];
    const vectorcallfunc entry = PyVectorcall_Function(function);
    if (!entry) {
        PyErr_SetString(PyExc_TypeError, "the function must support vectorcall");
        return NULL;
    }
    Py_ssize_t live = PyList_GET_SIZE(args[1]);
    PyObject** actions = PyMem_New(PyObject*, live > 0 ? live : 1);
    if (!actions) return PyErr_NoMemory();
    for (Py_ssize_t i = 0; i < live; ++i) actions[i] = Py_NewRef(PyList_GET_ITEM(args[1], i));
    Py_INCREF(function);

    long passes = 0;
    int failed = 0;
    while (live > 0 && !failed) {
        Py_ssize_t kept = 0;
        for (Py_ssize_t i = 0; i < live; ++i) {
            PyObject* action = actions[i];
            PyObject* argv[2] = {NULL, action};
            const int done = finished(entry(function, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL));
            if (done < 0) {  /* the rest of this pass stays live, to be released below */
                for (; i < live; ++i) actions[kept++] = actions[i];
                failed = 1;
                break;
            }
            if (done) Py_DECREF(action);
            else actions[kept++] = action;
        }
        live = kept;
        ++passes;
    }
    for (Py_ssize_t i = 0; i < live; ++i) Py_DECREF(actions[i]);
    PyMem_Free(actions);
    Py_DECREF(function);
    return failed ? NULL : PyLong_FromLong(passes);
}

static PyMethodDef methods[] = {
    {"poll", (PyCFunction)(void (*)(void))poll, METH_FASTCALL,
     "poll(function, actions)\n--\n\nPolls function(action) for every action, pass by pass, until each has "
     "returned True or None; returns the number of passes."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_vesk_c_floor", "The C floor of the poll benchmarks.", -1, methods,
};

PyMODINIT_FUNC PyInit__vesk_c_floor(void) { return PyModule_Create(&module_def); }
