// The extension module raviru: the Vesk language for Python hosts.
//
// Thin Python objects point at C++ state; every PyObject* the module keeps lives in a PyRef;
// every C entry point converts C++ failures (out of memory, above all) into Python exceptions.
// The core never sees Python: it reaches host objects through the adapters PyCallableGenerator,
// PyCallable and PyProp, which call Python methods by interned name.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "vesk/compiler.h"
#include "vesk/host.h"
#include "vesk/interpreter.h"
#include "vesk/op.h"

namespace {

using vesk::Error;
using vesk::Result;
using vesk::Status;
using vesk::Value;

// ---- references ------------------------------------------------------------------------

// References dropped by a thread that does not hold the GIL wait here until the module next
// holds it. Process-wide because such a drop can happen on any thread.
std::mutex release_mutex;
std::vector<PyObject*> release_queue;

// Swaps the queue out under the lock and drops the references only after the lock is released, so
// a destructor that runs Python code never holds the mutex. It must itself run with the GIL held,
// as it does from guarded and after compile takes the GIL back.
void drain_release_queue() {
    std::vector<PyObject*> pending;
    {
        std::lock_guard lock(release_mutex);
        pending.swap(release_queue);
    }
    for (PyObject* p : pending) Py_DECREF(p);
}

// An owned reference. `consuming` takes a new reference over, `owning` adds one; `borrow` hands
// out the pointer without transferring anything.
class PyRef {
public:
    PyRef() = default;
    // Takes over a reference the caller already owns, such as the new reference a Python API call
    // returns. A null pointer gives an empty PyRef, which is how failed calls are tested through
    // operator bool.
    static PyRef consuming(PyObject* p) { return PyRef(p); }
    // Adds a reference of its own, for a borrowed pointer such as a parsed argument; Py_XINCREF
    // lets null through as an empty PyRef.
    static PyRef owning(PyObject* p) {
        Py_XINCREF(p);
        return PyRef(p);
    }
    // Moving leaves the source empty, so exactly one PyRef ever drops the reference.
    PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    PyRef& operator=(PyRef&& o) noexcept {
        // Without the self-move check, reset() would drop the very pointer that is about to be
        // taken over.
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
    // Gives ownership back to the caller, for example to return a new reference to CPython or to
    // hand it to PyErr_SetRaisedException, which steals it.
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() {
        // p_ is cleared before the drop, so a destructor that reaches this same PyRef again finds
        // it already empty.
        PyObject* p = std::exchange(p_, nullptr);
        if (!p) return;
        // With the GIL held, the count drops at once. Without it, for example a thread_local
        // interrupt destroyed at thread exit, the pointer waits in release_queue until an entry
        // point drains it.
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
    // Takes over a new reference, null allowed, and drops it with Py_XDECREF on scope exit. Each
    // adapter declares its GilAttach before its GilRefs, so these are destroyed first, while the
    // GIL is still held.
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
    // The method names the adapters call on host objects, passed to PyObject_CallMethod* so that
    // no name string is built on each call.
    PyObject* generate;
    PyObject* check_syntax;
    PyObject* call;
    PyObject* terminate;
    PyObject* get;
    PyObject* set;
    PyObject* is_settable;
};
Names names;  // interned once at module creation, immortal for the process

bool intern_names() {
    // Stops at the first string that fails to intern and leaves that error set for create_module
    // to return. The names are never released.
    const std::pair<PyObject**, const char*> table[] = {
        {&names.generate, "generate"}, {&names.check_syntax, "check_syntax"}, {&names.call, "call"},
        {&names.terminate, "terminate"}, {&names.get, "get"}, {&names.set, "set"},
        {&names.is_settable, "is_settable"},
    };
    for (auto [slot, text] : table)
        if (!(*slot = PyUnicode_InternFromString(text))) return false;
    return true;
}

// ---- errors ------------------------------------------------------------------------------

PyObject* vesk_error_type() {
    static PyObject* type = nullptr;  // created on first use, kept for the process
    // A failed creation leaves `type` null with the Python error set, so the next call tries
    // again; raise_vesk_error relies on that error being the one left raised.
    if (!type) type = PyErr_NewException("raviru.VeskError", PyExc_Exception, nullptr);
    return type;
}

// An exception that must leave the running binding method as itself rather than as a VeskError:
// a KeyboardInterrupt or SystemExit raised in a host method, or whatever a signal handler raised
// during a pass. Per thread, since host calls run on the thread that called the method.
thread_local PyRef interrupt;

// Callers return nullptr themselves after this, because it only sets the error indicator.
void raise_vesk_error(const char* text) {
    if (PyObject* type = vesk_error_type()) PyErr_SetString(type, text);  // else its creation's error stands
}

// Raises a core error: the stashed interrupt if one is waiting, else VeskError with its text.
std::nullptr_t raise_core_error(const Error& e) {
    // The interrupt wins because the core error is only its carrier. For example, check_signals
    // fails the pass with "interrupted", and the caller sees the KeyboardInterrupt the signal
    // handler raised rather than VeskError('interrupted').
    if (interrupt) {
        // PyErr_SetRaisedException steals its argument, hence release() rather than borrow().
        PyErr_SetRaisedException(interrupt.release());
    } else {
        raise_vesk_error(e.to_string().c_str());
    }
    // Returning nullptr_t lets any PyObject* function write `return raise_core_error(e);`.
    return nullptr;
}

std::string type_name_of(PyObject* obj) {
    // Prefers PyType_GetName, whose new reference the PyRef drops. If that call or the UTF-8
    // conversion fails, the error is cleared and the type's tp_name is used instead, so this never
    // leaves an exception set.
    PyRef name = PyRef::consuming(PyType_GetName(Py_TYPE(obj)));
    const char* text = name ? PyUnicode_AsUTF8(name.borrow()) : nullptr;
    if (!text) {
        PyErr_Clear();
        return Py_TYPE(obj)->tp_name;
    }
    return text;
}

// The text of the exception being raised, which is consumed: repr() of the exception, or its
// type's name should repr() itself fail.
std::string take_exception_text(PyRef& exc) {
    // For example, a raised ValueError("bad") gives the text ValueError('bad'). The UTF-8 buffer
    // belongs to `text`, so it is copied into the returned std::string before `text` is dropped.
    PyRef text = PyRef::consuming(PyObject_Repr(exc.borrow()));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.borrow()) : nullptr;
    if (!utf8) {
        PyErr_Clear();
        return type_name_of(exc.borrow());
    }
    return utf8;
}

// Turns the Python exception being raised into a Foreign error. Interrupts are also kept aside
// so that the binding method re-raises them unchanged.
Error foreign_error() {
    // PyErr_GetRaisedException both takes the exception and clears the indicator, so nothing stays
    // raised past the adapter; only the text travels on, inside the core error.
    PyRef exc = PyRef::consuming(PyErr_GetRaisedException());
    if (!exc) return Error::foreign("unknown error");
    std::string text = take_exception_text(exc);
    // Only the first KeyboardInterrupt or SystemExit of a call is kept. A later one, like any
    // other exception, survives only as the Foreign error's text.
    if ((PyErr_GivenExceptionMatches(exc.borrow(), PyExc_KeyboardInterrupt) ||
         PyErr_GivenExceptionMatches(exc.borrow(), PyExc_SystemExit)) &&
        !interrupt)
        interrupt = std::move(exc);
    return Error::foreign(std::move(text));
}

Error foreign_type_error(const char* message) {
    // The TypeError is converted at once, so its text becomes the error's message. For example,
    // "Only primitive types allowed" yields a Foreign error reading TypeError('Only primitive
    // types allowed').
    PyErr_SetString(PyExc_TypeError, message);
    return foreign_error();
}

// The interpreter's interrupt hook: runs pending signal handlers; whatever they raise ends the
// pass and leaves run() as itself.
Status check_signals(void*) {
    // PyErr_CheckSignals returns 0 when no handler raised. Otherwise the raised exception is moved
    // into `interrupt`, clearing the indicator, and raise_core_error re-raises it once the core
    // has given up.
    if (PyErr_CheckSignals() == 0) return {};
    interrupt = PyRef::consuming(PyErr_GetRaisedException());
    return vesk::fail(Error::foreign("interrupted"));
}

// Every C entry point runs its body through this: C++ failures become Python exceptions and
// nothing unwinds into CPython.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
    // Every entry point holds the GIL here, which makes this the point where references dropped by
    // threads without the GIL are finally released.
    drain_release_queue();
    // Clears an interrupt left over from an earlier method on this thread, so that only one raised
    // during this call can replace its result.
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
    // tp_init-style bodies return int and report failure with -1, while every other body returns a
    // PyObject*, null on failure; in both cases the catch above has set the exception.
    if constexpr (std::is_same_v<decltype(body()), int>) return -1;
    else return nullptr;
}

// ---- use states --------------------------------------------------------------------------

// Keeps the single-threaded core from being entered twice: a method that changes its object
// takes exclusive use, one that only reads takes shared use, and neither ever waits. The GIL
// guards the counters themselves (compile releases it only after taking its use).
struct UseState {
    // The number of read-only uses currently active; several may nest.
    int shared = 0;
    // Set while a method that changes the object runs; no other use is allowed meanwhile.
    bool exclusive = false;
};

class Use {
public:
    // Refuses while any use is active. For example, a host call() that calls run() on the
    // interpreter already running it gets RuntimeError("Already borrowed") instead of entering the
    // core a second time.
    static std::optional<Use> exclusive(UseState& s) {
        if (s.exclusive || s.shared) {
            PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
            return std::nullopt;
        }
        s.exclusive = true;
        return Use(s, true);
    }
    // Readers may nest inside other readers; only an active exclusive use refuses them.
    static std::optional<Use> shared(UseState& s) {
        if (s.exclusive) {
            PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
            return std::nullopt;
        }
        ++s.shared;
        return Use(s, false);
    }
    // The moved-from Use keeps no state pointer, so only one destructor gives the use back when an
    // optional<Use> is returned by value.
    Use(Use&& o) noexcept : s_(std::exchange(o.s_, nullptr)), exclusive_(o.exclusive_) {}
    Use(const Use&) = delete;
    // Gives back exactly the kind of use this object took, so the counters return to their earlier
    // values when the method's scope ends.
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

// ---- conversions -------------------------------------------------------------------------

// numpy's boolean scalars, recognised by their type's module and name without importing numpy.
bool is_numpy_bool(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    // The type's __module__ must be exactly "numpy", and its name must be one of the two accepted
    // spellings. A failure to read __module__ counts as "not a numpy bool", and its error is
    // cleared.
    PyRef module = PyRef::consuming(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    if (!module || !PyUnicode_Check(module.borrow())) {
        PyErr_Clear();
        return false;
    }
    if (PyUnicode_CompareWithASCIIString(module.borrow(), "numpy") != 0) return false;
    const std::string name = type_name_of(obj);
    return name == "bool_" || name == "bool";
}

// A bool (or numpy bool) result; nullopt when `obj` is neither.
std::optional<bool> as_bool(PyObject* obj) {
    // Py_True and Py_False are singletons, so an identity test gives the value.
    if (PyBool_Check(obj)) return obj == Py_True;
    if (is_numpy_bool(obj)) {
        // PyObject_IsTrue returns -1 on error; that error is cleared and the object is treated as
        // no bool at all.
        const int truth = PyObject_IsTrue(obj);
        if (truth >= 0) return truth == 1;
        PyErr_Clear();
    }
    return std::nullopt;
}

Result<Value> to_value(PyObject* obj) {
    // Bools are tested first because PyFloat_AsDouble would otherwise accept True as the number
    // 1.0.
    if (auto b = as_bool(obj)) return Value(*b);
    // PyFloat_AsDouble also takes ints and objects with __float__ or __index__, so 3 becomes 3.0.
    // It reports failure only as -1.0 with an error set, so a genuine -1.0 still counts as a
    // number.
    const double d = PyFloat_AsDouble(obj);
    if (!(d == -1.0 && PyErr_Occurred())) return Value(d);
    // The conversion's TypeError must be cleared before the None and str tests; otherwise it would
    // stay raised beside a successful result.
    PyErr_Clear();
    if (obj == Py_None) return Value::nil();
    if (PyUnicode_Check(obj)) {
        Py_ssize_t size = 0;
        // The explicit size keeps any embedded NUL characters in the string.
        if (const char* text = PyUnicode_AsUTF8AndSize(obj, &size))
            return Value(std::string(text, static_cast<std::size_t>(size)));
        PyErr_Clear();
    }
    // Anything else, for example a list or a dict, becomes a Foreign error carrying the
    // TypeError's text.
    return vesk::fail(foreign_type_error("Only primitive types allowed"));
}

// Returns a new reference, or null with an error set if allocation or decoding fails; every
// adapter checks for null before using the result.
PyObject* to_python(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Number: return PyFloat_FromDouble(v.number());
        case Value::Kind::String:
            // Core strings come from Python text and are valid UTF-8; "replace" keeps even a
            // hand-written IR constant from failing here.
            return PyUnicode_DecodeUTF8(v.string().data(), static_cast<Py_ssize_t>(v.string().size()), "replace");
        case Value::Kind::Bool: return PyBool_FromLong(v.boolean());
        case Value::Kind::Nil: Py_RETURN_NONE;
    }
    // Reached only for a kind none of the cases names, which then reads as None.
    Py_RETURN_NONE;
}

// Compilations that have released the GIL right now, in any thread. Adapters are called without
// the GIL only from such a compilation, so while there is none every caller holds it, and a
// poll inside run() needs no thread-state lookup to know it.
std::atomic<int> compiles_without_gil{0};

// Holds the GIL for one host call: inside run/stop/reset the thread has it already; during
// compile (which released it) it is taken for the call and given back.
class GilAttach {
public:
    // When no compilation has released the GIL, the caller surely holds it and the thread-state
    // lookup is skipped. Otherwise PyGILState_Check decides, so a host call made from inside
    // compile takes the GIL, and one on a thread that already holds it does not take it twice.
    GilAttach() : acquired_(compiles_without_gil.load(std::memory_order_relaxed) != 0 && !PyGILState_Check()) {
        if (acquired_) state_ = PyGILState_Ensure();
    }
    ~GilAttach() {
        if (acquired_) PyGILState_Release(state_);
    }
    GilAttach(const GilAttach&) = delete;
    GilAttach& operator=(const GilAttach&) = delete;

private:
    // Records whether this object took the GIL, so the destructor releases exactly what the
    // constructor acquired.
    bool acquired_;
    PyGILState_STATE state_{};
};

// ---- Python objects ----------------------------------------------------------------------

extern PyTypeObject InterpreterType, CompilerType, ArgType, CallableType, CallableGeneratorType, PropType;

// A Python object that points at its C++ state (created with the object, deleted with it).
template <class State>
struct Box {
    // PyObject_HEAD comes first, so a Box pointer can be cast to and from PyObject*.
    PyObject_HEAD
    State* state;
};

template <class State>
void box_dealloc(PyObject* self) {
    // tp_alloc zeroes the object, so a Box whose state was never set has a null pointer here, and
    // delete on null does nothing. wrap_interpreter relies on this when `new` throws after
    // allocation.
    delete reinterpret_cast<Box<State>*>(self)->state;
    Py_TYPE(self)->tp_free(self);
}

template <class State>
State& state_of(PyObject* self) {
    // `self` must be an instance of the type whose Box holds State; each method table is attached
    // only to its own type.
    return *reinterpret_cast<Box<State>*>(self)->state;
}

// The three host base classes hold no C state at all, so that a Python class may derive from
// several of them (a Callable that is its own CallableGenerator). The use states of their base
// methods live beside them, only while such a method runs.
std::unordered_map<PyObject*, UseState> base_uses;

// The C++ state behind a Python Arg object: the compile-time argument plus the use state of its
// read-only methods.
struct ArgState {
    vesk::Arg arg;
    UseState use;
};

PyObject* new_arg_object(vesk::Arg arg) {
    // Arg objects are created only here, because ArgType has no tp_new. On allocation failure,
    // null is returned with the error set.
    PyObject* obj = ArgType.tp_alloc(&ArgType, 0);
    if (!obj) return nullptr;
    reinterpret_cast<Box<ArgState>*>(obj)->state = new ArgState{std::move(arg), {}};
    return obj;
}

// ---- adapters ----------------------------------------------------------------------------

class PyCallable final : public vesk::Callable {
public:
    // The adapter owns a reference to the host object for as long as the core keeps the adapter.
    explicit PyCallable(PyRef obj) : obj_(std::move(obj)) {}

