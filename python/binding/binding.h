// The extension module raviru: the Vesk language for Python hosts.
//
// Thin Python objects point at C++ state; every PyObject* the module keeps lives in a PyRef;
// every C entry point converts C++ failures (out of memory, above all) into Python exceptions.
// The core never sees Python: it reaches host objects through the adapters PyCallableGenerator,
// PyCallable and PyProp, which call Python methods by interned name.
//
// This header holds what the module's files share: owned references, the error plumbing, use
// states, the GIL helpers, and the boxes that Python objects keep their C++ state in.
//   errors.cpp      references and errors
//   convert.cpp     value conversion and the adapters
//   core_types.cpp  Interpreter and Compiler
//   host_types.cpp  Arg and the host base classes Callable, CallableGenerator, Prop
//   docstrings.h    every docstring
//   module.cpp      module init
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vesk/error.h"
#include "vesk/host.h"
#include "vesk/value.h"

namespace raviru {

using vesk::Error;
using vesk::Result;
using vesk::Status;
using vesk::Value;

// ---- references ------------------------------------------------------------------------

// References dropped by a thread that does not hold the GIL wait here until the module next
// holds it (errors.cpp). Process-wide because such a drop can happen on any thread.
extern std::mutex release_mutex;
extern std::vector<PyObject*> release_queue;
void drain_release_queue();

// An owned reference. `consuming` takes a new reference over, `owning` adds one; `borrow` hands
// out the pointer without transferring anything.
class PyRef {
public:
    PyRef() = default;
    static PyRef consuming(PyObject* p) { return PyRef(p); }
    static PyRef owning(PyObject* p) {
        Py_XINCREF(p);
        return PyRef(p);
    }
    PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    PyRef& operator=(PyRef&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { reset(); }

    PyObject* borrow() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() {
        PyObject* p = std::exchange(p_, nullptr);
        if (!p) return;
        if (PyGILState_Check()) {
            Py_DECREF(p);
        } else {
            std::lock_guard lock(release_mutex);
            release_queue.push_back(p);
        }
    }

private:
    explicit PyRef(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

// An owned reference for temporaries made while the GIL is known to be held (inside adapters,
// after GilAttach): released directly, without asking whether the GIL is held.
class GilRef {
public:
    explicit GilRef(PyObject* p) : p_(p) {}
    GilRef(const GilRef&) = delete;
    GilRef& operator=(const GilRef&) = delete;
    ~GilRef() { Py_XDECREF(p_); }
    PyObject* borrow() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Hands the reference over to an owner that may outlive the GIL.
    PyRef keep() { return PyRef::consuming(std::exchange(p_, nullptr)); }

private:
    PyObject* p_;
};

// ---- module-wide names -------------------------------------------------------------------

struct Names {
    PyObject* generate;
    PyObject* check_syntax;
    PyObject* call;
    PyObject* terminate;
    PyObject* get;
    PyObject* set;
    PyObject* is_settable;
    PyObject* save;
    PyObject* resume;
};
extern Names names;  // interned once at module creation, immortal for the process
bool intern_names();

// ---- errors ------------------------------------------------------------------------------

PyObject* vesk_error_type();
// An exception that must leave the running binding method as itself rather than as a VeskError
// (errors.cpp).
extern thread_local PyRef interrupt;
void raise_vesk_error(const char* text);
std::nullptr_t raise_core_error(const Error& e);
// A new VeskError for a core error: its text, the attributes kind, line, column, end_line,
// end_column, address and frames, a note with its position, and the host exception that caused
// it as __cause__ with a note naming the method that raised. Null with an exception set.
PyObject* new_vesk_error(const Error& e);
std::string type_name_of(PyObject* obj);
// The Python exception being raised, as a Foreign error that keeps the exception for __cause__.
// `origin` names the host method that raised it, as in "'get' of property 'speed'".
Error foreign_error(const std::string& origin = {});
Error foreign_type_error(const char* message, const std::string& origin = {});
Status check_signals(void*);

// Every C entry point runs its body through this: C++ failures become Python exceptions and
// nothing unwinds into CPython.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
    drain_release_queue();
    interrupt.reset();
    try {
        return body();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
    }
    if constexpr (std::is_same_v<decltype(body()), int>) return -1;
    else return nullptr;
}

// ---- use states --------------------------------------------------------------------------

// Keeps the single-threaded core from being entered twice: a method that changes its object
// takes exclusive use, one that only reads takes shared use, and neither ever waits. The GIL
// guards the counters themselves (compile releases it only after taking its use).
struct UseState {
    int shared = 0;
    bool exclusive = false;
};

class Use {
public:
    static std::optional<Use> exclusive(UseState& s) {
        if (s.exclusive || s.shared) {
            PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
            return std::nullopt;
        }
        s.exclusive = true;
        return Use(s, true);
    }
    static std::optional<Use> shared(UseState& s) {
        if (s.exclusive) {
            PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
            return std::nullopt;
        }
        ++s.shared;
        return Use(s, false);
    }
    Use(Use&& o) noexcept : s_(std::exchange(o.s_, nullptr)), exclusive_(o.exclusive_) {}
    Use(const Use&) = delete;
    ~Use() {
        if (!s_) return;
        if (exclusive_) s_->exclusive = false;
        else --s_->shared;
    }

private:
    Use(UseState& s, bool exclusive) : s_(&s), exclusive_(exclusive) {}
    UseState* s_;
    bool exclusive_;
};

// ---- conversions and adapters (convert.cpp) ----------------------------------------------

std::optional<bool> as_bool(PyObject* obj);
Result<Value> to_value(PyObject* obj);
PyObject* to_python(const Value& v);
std::optional<std::string> utf8_of(PyObject* str);

// Compilations that have released the GIL right now, in any thread (convert.cpp).
extern std::atomic<int> compiles_without_gil;

// Holds the GIL for one host call: inside run/stop/reset the thread has it already; during
// compile (which released it) it is taken for the call and given back.
class GilAttach {
public:
    GilAttach() : acquired_(compiles_without_gil.load(std::memory_order_relaxed) != 0 && !PyGILState_Check()) {
        if (acquired_) state_ = PyGILState_Ensure();
    }
    ~GilAttach() {
        if (acquired_) PyGILState_Release(state_);
    }
    GilAttach(const GilAttach&) = delete;
    GilAttach& operator=(const GilAttach&) = delete;

private:
    bool acquired_;
    PyGILState_STATE state_{};
};

// ---- method pieces -----------------------------------------------------------------------

#define VESK_KW(...) const_cast<char**>(std::initializer_list<const char*>{__VA_ARGS__, nullptr}.begin())

// register_callable and register_property of an Interpreter or a VeskCompiler: the value is
// wrapped in the binding's adapter and registered under the name.
template <class Target>
PyObject* register_callable_on(Target& target, PyObject* args, PyObject* kwds);
template <class Target>
PyObject* register_property_on(Target& target, PyObject* args, PyObject* kwds);

// ---- Python objects ----------------------------------------------------------------------

extern PyTypeObject InterpreterType, CompilerType, ArgType, CallableType, CallableGeneratorType, PropType;

// A Python object that points at its C++ state (created with the object, deleted with it).
template <class State>
struct Box {
    PyObject_HEAD
    State* state;
};

template <class State>
void box_dealloc(PyObject* self) {
    delete reinterpret_cast<Box<State>*>(self)->state;
    Py_TYPE(self)->tp_free(self);
}

template <class State>
State& state_of(PyObject* self) {
    return *reinterpret_cast<Box<State>*>(self)->state;
}

struct ArgData {
    vesk::Arg arg;
    UseState use;
};

PyObject* new_arg_object(vesk::Arg arg);

// ---- types -------------------------------------------------------------------------------

#define VESK_METHOD(name, fn, flags, doc) {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), flags, doc}
constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;
constexpr int kStatic = METH_STATIC | METH_VARARGS | METH_KEYWORDS;

// Type names carry no module, so each class's __module__ reads "builtins". A box type holds a
// `Box` of its state; the host base classes (host_types.cpp) hold none.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // every slot not named stays null
inline PyTypeObject make_box_type(const char* name, Py_ssize_t size, destructor dealloc, const char* doc,
                                  PyMethodDef* methods, newfunc new_fn) {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = name;
    t.tp_basicsize = size;
    t.tp_dealloc = dealloc;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = doc;
    t.tp_methods = methods;
    t.tp_new = new_fn;
    return t;
}
#pragma GCC diagnostic pop

}  // namespace raviru
