// The extension module raviru: the Vesk language for Python hosts.
//
// Thin Python objects point at C++ state; every PyObject* the module keeps lives in a PyRef;
// every C entry point converts C++ failures (out of memory, above all) into Python exceptions.
// The core never sees Python: it reaches host objects through the adapters PyCallableGenerator,
// PyCallable and PyProp, which call Python methods by interned name.
//
// This header holds what the module's files share: owned references, the error plumbing, use
// states, the GIL helpers, and the boxes that Python objects keep their C++ state in.
//   errors.cpp            references and errors
//   convert.cpp           value conversion and the adapters
//   interpreter_type.cpp  Interpreter: construction, run, stop, reset, registration
//   limits_state.cpp      Interpreter: limits and saved state
//   inspection.cpp        Interpreter: strands and the trace hook
//   interpreter_type.h    what those three share
//   compiler_type.cpp     Compiler
//   host_types.cpp        Arg and the host base classes Callable, CallableGenerator, Prop
//   docstrings.h          every docstring
//   module.cpp            module init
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

#include "common/host_objects.h"
#include "vesk/error.h"
#include "vesk/host.h"
#include "vesk/value.h"

namespace raviru {

using vesk::Error;
using vesk::Result;
using vesk::Status;
using vesk::Value;

// ---- the GIL -----------------------------------------------------------------------------

// The thread state a compilation on this thread saved when it released the GIL, until it takes
// the GIL back; null whenever this thread holds the GIL, and once the thread is being ended.
// Trivially destructible, like every thread-local of the module: nothing runs at thread exit.
extern thread_local PyThreadState* compile_released_gil;
// Set while a compilation on this thread holds the GIL it took back for a host call: it keeps
// it until its next check for signals (every few thousand tokens, and every thousand
// statements) rather than handing it back after every call. A compile that checks the syntax
// of every native call would otherwise pay a GIL round trip per call, which costs about as much
// as the call itself; other threads still get their turn at those checks, and inside the host
// calls, whose Python code hands the GIL over when asked as any Python code does.
extern thread_local bool compile_keeps_gil;
// At a compilation's check: hands a kept GIL back.
void compile_lets_gil_go();

// Whether this thread holds the GIL: whether a thread state is attached to it. (Not
// PyGILState_Check(), which answers 1 regardless once a sub-interpreter exists.)
//
// Binding code runs with the GIL, or without it inside a compile, with one exception: when
// Python finalises, a daemon thread that tries to take the GIL back (a host method's Python code
// asking for its turn, a compile's host call or its end) is ended on the spot with
// pthread_exit, a forced unwind that runs every destructor between there and the thread's start
// without the GIL, while the main thread tears the interpreter down. Nothing may touch a Python
// object then: what the unwind drops is leaked, which costs nothing at process exit. Every
// catch-all on that road rethrows the unwind (see handling_foreign_unwind), and no frame on it
// is noexcept.
inline bool holds_gil() { return PyThreadState_GetUnchecked() != nullptr; }

// Inside a catch (...) handler: whether what is being handled is no C++ exception at all, as
// such a forced unwind is not. The runtime hands out no exception_ptr for it; catching
// abi::__forced_unwind& instead would bind a reference to no object.
inline bool handling_foreign_unwind() noexcept { return !std::current_exception(); }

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
        if (holds_gil()) {
            Py_DECREF(p);
        } else if (compile_released_gil) {
            std::lock_guard lock(release_mutex);
            release_queue.push_back(p);
        }
        // Else the thread is being ended without the GIL (see holds_gil): leaked.
    }