    Result<bool> call() override {
        // Every adapter method declares GilAttach first, so the GIL is held for the Python call
        // and for dropping each GilRef declared after it.
        GilAttach gil;
        GilRef r(PyObject_CallMethodNoArgs(obj_.borrow(), names.call));
        if (!r) return vesk::fail(foreign_error());
        // None and True both finish the call; False makes the interpreter yield and poll this
        // object again later.
        if (r.borrow() == Py_None) return true;
        // Only bool or numpy bool passes as_bool, so returning 1 or a string is reported as a
        // TypeError.
        if (auto b = as_bool(r.borrow())) return *b;
        return vesk::fail(foreign_type_error("'call' must return a bool or None"));
    }

    Status terminate() override {
        GilAttach gil;
        // terminate's return value is ignored; only a raised exception fails the operation.
        GilRef r(PyObject_CallMethodNoArgs(obj_.borrow(), names.terminate));
        if (!r) return vesk::fail(foreign_error());
        return {};
    }

private:
    PyRef obj_;
};

class PyCallableGenerator final : public vesk::CallableGenerator {
public:
    explicit PyCallableGenerator(PyRef obj) : obj_(std::move(obj)) {}

    Result<std::unique_ptr<vesk::Callable>> generate(std::vector<Value> args) override {
        GilAttach gil;
        // Each core value is converted with to_python and appended, so generate receives a fresh
        // list of floats, strings, bools and None.
        GilRef list(PyList_New(0));
        if (!list) return vesk::fail(foreign_error());
        for (const Value& v : args) {
            GilRef item(to_python(v));
            if (!item || PyList_Append(list.borrow(), item.borrow()) < 0) return vesk::fail(foreign_error());
        }
        GilRef r(PyObject_CallMethodOneArg(obj_.borrow(), names.generate, list.borrow()));
        if (!r) return vesk::fail(foreign_error());
        // A Callable instance, including an instance of any subclass, is wrapped; keep() hands the
        // result's reference over to the new adapter.
        if (PyObject_TypeCheck(r.borrow(), &CallableType)) return std::make_unique<PyCallable>(r.keep());
        // Anything else is reported by its type's __name__; for example, a generate that returns
        // None yields an invalid-callable error naming NoneType.
        GilRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(r.borrow())), "__name__"));
        const char* text = name ? PyUnicode_AsUTF8(name.borrow()) : nullptr;
        if (!text) return vesk::fail(foreign_error());
        return vesk::fail(Error::invalid_callable(text));
    }

    // Each Arg is moved into a new Arg object for the host to inspect. The method's return value
    // is ignored; only a raised exception marks the syntax as invalid.
    Status check_syntax(std::vector<vesk::Arg> args) const override {
        GilAttach gil;
        GilRef list(PyList_New(0));
        if (!list) return vesk::fail(foreign_error());
        for (auto& a : args) {
            GilRef item(new_arg_object(std::move(a)));
            if (!item || PyList_Append(list.borrow(), item.borrow()) < 0) PyErr_Clear();
        }
        GilRef r(PyObject_CallMethodOneArg(obj_.borrow(), names.check_syntax, list.borrow()));
        if (!r) return vesk::fail(foreign_error());
        return {};
    }

private:
    PyRef obj_;
};

class PyProp final : public vesk::Prop {
public:
    explicit PyProp(PyRef obj) : obj_(std::move(obj)) {}

    Result<Value> get() const override {
        GilAttach gil;
        GilRef r(PyObject_CallMethodNoArgs(obj_.borrow(), names.get));
        if (!r) return vesk::fail(foreign_error());
        // The result must be a bool, number, str or None; to_value turns anything else into a
        // Foreign TypeError.
        return to_value(r.borrow());
    }

    Status set(Value value) override {
        GilAttach gil;
        // The Vesk value is converted to its Python form before the call, and set's return value
        // is ignored.
        GilRef arg(to_python(value));
        if (!arg) return vesk::fail(foreign_error());
        GilRef r(PyObject_CallMethodOneArg(obj_.borrow(), names.set, arg.borrow()));
        if (!r) return vesk::fail(foreign_error());
        return {};
    }

    Result<bool> settable() const override {
        GilAttach gil;
        GilRef r(PyObject_CallMethodNoArgs(obj_.borrow(), names.is_settable));
        if (!r) return vesk::fail(foreign_error());
        // Strictly a bool or numpy bool; a method returning 0 or None fails with a TypeError.
        if (auto b = as_bool(r.borrow())) return *b;
        return vesk::fail(foreign_type_error("'is_settable' must return a bool"));
    }

private:
    PyRef obj_;
};