private:
    explicit PyRef(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

// An owned reference for temporaries made while the GIL is held (inside adapters, after
// GilAttach): released directly, never queued. Only the unwind of a thread that Python ends
// leaves this scope without the GIL (see holds_gil), and then the reference is leaked.
class GilRef {
public:
    explicit GilRef(PyObject* p) : p_(p) {}
    GilRef(const GilRef&) = delete;
    GilRef& operator=(const GilRef&) = delete;
    ~GilRef() {
        if (p_ && holds_gil()) Py_DECREF(p_);
    }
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
// (errors.cpp). Holds a reference only while the GIL is held.
class StashedException {
public:
    explicit operator bool() const { return p_ != nullptr; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    void reset() { Py_CLEAR(p_); }
    void keep(PyRef exc) {
        reset();
        p_ = exc.release();
    }

private:
    PyObject* p_ = nullptr;
};
extern thread_local StashedException interrupt;
// Binding methods running on this thread, counting those that host code called from inside
// another (a check_syntax that reads an Arg).
extern thread_local int binding_depth;
// Every VeskError the module raises comes from a core Error, so that each has a kind and the
// same attributes.
std::nullptr_t raise_core_error(const Error& e);
// A new VeskError for a core error: its text, the attributes kind, line, column, end_line,
// end_column, address and frames, a note with its position, and the host exception that caused
// it as __cause__ with a note naming the method that raised. Null with an exception set.
PyObject* new_vesk_error(const Error& e);
// An int for a known position, None for an unknown one (0 in the core).
PyObject* position(std::uint32_t n);
// Group calls as a tuple of (group, line, column), innermost first.
PyObject* frames_tuple(const std::vector<vesk::Frame>& frames);
std::string type_name_of(PyObject* obj);
// The Python exception being raised, as a Foreign error that keeps the exception for __cause__.
// `origin` names the host method that raised it, as in "'get' of property 'speed'".
Error foreign_error(const std::string& origin = {});
// Shows the garbage collector the host exceptions that `errors` alone keep as their causes: an
// exception's traceback can lead back to whatever keeps the errors. A cause that another error
// shares is not shown, as the collector must never count one reference twice.
int visit_error_causes(const std::vector<Error>& errors, visitproc visit, void* arg);
Error foreign_type_error(const char* message, const std::string& origin = {});
Status check_signals(void*);
Status check_signals_in_compile(void*);
// utf8_of for text the core reads (source, IR, names): a lone surrogate is an Encoding error,
// placed in the text when `place` is set.
std::optional<std::string> text_of(PyObject* str, bool place = false);
// The same text in place: the UTF-8 that `str` keeps of itself, valid while `str` lives. A long
// source is read where it is, not copied first.
std::optional<std::string_view> text_view_of(PyObject* str, bool place = false);
// Compiler.read_source (outline.cpp).
PyObject* compiler_read_source(PyObject* cls, PyObject* args, PyObject* kwds);

// Every C entry point runs its body through this: C++ failures become Python exceptions and
// nothing unwinds into CPython, except the forced unwind of a thread that Python is ending (see
// holds_gil), which must reach the thread's start: swallowing it aborts the process.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
    drain_release_queue();
    // An interrupt belongs to the outermost method: one nested inside it leaves it alone.
    if (binding_depth == 0) interrupt.reset();
    // The C++ runtime's per-thread exception storage is set up here, while memory is there,
    // rather than by the first exception thrown on the thread, which may be a failed allocation.
    (void)std::uncaught_exceptions();
    struct Depth {
        Depth() { ++binding_depth; }
        ~Depth() { --binding_depth; }
    } depth;
    try {
        return body();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        if (handling_foreign_unwind()) throw;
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
    // Without the GIL only in the unwind of a thread that Python ends: the object stays in use.
    ~Use() {
        if (!s_ || !holds_gil()) return;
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

// Holds the GIL for one host call: inside run/stop/reset the thread has it already; during
// compile (which released it) it is taken back for the call, with the thread state the compile
// saved, and kept by the compile until its next check (see compile_keeps_gil).
class GilAttach {
public:
    // The saved state is forgotten before the GIL is asked for: should Python end the thread
    // there instead, nothing on the way out takes it for a compile's (see holds_gil).
    GilAttach() : saved_(compile_released_gil) {
        if (saved_) PyEval_RestoreThread(std::exchange(compile_released_gil, nullptr));
    }
    // Left without the GIL when Python ended the thread inside the call: nothing to keep.
    ~GilAttach() {
        if (saved_ && holds_gil()) compile_keeps_gil = true;
    }
    GilAttach(const GilAttach&) = delete;
    GilAttach& operator=(const GilAttach&) = delete;

private:
    PyThreadState* saved_;
};

// Releases the GIL for a compilation on this thread and takes it back. The core returns errors
// rather than throwing, but a bug may throw, and is reported once the GIL is back.
class GilRelease {
public:
    GilRelease() : outer_(compile_released_gil), outer_keeps_(std::exchange(compile_keeps_gil, false)) {
        compile_released_gil = PyEval_SaveThread();
    }
    // No saved state left means the compilation ends holding the GIL it kept, or that Python
    // ended the thread inside a host call of the compilation: its unwind passes without the GIL.
    // Taking the GIL back can itself end the thread when Python is finalising, so the forced
    // unwind must be free to leave: noexcept(false).
    ~GilRelease() noexcept(false) {
        compile_keeps_gil = outer_keeps_;
        if (PyThreadState* saved = std::exchange(compile_released_gil, outer_)) PyEval_RestoreThread(saved);
    }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* outer_;
    bool outer_keeps_;
};

// The Python object behind one of the binding's adapters, for the garbage collector.
class PyHolder {
public:
    explicit PyHolder(PyRef obj) : obj_(std::move(obj)) {}
    PyObject* object() const { return obj_.borrow(); }

protected:
    ~PyHolder() = default;
    PyRef obj_;
};

// Shows the garbage collector every Python object a core object holds through the adapters.
class GcVisitor final : public vesk::HostObjectVisitor {
public:
    GcVisitor(visitproc visit, void* arg) : visit_(visit), arg_(arg) {}
    int operator()(const vesk::CallableGenerator& g) override { return held(g); }
    int operator()(const vesk::Prop& p) override { return held(p); }
    int operator()(const vesk::Callable& c) override { return held(c); }

private:
    template <class T>
    int held(const T& o) {
        const auto* h = dynamic_cast<const PyHolder*>(&o);
        PyObject* obj = h ? h->object() : nullptr;
        return obj ? visit_(obj, arg_) : 0;
    }
    visitproc visit_;
    void* arg_;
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
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    delete std::exchange(reinterpret_cast<Box<State>*>(self)->state, nullptr);
    Py_TYPE(self)->tp_free(self);
}

// The box of `self` may still be empty: the collector can see an object before its state is in.
template <class State>
State* state_if_any(PyObject* self) {
    return reinterpret_cast<Box<State>*>(self)->state;
}

template <class State>
State& state_of(PyObject* self) {
    return *reinterpret_cast<Box<State>*>(self)->state;
}

struct ArgData {
    vesk::Arg arg;
    UseState use;
};

// An Arg object holds its state inline rather than on the heap: a compile makes one for every
// argument of every native call it checks, and frees it as soon as `check_syntax` returns.
struct ArgBox {
    Box<ArgData> box;  // box.state points at `data` once it is constructed
    ArgData data;
};
void arg_dealloc(PyObject* self);

PyObject* new_arg_object(vesk::Arg arg);
// The list of Arg objects a check receives, taking the arguments over; null on failure.
PyObject* arg_list(std::vector<vesk::Arg>& args);
// After a check: keeps the Args that only `list` holds for the next new_arg_object calls.
void keep_spare_args(PyObject* list);
// Frees the kept Args; called when a compile ends, so that none outlives it.
void release_spare_args();

// ---- types -------------------------------------------------------------------------------

#define VESK_METHOD(name, fn, flags, doc) {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), flags, doc}
constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;
constexpr int kStatic = METH_STATIC | METH_VARARGS | METH_KEYWORDS;

// Type names carry no module, so each class's __module__ reads "builtins". A box type holds a
// `Box` of its state; the host base classes (host_types.cpp) hold none.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // every slot not named stays null
// Every type takes part in cyclic garbage collection (`traverse` shows the Python objects its
// core object holds, `clear` lets them go) and can be weakly referenced.
constexpr unsigned long kGcFlags = Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_MANAGED_WEAKREF;
inline PyTypeObject make_box_type(const char* name, Py_ssize_t size, destructor dealloc, const char* doc,
                                  PyMethodDef* methods, newfunc new_fn, traverseproc traverse, inquiry clear) {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = name;
    t.tp_basicsize = size;
    t.tp_dealloc = dealloc;
    t.tp_flags = Py_TPFLAGS_DEFAULT | kGcFlags;
    t.tp_traverse = traverse;
    t.tp_clear = clear;
    t.tp_doc = doc;
    t.tp_methods = methods;
    t.tp_new = new_fn;
    return t;
}
#pragma GCC diagnostic pop

}  // namespace raviru