// ---- shared method pieces ----------------------------------------------------------------

#define VESK_KW(...) const_cast<char**>(std::initializer_list<const char*>{__VA_ARGS__, nullptr}.begin())

PyObject* check_if_callable(PyObject*, PyObject* args, PyObject* kwds) {
    PyObject* value = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:check_if_callable", VESK_KW("value"), &value)) return nullptr;
    // PyObject_TypeCheck accepts instances of subclasses, so any host class derived from
    // CallableGenerator answers True, as does Prop for check_if_prop.
    return PyBool_FromLong(PyObject_TypeCheck(value, &CallableGeneratorType));
}

PyObject* check_if_prop(PyObject*, PyObject* args, PyObject* kwds) {
    PyObject* value = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:check_if_prop", VESK_KW("value"), &value)) return nullptr;
    return PyBool_FromLong(PyObject_TypeCheck(value, &PropType));
}

// Reads (name, value) and wraps `value` in `Adapter` if it is an instance of `type`.
template <class Adapter>
std::optional<std::pair<std::string, std::unique_ptr<Adapter>>> registration(
    PyObject* args, PyObject* kwds, const char* format, PyTypeObject* type, const char* not_instance) {
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    // The O! format rejects a non-str name with a TypeError before the instance check. A value of
    // the wrong type then raises VeskError with `not_instance`.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, format, VESK_KW("name", "value"), &PyUnicode_Type, &name, &value))
        return std::nullopt;
    if (!PyObject_TypeCheck(value, type)) {
        raise_vesk_error(not_instance);
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    if (!text) return std::nullopt;
    // The adapter takes a reference of its own to `value`, because the parsed pointer is only
    // borrowed from the argument tuple.
    return std::pair{std::string(text, static_cast<std::size_t>(size)),
                     std::make_unique<Adapter>(PyRef::owning(value))};
}

template <class Target>
PyObject* register_callable_on(Target& target, PyObject* args, PyObject* kwds) {
    auto reg = registration<PyCallableGenerator>(args, kwds, "O!O:register_callable", &CallableGeneratorType,
                                                  "Not an instance of raviru.CallableGenerator");
    if (!reg) return nullptr;
    if (auto s = target.register_callable(std::move(reg->first), std::move(reg->second)); !s)
        return raise_core_error(s.error());
    Py_RETURN_NONE;
}

template <class Target>
PyObject* register_property_on(Target& target, PyObject* args, PyObject* kwds) {
    auto reg = registration<PyProp>(args, kwds, "O!O:register_property", &PropType, "Not an instance of raviru.Prop");
    if (!reg) return nullptr;
    if (auto s = target.register_property(std::move(reg->first), std::move(reg->second)); !s)
        return raise_core_error(s.error());
    Py_RETURN_NONE;
}

std::optional<std::string> utf8_of(PyObject* str) {
    Py_ssize_t size = 0;
    // Copies the UTF-8 bytes with their length. nullopt leaves the encoding error raised, for
    // example for a str holding a lone surrogate.
    const char* text = PyUnicode_AsUTF8AndSize(str, &size);
    if (!text) return std::nullopt;
    return std::string(text, static_cast<std::size_t>(size));
}

// ---- Interpreter -------------------------------------------------------------------------

struct InterpreterState {
    // The single-threaded core that every Interpreter method reaches only under exclusive use.
    vesk::Interpreter core;
    UseState use;
};

PyObject* wrap_interpreter(PyTypeObject* type, vesk::Interpreter core) {
    // The PyRef drops the fresh object if `new` throws, and box_dealloc then deletes its
    // still-null state.
    PyRef obj = PyRef::consuming(type->tp_alloc(type, 0));
    if (!obj) return nullptr;
    auto* state = new InterpreterState{std::move(core), {}};
    // Installs check_signals so that Python signal handlers get to run during a pass; the null
    // context argument is not read.
    state->core.set_interrupt_check(check_signals, nullptr);
    reinterpret_cast<Box<InterpreterState>*>(obj.borrow())->state = state;
    return obj.release();
}

PyObject* interpreter_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    return guarded([&]() -> PyObject* {
        PyObject* ir = Py_None;
        if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O:Interpreter", VESK_KW("ir"), &ir)) return nullptr;
        // With no IR, the interpreter starts with an empty program.
        if (ir == Py_None) return wrap_interpreter(type, vesk::Interpreter(std::vector<vesk::Op>{}));
        if (!PyUnicode_Check(ir)) {
            PyErr_Format(PyExc_TypeError, "Interpreter() argument 'ir' must be str or None, not %s",
                         Py_TYPE(ir)->tp_name);
            return nullptr;
        }
        auto text = utf8_of(ir);
        if (!text) return nullptr;
        // from_ir parses the IR text; a parse failure becomes a VeskError carrying the core's
        // message.
        auto core = vesk::Interpreter::from_ir(*text);
        if (!core) return raise_core_error(core.error());
        return wrap_interpreter(type, std::move(*core));
    });
}

// Runs `body` on the interpreter under exclusive use.
template <class F>
PyObject* with_interpreter(PyObject* self, F&& body) {
    return guarded([&]() -> PyObject* {
        auto& st = state_of<InterpreterState>(self);
        // Every Interpreter method takes exclusive use, even registration, so none can run while
        // run() is calling host code on the same object.
        auto use = Use::exclusive(st.use);
        if (!use) return nullptr;
        return body(st.core);
    });
}

PyObject* interpreter_register_callable(PyObject* self, PyObject* args, PyObject* kwds) {
    return with_interpreter(self, [&](vesk::Interpreter& core) { return register_callable_on(core, args, kwds); });
}

PyObject* interpreter_register_property(PyObject* self, PyObject* args, PyObject* kwds) {
    return with_interpreter(self, [&](vesk::Interpreter& core) { return register_property_on(core, args, kwds); });
}

PyObject* interpreter_reset(PyObject* self, PyObject*) {
    return with_interpreter(self, [](vesk::Interpreter& core) -> PyObject* {
        if (auto s = core.reset(); !s) return raise_core_error(s.error());
        Py_RETURN_NONE;
    });
}

PyObject* interpreter_stop(PyObject* self, PyObject*) {
    return with_interpreter(self, [](vesk::Interpreter& core) -> PyObject* {
        // stop maps to the core's end(), which differs from reset in calling terminate on active
        // Callables.
        if (auto s = core.end(); !s) return raise_core_error(s.error());
        Py_RETURN_NONE;
    });
}

PyObject* interpreter_run(PyObject* self, PyObject*) {
    return with_interpreter(self, [](vesk::Interpreter& core) -> PyObject* {
        // step runs until the program yields or ends. True is returned only when the core reports
        // Yield, so False means the pass is over.
        auto r = core.step();
        if (!r) return raise_core_error(r.error());
        return PyBool_FromLong(*r == vesk::InterpreterState::Yield);
    });
}

// ---- Compiler ----------------------------------------------------------------------------

struct CompilerState {
    vesk::VeskCompiler compiler;
    std::optional<std::vector<vesk::Op>> program;  // of the most recent successful compile
    std::vector<Error> errors;                     // of the most recent compile
    UseState use;
};

PyObject* compiler_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    return guarded([&]() -> PyObject* {
        // The ":Compiler" format with an empty keyword list refuses any argument at all.
        if (!PyArg_ParseTupleAndKeywords(args, kwds, ":Compiler", VESK_KW(nullptr))) return nullptr;
        PyRef obj = PyRef::consuming(type->tp_alloc(type, 0));
        if (!obj) return nullptr;
        reinterpret_cast<Box<CompilerState>*>(obj.borrow())->state = new CompilerState{};
        return obj.release();
    });
}

template <class F>
PyObject* with_compiler(PyObject* self, bool exclusive, F&& body) {
    return guarded([&]() -> PyObject* {
        auto& st = state_of<CompilerState>(self);
        // Methods that change the compiler take exclusive use, while print_errors and has_program
        // take shared use. For example, a check_syntax that calls has_program during compile gets
        // "Already mutably borrowed".
        auto use = exclusive ? Use::exclusive(st.use) : Use::shared(st.use);
        if (!use) return nullptr;
        return body(st);
    });
}

PyObject* compiler_register_callable(PyObject* self, PyObject* args, PyObject* kwds) {
    return with_compiler(self, true, [&](CompilerState& st) { return register_callable_on(st.compiler, args, kwds); });
}

PyObject* compiler_register_property(PyObject* self, PyObject* args, PyObject* kwds) {
    return with_compiler(self, true, [&](CompilerState& st) { return register_property_on(st.compiler, args, kwds); });
}

PyObject* compiler_compile(PyObject* self, PyObject* args, PyObject* kwds) {
    return with_compiler(self, true, [&](CompilerState& st) -> PyObject* {
        PyObject* source = nullptr;
        // The "U" format accepts only str.
        if (!PyArg_ParseTupleAndKeywords(args, kwds, "U:compile", VESK_KW("source"), &source)) return nullptr;
        auto text = utf8_of(source);
        if (!text) return nullptr;
        // Both are cleared before compiling, so after a failed compile only its own errors remain
        // and no earlier program survives.
        st.errors.clear();
        st.program.reset();
        // The GIL is free for the whole compilation; each host call made meanwhile takes it back
        // for itself. Nothing may unwind between the release and the restore.
        vesk::CompileResult result;
        std::exception_ptr failure;
        // The counter is raised before the GIL is released and lowered only after it is retaken,
        // so every adapter called during the compilation finds it nonzero and takes the GIL for
        // itself.
        compiles_without_gil.fetch_add(1, std::memory_order_relaxed);
        PyThreadState* saved = PyEval_SaveThread();
        // Any exception is caught into `failure`, so nothing unwinds while the GIL is released; it
        // is rethrown once the thread is restored, and guarded converts it.
        try {
            result = st.compiler.compile_nonconsuming(*text);
        } catch (...) {
            failure = std::current_exception();
        }
        PyEval_RestoreThread(saved);
        compiles_without_gil.fetch_sub(1, std::memory_order_relaxed);
        // Releases references that threads without the GIL queued while this compilation ran.
        drain_release_queue();
        if (failure) std::rethrow_exception(failure);
        const bool ok = result.has_value();
        // On success the ops are stored for into_interpreter or into_raw; on failure the errors
        // are stored for print_errors.
        if (ok) st.program = std::move(*result);
        else st.errors = std::move(result.error());
        // An interrupt raised in a host method during compilation replaces the bool result,
        // although the program or errors stored above remain.
        if (interrupt) {
            PyErr_SetRaisedException(interrupt.release());
            return nullptr;
        }
        return PyBool_FromLong(ok);
    });
}

PyObject* compiler_print_errors(PyObject* self, PyObject*) {
    return with_compiler(self, false, [](CompilerState& st) -> PyObject* {
        // Straight to the process's standard output, not through sys.stdout.
        for (const Error& e : st.errors) {
            // Each error becomes its own line, in the order the compiler stored them.
            const std::string line = e.to_string() + "\n";
            std::fwrite(line.data(), 1, line.size(), stdout);
        }
        // The flush makes the lines appear before later output from Python's own buffered stdout.
        std::fflush(stdout);
        Py_RETURN_NONE;
    });
}

PyObject* compiler_has_program(PyObject* self, PyObject*) {
    return with_compiler(self, false, [](CompilerState& st) { return PyBool_FromLong(st.program.has_value()); });
}

PyObject* compiler_into_interpreter(PyObject* self, PyObject*) {
    return with_compiler(self, true, [](CompilerState& st) -> PyObject* {
        if (!st.program) {
            raise_vesk_error("No program to convert");
            return nullptr;
        }
        // The stored ops are taken out and packaged with the compiler's registrations into a new
        // Interpreter, which also gets the signal hook from wrap_interpreter.
        std::vector<vesk::Op> code = std::exchange(*st.program, {});
        return wrap_interpreter(&InterpreterType,
                                vesk::Interpreter::from_program(st.compiler.package_program(std::move(code))));
    });
}

// IR export must never change a program: an instruction whose text would read back differently
// (a string constant holding a line break, a quote that lets a blank fall outside the quotes)
// is refused, and the program stays where it is.
std::optional<std::size_t> first_unprintable(const std::vector<vesk::Op>& program) {
    // For example, if the op at index 3 prints with a newline, or its text parses back to a
    // different op, 3 is returned; nullopt means every op reads back identically.
    for (std::size_t a = 0; a < program.size(); ++a) {
        const std::string text = program[a].to_string();
        if (text.find_first_of("\r\n") != std::string::npos) return a;
        auto back = vesk::parse_op(text);
        if (!back || !(*back == program[a])) return a;
    }
    return std::nullopt;
}

PyObject* compiler_into_raw(PyObject* self, PyObject*) {
    return with_compiler(self, true, [](CompilerState& st) -> PyObject* {
        if (!st.program) {
            raise_vesk_error("No program to convert");
            return nullptr;
        }
        // A refused program is kept, and the message names the first offending index, for example
        // "[address 3] ...".
        if (auto bad = first_unprintable(*st.program)) {
            const std::string msg = "[address " + std::to_string(*bad) +
                                    "] The instruction cannot be written as IR text without changing the program";
            raise_vesk_error(msg.c_str());
            return nullptr;
        }
        const std::string text = vesk::print_program(*st.program);
        PyObject* result = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
        // The program is cleared only after the str exists, so a failed allocation leaves it for
        // another attempt.
        if (result) st.program.reset();
        return result;
    });
}

// ---- Arg ---------------------------------------------------------------------------------

template <class F>
PyObject* with_arg(PyObject* self, F&& body) {
    return guarded([&]() -> PyObject* {
        auto& st = state_of<ArgState>(self);
        // Arg methods only read, so shared use suffices and nested calls on one Arg are allowed.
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
        // The comparison is on UTF-8 bytes, and a value Arg never matches, whatever the text.
        return PyBool_FromLong(a.is_word() && a.text() == *text);
    });
}

// ---- the host base classes ---------------------------------------------------------------

int base_init(PyObject*, PyObject*, PyObject*) { return 0; }  // any arguments, all ignored

template <class F>
PyObject* with_base(PyObject* self, bool exclusive, F&& body) {
    return guarded([&]() -> PyObject* {
        // The base classes carry no C state, so the use state is found by the object's address;
        // operator[] creates the entry on first use.
        UseState& state = base_uses[self];
        PyObject* result = nullptr;
        {
            auto use = exclusive ? Use::exclusive(state) : Use::shared(state);
            // The inner scope ends the Use before the test below, so this call's own use is
            // already given back when the counters are read.
            if (use) result = body();
        }
        // Erased once idle, so the map holds only objects whose base method is running; an entry
        // stays while an outer call on the same object still holds a use.
        if (!state.exclusive && state.shared == 0) base_uses.erase(self);
        return result;
    });
}

PyObject* not_implemented(const char* message) {
    PyErr_SetString(PyExc_NotImplementedError, message);
    return nullptr;
}

PyObject* callable_call(PyObject* self, PyObject*) {
    // The default raises NotImplementedError, which the PyCallable adapter turns into a Foreign
    // error.
    return with_base(self, true, [] { return not_implemented("'call' is not implemnted"); });
}

PyObject* callable_terminate(PyObject* self, PyObject*) {
    // The default terminate does nothing and returns None.
    return with_base(self, true, []() -> PyObject* { Py_RETURN_NONE; });
}

PyObject* generator_generate(PyObject* self, PyObject* args, PyObject* kwds) {
    return with_base(self, true, [&]() -> PyObject* {
        PyObject* list = nullptr;
        // The list is still checked, so a call with a wrong argument gets a TypeError rather than
        // NotImplementedError; the same holds for check_syntax and set.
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
    // By default a property is not settable.
    return with_base(self, false, []() -> PyObject* { Py_RETURN_FALSE; });
}

// ---- docstrings --------------------------------------------------------------------------

#define VESK_SIG(sig) sig "\n--\n\n"

// VESK_SIG puts the signature line and the "--" marker first, which CPython reads into
// __text_signature__, so inspect.signature works for these methods.
constexpr const char* kCheckIfCallableDoc = VESK_SIG("check_if_callable(value)")
    "Checks if a value is a subclass of `CallableGenerator`.\n\n"
    "This method exists mainly as a convenience for the implementation. It should\n"
    "be treated as deprecated, though it is unlikely to ever be removed.";
constexpr const char* kCheckIfPropDoc = VESK_SIG("check_if_prop(value)")
    "Checks if a value is a subclass of `Prop`.\n\n"
    "This method exists mainly as a convenience for the implementation. It should\n"
    "be treated as deprecated, though it is unlikely to ever be removed.";
constexpr const char* kRegisterCallableDoc = VESK_SIG("register_callable($self, name, value)")
    "Registers a `CallableGenerator` under the given name. Raises an exception if the value is\n"
    "not a `CallableGenerator`.\n\n"
    "A name is only valid in a program once it is registered. The generator is then invoked any time the name is\n"
    "referenced as a call.";
constexpr const char* kRegisterPropertyDoc = VESK_SIG("register_property($self, name, value)")
    "Registers a `Prop` under the given name. Raises an exception if the value is not a `Prop`.\n\n"
    "Note that the given name should not be preceded\n"
    "by a dollar sign ($ - U+0024), as that is handled internally by the compiler. The property's\n"
    "methods are used whenever the name is referenced.";

// Holds only the signature, so Interpreter's docstring has no body text.
constexpr const char* kInterpreterDoc = VESK_SIG("Interpreter(ir=None)");
constexpr const char* kResetDoc = VESK_SIG("reset($self)")
    "Resets the interpreter to its initial state. Registered callables and properties are kept.\n\n"
    "This does not call `terminate` on active `Callable`s; call `stop` first if that is needed.";
constexpr const char* kStopDoc = VESK_SIG("stop($self)")
    "Stops execution, calling `terminate` on every active `Callable`, as well as the `__end` group, if it is defined.";
constexpr const char* kRunDoc = VESK_SIG("run($self)")
    "Invokes the interpreter, which will continue until it yields. Returns `False` if the program\n"
    "is complete, otherwise returns `True`.";

constexpr const char* kCompilerDoc = VESK_SIG("Compiler()")
    "A compiler for the Vesk language. It performs syntax checking and name resolution, and stores\n"
    "a text-based intermediate representation that the interpreter executes. It converts into an\n"
    "`Interpreter` with `into_interpreter`, or into raw IR with `into_raw`.\n\n"
    "Custom `Callable`s and `Prop`s must be registered with it through the `register_*` methods\n"
    "before a program can use them.";
constexpr const char* kCompileDoc = VESK_SIG("compile($self, source)")
    "Compiles the source and stores the results. Returns `True` on success and `False` on any\n"
    "compilation error.\n\n"
    "If a `compile` is called more than once, previous results, both program and errors, are discarded.\n"
    "Errors can be shown with `print_errors`. At present, there is no way to inspect the errors programatically.";
constexpr const char* kPrintErrorsDoc = VESK_SIG("print_errors($self)")
    "Displays any errors that occured during the most recent compilation. Prints nothing if\n"
    "there are no errors.";
constexpr const char* kHasProgramDoc = VESK_SIG("has_program($self)")
    "Checks whether a program was given and compiled successfully. Returns\n"
    "the same result as `compile`.";
constexpr const char* kIntoInterpreterDoc = VESK_SIG("into_interpreter($self)")
    "Effectively consumes the compiler, converting it into an `Interpreter`. Raises an exception if\n"
    "no valid program is stored.\n\n"
    "In principle this consumes the compiler and moves all of its assets, registered callables and\n"
    "properties included, to the interpreter. In practice it leaves the compiler functionally reset:\n"
    "callables and properties must be registered again to compile the same program again.";
constexpr const char* kIntoRawDoc = VESK_SIG("into_raw($self)")
    "Converts the most recent program to the Vesk IR, a human-readable text\n"
    "format. Unlike `into_interpreter`, this does not consume the registered callables and\n"
    "properties, only the program. Raises an exception if the most recent compilation failed.";

constexpr const char* kArgDoc =
    "A class representing the compile-time concept of an argument. Used exclusively in\n"
    "`CallableGenerator.check_syntax`.\n\n"
    "An argument is either a value or a word. A value stands for a Vesk runtime value, which does\n"
    "not exist yet at compile time; it is recognised with `Arg.is_value`. A word is anything that is\n"
    "not a value, variable name or reserved syntactical element; it is known at compile time, is\n"
    "matched with `Arg.matches_word`, or merely detected with `Arg.is_word`.";
constexpr const char* kIsValueDoc = VESK_SIG("is_value($self)")
    "Returns whether the Arg represents a value, which will eventually be *some* value.";
constexpr const char* kIsWordDoc = VESK_SIG("is_word($self)")
    "Returns whether the Arg represents a word. `Arg.matches_word` is more likely to be useful for checks.";
constexpr const char* kMatchesWordDoc = VESK_SIG("matches_word($self, s)")
    "Returns whether the Arg is a word matching the given string exactly.\n\n"
    "Checking is done using a simple byte-wise equality, so diacritics and other non-unique\n"
    "Unicode may complicate things.";

constexpr const char* kCallableDoc = VESK_SIG("Callable(*args, **kwargs)")
    "A superclass required for defining a native callable. This is a virtual(-ish) class that does not have a valid implementation.\n\n"
    "Subclasses are not instantiated by the user directly, but by a `CallableGenerator`. A class may\n"
    "subclass both `Callable` and `CallableGenerator`. This is perfectly valid.";
constexpr const char* kCallDoc = VESK_SIG("call($self)")
    "Called by the runtime whenever a native call of this type is active. A\n"
    "return value of True indicates the call is complete, while False causes the Vesk interpreter to\n"
    "yield, calling this function again when execution resumes. A value of None is also valid\n"
    "and is treated the same as True (this simplifies writing simple `Callable`s).";
constexpr const char* kTerminateDoc = VESK_SIG("terminate($self)")
    "Called whenever a native call of this type is ended early: when a race group containing it\n"
    "ends, or when the interpreter itself is ended early.\n\n"
    "Note: This is **not** called on a runtime error in Vesk. If a runtime error occurs, cleanup must be\n"
    "performed outside the context of the interpreter.";

constexpr const char* kGeneratorDoc = VESK_SIG("CallableGenerator(*args, **kwargs)")
    "A superclass required for defining a native callable, with no valid implementation of its own.\n\n"
    "It generates a new `Callable` each time the native call is reached (not for each poll of that\n"
    "call), because parallel groups can run several instances of one callable at once, even for the\n"
    "same instruction. A singleton-style `Callable` is possible, but discouraged for non-trivial calls.";
constexpr const char* kGenerateDoc = VESK_SIG("generate($self, args)")
    "Called by the runtime on reaching a native call of this type, to produce a new `Callable` from\n"
    "the Vesk arguments. It may pass them straight to a constructor, insert or filter arguments, or\n"
    "dispatch to different `Callable` classes.\n\n"
    "Note: unlike `check_syntax` these arguments will be actual values, and only values. Any\n"
    "syntactical words are filtered out by the Vesk compiler.";
constexpr const char* kCheckSyntaxDoc = VESK_SIG("check_syntax($self, args)")
    "Called by the compiler to check the syntax of a call. The syntax is valid if no exception is\n"
    "raised, so Python's `assert` can check the type and count of the arguments; see `Arg`.\n\n"
    "Argument values are unknown at this point, but words are known, and can be checked or switched\n"
    "upon to provide a form of overloading.";

constexpr const char* kPropDoc = VESK_SIG("Prop(*args, **kwargs)")
    "A superclass required for defining a property, with no valid implementation of its own.\n\n"
    "A property behaves like a variable whose reads and writes call `get` and `set`. Settability is\n"
    "optional and off by default (a sensor is a property that makes no sense to assign). A\n"
    "non-settable property needs no `set`, since the compiler checks for settability, and the interpreter validates IR before it's run.\n\n"
    "Unlike `Callable`s, a property being accessed does not cause the Vesk runtime to yield.";
constexpr const char* kGetDoc = VESK_SIG("get($self)")
    "Retrieves the value of the property. The only allowed types are `int`, `float`, `str`,\n"
    "`bool` and `None`. Anything else will cause a runtime error. Not meant to be called directly.";
constexpr const char* kSetDoc = VESK_SIG("set($self, value)")
    "Sets the value of the property, for some definition of setting: a later `get` need not return\n"
    "it. Only needed when programs assign to the property; assignment to an unassignable property is\n"
    "reported at compile time and at run time. Not meant to be called directly.";
constexpr const char* kIsSettableDoc = VESK_SIG("is_settable($self)")
    "Returns whether the property is settable. If a property is not settable, the `set` method\n"
    "does not need to be implemented, as it can never be called.";

// ---- types -------------------------------------------------------------------------------

#define VESK_METHOD(name, fn, flags, doc) {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), flags, doc}
// Methods with arguments accept them by position or by keyword; kStatic adds METH_STATIC, so
// check_if_* need no instance.
constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;
constexpr int kStatic = METH_STATIC | METH_VARARGS | METH_KEYWORDS;

// Each table ends with the all-null entry at which CPython stops reading.
PyMethodDef interpreter_methods[] = {
    VESK_METHOD("check_if_callable", check_if_callable, kStatic, kCheckIfCallableDoc),
    VESK_METHOD("register_callable", interpreter_register_callable, kArgs, kRegisterCallableDoc),
    VESK_METHOD("check_if_prop", check_if_prop, kStatic, kCheckIfPropDoc),
    VESK_METHOD("register_property", interpreter_register_property, kArgs, kRegisterPropertyDoc),
    VESK_METHOD("reset", interpreter_reset, METH_NOARGS, kResetDoc),
    VESK_METHOD("stop", interpreter_stop, METH_NOARGS, kStopDoc),
    VESK_METHOD("run", interpreter_run, METH_NOARGS, kRunDoc),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef compiler_methods[] = {
    VESK_METHOD("check_if_callable", check_if_callable, kStatic, kCheckIfCallableDoc),
    VESK_METHOD("register_callable", compiler_register_callable, kArgs, kRegisterCallableDoc),
    VESK_METHOD("check_if_prop", check_if_prop, kStatic, kCheckIfPropDoc),
    VESK_METHOD("register_property", compiler_register_property, kArgs, kRegisterPropertyDoc),
    VESK_METHOD("compile", compiler_compile, kArgs, kCompileDoc),
    VESK_METHOD("print_errors", compiler_print_errors, METH_NOARGS, kPrintErrorsDoc),
    VESK_METHOD("has_program", compiler_has_program, METH_NOARGS, kHasProgramDoc),
    VESK_METHOD("into_interpreter", compiler_into_interpreter, METH_NOARGS, kIntoInterpreterDoc),
    VESK_METHOD("into_raw", compiler_into_raw, METH_NOARGS, kIntoRawDoc),
    {nullptr, nullptr, 0, nullptr},
};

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

// Type names carry no module, so each class's __module__ reads "builtins".
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // every slot not named stays null
PyTypeObject make_box_type(const char* name, Py_ssize_t size, destructor dealloc, const char* doc,
                           PyMethodDef* methods, newfunc new_fn) {
    // Types whose objects own C++ state: without Py_TPFLAGS_BASETYPE they cannot be subclassed,
    // and a null new_fn, as for Arg, keeps Python code from creating instances.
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

PyTypeObject make_base_type(const char* name, const char* doc, PyMethodDef* methods) {
    // The base classes hold only the object header and allow subclassing. Because all three share
    // that layout, one class may inherit several of them, and PyType_GenericNew and base_init
    // ignore any arguments.
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = name;
    t.tp_basicsize = sizeof(PyObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc = doc;
    t.tp_methods = methods;
    t.tp_init = base_init;
    t.tp_new = PyType_GenericNew;
    return t;
}
#pragma GCC diagnostic pop

PyTypeObject InterpreterType = make_box_type("Interpreter", sizeof(Box<InterpreterState>), box_dealloc<InterpreterState>,
                                             kInterpreterDoc, interpreter_methods, interpreter_new);
PyTypeObject CompilerType = make_box_type("Compiler", sizeof(Box<CompilerState>), box_dealloc<CompilerState>,
                                          kCompilerDoc, compiler_methods, compiler_new);
PyTypeObject ArgType = make_box_type("Arg", sizeof(Box<ArgState>), box_dealloc<ArgState>, kArgDoc, arg_methods, nullptr);
PyTypeObject CallableType = make_base_type("Callable", kCallableDoc, callable_methods);
PyTypeObject CallableGeneratorType = make_base_type("CallableGenerator", kGeneratorDoc, generator_methods);
PyTypeObject PropType = make_base_type("Prop", kPropDoc, prop_methods);

// An m_size of -1 declares that the module keeps its state in globals, matching the static types
// and the refusal of a second interpreter below.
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
    // Each type is readied once. PyModule_AddObjectRef adds a reference of its own, and __all__
    // lists the six class names; on any failure null is returned with the error set, and the
    // PyRefs drop the partial module.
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
    if (PyModule_AddObjectRef(module.borrow(), "__all__", all.borrow()) < 0) return nullptr;
    return module.release();
}

}  // namespace

// The module's only exported symbol. The module is made once per process; importing it again
// returns the same object, and a second (sub-)interpreter is refused: the classes are static.
PyMODINIT_FUNC PyInit_raviru() {
    // Both statics outlive each import: `module` keeps its own reference, and `home` records the
    // interpreter that created it.
    static PyObject* module = nullptr;
    static PyInterpreterState* home = nullptr;
    try {
        if (module) {
            // For example, importing again after removal from sys.modules returns the same module
            // object in the first interpreter, while a sub-interpreter gets an ImportError.
            if (PyInterpreterState_Get() != home) {
                PyErr_SetString(PyExc_ImportError, "raviru can only be loaded in one interpreter per process");
                return nullptr;
            }
            return Py_NewRef(module);
        }
        module = create_module();
        if (!module) return nullptr;
        home = PyInterpreterState_Get();
        return Py_NewRef(module);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_ImportError, "raviru failed to initialise");
        return nullptr;
    }
}
