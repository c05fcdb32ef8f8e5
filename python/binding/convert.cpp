// Adapters and value conversion: Python objects to core values and back, and the adapters
// PyCallableGenerator, PyCallable and PyProp through which the core reaches host objects.
#include "binding.h"
#include "tape.h"

#include <cstdint>
#include <new>
#include <iterator>
#include <string>

#include "common/polled_callable.h"
#include "common/spare_blocks.h"
#include "interpreter/context.h"
#include "vesk/compiler.h"
#include "vesk/interpreter.h"

namespace raviru {

// ---- conversions -------------------------------------------------------------------------

namespace {

// numpy's boolean scalars, recognised by their type's module and name without importing numpy.
bool is_numpy_bool(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    PyRef module = PyRef::consuming(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    if (!module || !PyUnicode_Check(module.borrow())) {
        PyErr_Clear();
        return false;
    }
    if (PyUnicode_CompareWithASCIIString(module.borrow(), "numpy") != 0) return false;
    const std::string name = type_name_of(obj);
    return name == "bool_" || name == "bool";
}

}  // namespace

// A bool (or numpy bool) result; nullopt when `obj` is neither.
std::optional<bool> as_bool(PyObject* obj) {
    if (PyBool_Check(obj)) return obj == Py_True;
    if (is_numpy_bool(obj)) {
        const int truth = PyObject_IsTrue(obj);
        if (truth >= 0) return truth == 1;
        PyErr_Clear();
    }
    return std::nullopt;
}

Result<Value> to_value(PyObject* obj) {
    if (auto b = as_bool(obj)) return Value(*b);
    const double d = PyFloat_AsDouble(obj);
    if (!(d == -1.0 && PyErr_Occurred())) return Value(d);
    PyErr_Clear();
    if (obj == Py_None) return Value::nil();
    if (PyUnicode_Check(obj)) {
        Py_ssize_t size = 0;
        if (const char* text = PyUnicode_AsUTF8AndSize(obj, &size))
            return Value(std::string(text, static_cast<std::size_t>(size)));
        PyErr_Clear();
    }
    return vesk::fail(foreign_type_error("Only primitive types allowed"));
}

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
    Py_RETURN_NONE;
}

std::optional<std::string> utf8_of(PyObject* str) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(str, &size);
    if (!text) return std::nullopt;
    return std::string(text, static_cast<std::size_t>(size));
}

// ---- adapters ----------------------------------------------------------------------------

namespace {

// What a check handed back unshared, kept for the next checks of the same compile: a compile
// makes a list and one Arg per argument for every native call it checks, and most hosts only
// look at them, so taking the objects over saves making and freeing them each time. A list whose
// every item is such an Arg is kept whole, one per length; other unshared Args are kept alone.
// Guarded by the GIL; emptied when the compile ends.
struct SpareArgs {
    PyObject* lists[5] = {};  // by length
    PyObject* args[8];
    int arg_count = 0;
};
SpareArgs spares;

// True when nothing but `list` can reach `item`: the list's is its only reference and no weak
// reference points at it, so reusing it later is invisible to the host.
bool only_in_list(PyObject* item) {
    if (Py_TYPE(item) != &ArgType || Py_REFCNT(item) != 1) return false;
    const Py_ssize_t weak = ArgType.tp_weaklistoffset;
    return weak == 0 || *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(item) + weak) == nullptr;
}

// Gives the Arg object `obj`, which nothing else can reach, a new argument.
PyObject* reused_arg(PyObject* obj, vesk::Arg&& arg) {
    ArgData& st = reinterpret_cast<ArgBox*>(obj)->data;
    st.arg = std::move(arg);  // moves a string: cannot fail
    st.use = {};
    return obj;
}

}  // namespace

void keep_spare_args(PyObject* list) {
    if (Py_REFCNT(list) != 1 || !PyList_CheckExact(list)) return;  // the host kept the list, and so its Args
    const Py_ssize_t n = PyList_GET_SIZE(list);
    bool whole = n < static_cast<Py_ssize_t>(std::size(spares.lists)) && !spares.lists[n];
    for (Py_ssize_t i = 0; i < n; ++i) whole = whole && only_in_list(PyList_GET_ITEM(list, i));
    if (whole) {
        spares.lists[n] = Py_NewRef(list);
        return;
    }
    for (Py_ssize_t i = 0; i < n && spares.arg_count < static_cast<int>(std::size(spares.args)); ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        if (only_in_list(item)) spares.args[spares.arg_count++] = Py_NewRef(item);
    }
}

void release_spare_args() {
    for (PyObject*& list : spares.lists) Py_CLEAR(list);
    while (spares.arg_count > 0) Py_DECREF(spares.args[--spares.arg_count]);
}

PyObject* arg_list(std::vector<vesk::Arg>& args) {
    const auto n = static_cast<Py_ssize_t>(args.size());
    if (n < static_cast<Py_ssize_t>(std::size(spares.lists)) && spares.lists[n]) {
        PyObject* list = std::exchange(spares.lists[n], nullptr);
        for (Py_ssize_t i = 0; i < n; ++i) reused_arg(PyList_GET_ITEM(list, i), std::move(args[static_cast<std::size_t>(i)]));
        return list;
    }
    GilRef list(PyList_New(n));
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = new_arg_object(std::move(args[static_cast<std::size_t>(i)]));
        if (!item) return nullptr;  // never a shorter list than the call's
        PyList_SET_ITEM(list.borrow(), i, item);
    }
    return list.keep().release();
}

PyObject* new_arg_object(vesk::Arg arg) {
    if (spares.arg_count > 0) return reused_arg(spares.args[--spares.arg_count], std::move(arg));
    PyObject* obj = ArgType.tp_alloc(&ArgType, 0);
    if (!obj) return nullptr;
    auto* box = reinterpret_cast<ArgBox*>(obj);
    box->box.state = new (&box->data) ArgData{std::move(arg), {}};  // moves a string: cannot fail
    return obj;
}

void arg_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    if (ArgData* state = std::exchange(reinterpret_cast<ArgBox*>(self)->box.state, nullptr)) state->~ArgData();
    Py_TYPE(self)->tp_free(self);
}

namespace {

// The body of an adapter method, run with the GIL held: a failed allocation in it becomes the
// core's OutOfMemory error rather than an exception through the core. Not noexcept: the host's
// Python code may be where Python ends a daemon thread at exit (see holds_gil).
template <class F>
auto adapted(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        PyErr_Clear();
        return vesk::fail(Error::out_of_memory());
    }
}

// Where the `call` method of a class was last found, for a few classes at once, so that a poll
// skips the attribute lookup (which costs about as much as the rest of a poll). An entry holds
// while its class keeps the version tag it had then: any change to the class or its bases takes
// the tag away, and no tag is given twice, so the function the entry borrows from the class's
// dictionary is alive whenever the entry matches. Guarded by the GIL, like the classes.
struct CallMethodCache {
    struct Entry {
        PyTypeObject* type = nullptr;
        unsigned int version = 0;
        PyObject* function = nullptr;
    };
    Entry entries[64];
    // A copy of the entry that the last poll used, looked at first: the strands of a parallel
    // block mostly run actions of one class, and this spares them finding the class's entry.
    Entry last;

    Entry& entry_of(PyTypeObject* type) {
        return entries[(reinterpret_cast<std::uintptr_t>(type) >> 6) % std::size(entries)];
    }

    // Whether `e` (the entry of `type`, or `last`) still holds. An entry is only ever made with
    // a version tag and a function, so a class that has lost its tag (zero) never matches.
    static bool holds(const Entry& e, PyTypeObject* type) {
        return e.type == type && e.version == type->tp_version_tag;
    }

    // The function cached for `type`, or null when its entry does not hold.
    PyObject* cached(PyTypeObject* type) {
        if (holds(last, type)) [[likely]] {
            if (!last.function) __builtin_unreachable();  // entries are made with a function only
            return last.function;
        }
        return cached_in_table(type);
    }

    [[gnu::noinline]] PyObject* cached_in_table(PyTypeObject* type) {
        const Entry& e = entry_of(type);
        if (!holds(e, type)) return nullptr;
        last = e;
        return e.function;
    }

    // The plain Python function `call` of `type`, or null when a poll must look it up as usual
    // (a class with its own attribute access, a `call` that is not a function, no version tag).
    PyObject* method_of(PyTypeObject* type) {
        if (PyObject* function = cached(type)) [[likely]]
            return function;
        return look_up(type);
    }

    [[gnu::noinline]] PyObject* look_up(PyTypeObject* type) {
        if (type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
        PyObject* function = _PyType_Lookup(type, names.call);  // borrowed; gives the class a tag
        if (!function || !PyFunction_Check(function) || type->tp_version_tag == 0) return nullptr;
        entry_of(type) = Entry{type, type->tp_version_tag, function};
        return function;
    }
};
CallMethodCache call_methods;

// True when `obj` can only get its `call` from its class: it has no attributes of its own (its
// class has __slots__ and no __dict__) and its class the ordinary attribute access. Only then
// may its polls call the class's function directly, and with the same outcome as the lookup.
bool calls_class_method(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    return type->tp_dictoffset == 0 && !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) &&
           call_methods.method_of(type) != nullptr;
}

// A running call of a Python action. `ByClass`: its object's `call` can only come from its
// class, so a poll calls the class's function (found through the cache above) instead of looking
// it up, and looks it up as usual whenever the cache has no plain function for the class (for
// instance after `call` was replaced on the class by something else). Other objects are polled
// through the ordinary lookup, which also sees a `call` set on the object itself.
// The pass polls it through poll() (src/common/polled_callable.h), which keeps to the call and
// the usual answers; what else `call` returned, or its exception, is settled apart. call()
// gives the same answers.
template <bool ByClass>
class PyCallable final : public vesk::PolledCallable, public PyHolder {
public:
    // `action`: the name its generator is registered under, a str shared by its calls.
    PyCallable(PyRef obj, PyRef action) : PyHolder(std::move(obj)), action_(std::move(action)) {}

    // Made and freed once per call of an action: kept for the next (common/spare_blocks.h). The
    // class is final: every block is of its size.
    static void* operator new(std::size_t) { return spare_blocks().allocate(); }
    static void operator delete(void* p, std::size_t) noexcept { spare_blocks().release(p); }

    // Polls run inside run() or stop(), which hold the GIL, and never inside a compile, the only
    // place the binding lets the GIL go: unlike the other adapters this one needs no GilAttach.
    Answer poll() override {
        if constexpr (ByClass) {
            PyObject* self = obj_.borrow();
            // The entry of the last poll's class, which is this one's for most polls.
            const CallMethodCache::Entry& last = call_methods.last;
            if (CallMethodCache::holds(last, Py_TYPE(self))) [[likely]] {
                // A Python function has a vectorcall entry: read from the function (without the
                // exported accessor's call) and called directly, as Python's own loop calls it;
                // nothing but the answer is needed after the call.
                PyObject* const function = last.function;
                const vectorcallfunc entry = reinterpret_cast<PyFunctionObject*>(function)->vectorcall;
                if (entry) [[likely]] return answer(call_through(entry, function, self));
            }
        }
        return poll_other();
    }

    // A pass polls runs of these in a loop of its own (below), for ByClass only: the others look
    // `call` up at each poll anyway.
    BranchLoop branch_loop() const override {
        if constexpr (ByClass) return &poll_branches;
        return nullptr;
    }

    // The pass's polls of a run of branches waiting on these, as poll() makes them but without
    // a virtual call each, and with the cache's entry of the last class, and its function's
    // vectorcall entry, held in registers rather than read again at each poll. A copy that no
    // longer holds does no harm: the class of each object is checked against it, with its
    // version tag, before every call, and the poll goes the usual way (which may update the
    // cache, read again after it) when it fails. The entry is read as a call through the
    // function would read it; one changed in the meantime calls the same code.
    static BranchRun poll_branches(const Branch* at, const Branch* stop, vesk::ExecutionContext*& current) {
        try {
            CallMethodCache::Entry last{};
            vectorcallfunc entry = nullptr;
            // A function without an entry leaves the copy empty, which holds for no class.
            const auto refresh = [&] {
                last = call_methods.last;
                entry = last.function ? reinterpret_cast<PyFunctionObject*>(last.function)->vectorcall : nullptr;
                if (!entry) last = {};
            };
            refresh();
            for (; at != stop; ++at) {
                vesk::ExecutionContext& ctx = **at;
                if (ctx.call.state != vesk::CallState::Looped) break;
                vesk::prefetch_next_polls(at);
                auto& polled = static_cast<PyCallable&>(*ctx.call.callable);
                PyObject* self = polled.obj_.borrow();
                Answer answer;
                if (CallMethodCache::holds(last, Py_TYPE(self))) [[likely]] {
                    PyObject* const r = call_through(entry, last.function, self);
                    if (r == Py_False) [[likely]] continue;
                    answer = PyCallable::answer(r);
                } else {
                    answer = polled.poll_other();
                    refresh();
                }
                if (answer != kRunning) return {answer, at};
            }
        } catch (...) {
            current = at->get();
            throw;
        }
        return {kRunning, at};
    }

    // What a poll returned when it was neither a bool nor None, or that it raised.
    Poll settle(Answer unsettled, std::optional<Error>& error) override {
        Result<bool> done = adapted([&]() -> Result<bool> {
            GilRef r(unsettled == kRaised ? nullptr : reinterpret_cast<PyObject*>(unsettled));
            if (!r) return vesk::fail(foreign_error(origin("call")));
            if (auto b = as_bool(r.borrow())) return *b;
            return vesk::fail(foreign_type_error("'call' must return a bool or None", origin("call")));
        });
        if (done) return *done ? Poll::Finished : Poll::Running;
        error.emplace(std::move(done.error()));
        return Poll::Failed;
    }

    Status terminate() override {
        GilAttach gil;
        return adapted([&]() -> Status {
            GilRef r(PyObject_CallMethodNoArgs(obj_.borrow(), names.terminate));
            if (!r) return vesk::fail(foreign_error(origin("terminate")));
            return {};
        });
    }

    // The optional hook `save`: a callable without one saves None.
    Result<Value> save() override {
        GilAttach gil;
        return adapted([&]() -> Result<Value> {
            PyObject* method = nullptr;
            if (PyObject_GetOptionalAttr(obj_.borrow(), names.save, &method) < 0)
                return vesk::fail(foreign_error(origin("save")));
            if (!method) return Value();
            GilRef bound(method);
            GilRef r(PyObject_CallNoArgs(method));
            if (!r) return vesk::fail(foreign_error(origin("save")));
            // Text that has no UTF-8 form is reported as such, not as a type that is not allowed.
            if (PyUnicode_Check(r.borrow())) {
                auto text = utf8_of(r.borrow());
                if (!text) return vesk::fail(foreign_error(origin("save")));
                return Value(std::move(*text));
            }
            if (r.borrow() == Py_None || PyBool_Check(r.borrow()) || PyLong_Check(r.borrow()) ||
                PyFloat_Check(r.borrow()))
                return to_value(r.borrow());
            return vesk::fail(
                foreign_type_error("'save' must return None, a bool, a number or a string", origin("save")));
        });
    }

private:
    // `function(self)` through the function's vectorcall `entry`. The free slot before the
    // argument lets the call reuse the array.
    [[gnu::always_inline]] static PyObject* call_through(vectorcallfunc entry, PyObject* function, PyObject* self) {
        PyObject* argv[2] = {nullptr, self};
        return entry(function, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }

    // Per thread, as a thread may free adapters without the GIL (while a compile has let it go).
    static auto& spare_blocks() {
        thread_local vesk::SpareBlocks<sizeof(PyCallable), 1024> blocks;
        return blocks;
    }

    // The unsettled answer of a poll that raised: no object's address.
    static constexpr Answer kRaised = 2;

    // A poll's answer from what `call` returned (a new reference), null when it raised.
    static Answer answer(PyObject* r) {
        // The usual answers are immortal objects, which need no release: the fast path keeps
        // to a few compares, and everything else (errors, other types) is settled apart: what
        // was returned, by its address.
        if (r == Py_False) return kRunning;
        if (r == Py_True || r == Py_None) return kFinished;
        return r ? reinterpret_cast<Answer>(r) : kRaised;
    }

    // The poll when the class's function is not the last poll's: found in the cache, or looked
    // up (and cached when it can be); or when `call` may come from the object itself. Out of
    // line, so that the usual poll above keeps nothing across its call.
    [[gnu::noinline]] Answer poll_other() {
        PyObject* self = obj_.borrow();
        if constexpr (ByClass) {
            if (PyObject* function = call_methods.method_of(Py_TYPE(self)))
                return answer(PyObject_CallOneArg(function, self));
        }
        return answer(PyObject_CallMethodNoArgs(self, names.call));
    }

    // Called with the host's exception pending: the name's UTF-8 form was made with the str, so
    // reading it here cannot fail and disturb that exception.
    std::string origin(const char* method) const {
        return "'" + std::string(method) + "' of action '" + PyUnicode_AsUTF8(action_.borrow()) + "'";
    }

    PyRef action_;
};

class PyCallableGenerator final : public vesk::CallableGenerator, public PyHolder {
public:
    using Base = vesk::CallableGenerator;
    PyCallableGenerator(std::string name, PyRef obj) : PyHolder(std::move(obj)), name_(std::move(name)) {}

    Result<std::unique_ptr<vesk::Callable>> generate(std::vector<Value> args) override {
        GilAttach gil;
        return adapted([&]() -> Result<std::unique_ptr<vesk::Callable>> {
            GilRef list(list_of(args));
            if (!list) return vesk::fail(foreign_error());
            GilRef r(PyObject_CallMethodOneArg(obj_.borrow(), names.generate, list.borrow()));
            if (!r) return vesk::fail(foreign_error(origin("generate")));
            return adapt(r);
        });
    }

    // The optional hook `resume(args, saved)`; a generator without one generates afresh.
    Result<std::unique_ptr<vesk::Callable>> resume(std::vector<Value> args, Value saved) override {
        GilAttach gil;
        return adapted([&]() -> Result<std::unique_ptr<vesk::Callable>> {
            PyObject* method = nullptr;
            if (PyObject_GetOptionalAttr(obj_.borrow(), names.resume, &method) < 0)
                return vesk::fail(foreign_error(origin("resume")));
            if (!method) return generate(std::move(args));
            GilRef bound(method);
            GilRef list(list_of(args));
            if (!list) return vesk::fail(foreign_error());
            GilRef progress(to_python(saved));
            if (!progress) return vesk::fail(foreign_error());
            GilRef r(PyObject_CallFunctionObjArgs(method, list.borrow(), progress.borrow(), nullptr));
            if (!r) return vesk::fail(foreign_error(origin("resume")));
            return adapt(r);
        });
    }

    Status check_syntax(std::vector<vesk::Arg> args) const override {
        GilAttach gil;
        return adapted([&]() -> Status {
            GilRef list(arg_list(args));
            if (!list) return vesk::fail(foreign_error());
            GilRef r(PyObject_CallMethodOneArg(obj_.borrow(), names.check_syntax, list.borrow()));
            if (!r) return vesk::fail(foreign_error(origin("check_syntax")));
            keep_spare_args(list.borrow());
            return {};
        });
    }

private:
    std::string origin(const char* method) const { return "'" + std::string(method) + "' of action '" + name_ + "'"; }

    // A call's values as the Python list that generate and resume receive; null on failure.
    static PyObject* list_of(const std::vector<Value>& args) {
        GilRef list(PyList_New(0));
        if (!list) return nullptr;
        for (const Value& v : args) {
            GilRef item(to_python(v));
            if (!item || PyList_Append(list.borrow(), item.borrow()) < 0) return nullptr;
        }
        return list.keep().release();
    }

    // What generate or resume returned, as the running call it must be.
    Result<std::unique_ptr<vesk::Callable>> adapt(GilRef& r) {
        if (PyObject_TypeCheck(r.borrow(), &CallableType)) {
            if (!action_) {
                action_ = PyRef::consuming(PyUnicode_FromStringAndSize(name_.data(), static_cast<Py_ssize_t>(name_.size())));
                if (!action_ || !PyUnicode_AsUTF8(action_.borrow())) {  // its UTF-8 form, kept for messages
                    action_.reset();
                    return vesk::fail(foreign_error());
                }
            }
            PyRef action = PyRef::owning(action_.borrow());
            if (calls_class_method(r.borrow())) return std::make_unique<PyCallable<true>>(r.keep(), std::move(action));
            return std::make_unique<PyCallable<false>>(r.keep(), std::move(action));
        }
        GilRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(r.borrow())), "__name__"));
        const char* text = name ? PyUnicode_AsUTF8(name.borrow()) : nullptr;
        if (!text) return vesk::fail(foreign_error());
        return vesk::fail(Error::invalid_callable(text));
    }

    std::string name_;
    PyRef action_;  // name_ as a str, made at the first call and shared by the calls
};

class PyProp final : public vesk::Prop, public PyHolder {
public:
    using Base = vesk::Prop;
    PyProp(std::string name, PyRef obj) : PyHolder(std::move(obj)), name_(std::move(name)) {}

    Result<Value> get() const override {
        GilAttach gil;
        return adapted([&]() -> Result<Value> {
            GilRef r(PyObject_CallMethodNoArgs(obj_.borrow(), names.get));
            if (!r) return vesk::fail(foreign_error(origin("get")));
            return to_value(r.borrow());
        });
    }

    Status set(Value value) override {
        GilAttach gil;
        return adapted([&]() -> Status {
            GilRef arg(to_python(value));
            if (!arg) return vesk::fail(foreign_error());
            GilRef r(PyObject_CallMethodOneArg(obj_.borrow(), names.set, arg.borrow()));
            if (!r) return vesk::fail(foreign_error(origin("set")));
            return {};
        });
    }

    Result<bool> settable() const override {
        GilAttach gil;
        return adapted([&]() -> Result<bool> {
            GilRef r(PyObject_CallMethodNoArgs(obj_.borrow(), names.is_settable));
            if (!r) return vesk::fail(foreign_error(origin("is_settable")));
            if (auto b = as_bool(r.borrow())) return *b;
            return vesk::fail(foreign_type_error("'is_settable' must return a bool", origin("is_settable")));
        });
    }

private:
    std::string origin(const char* method) const { return "'" + std::string(method) + "' of property '" + name_ + "'"; }

    std::string name_;
};

}  // namespace

// ---- registration ------------------------------------------------------------------------

// Reads (name, value) and wraps `value` in `Adapter` if it is an instance of `type`.
template <class Adapter>
std::optional<std::pair<std::string, std::unique_ptr<typename Adapter::Base>>> registration(
    PyObject* args, PyObject* kwds, const char* format, PyTypeObject* type, const char* not_instance) {
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, format, VESK_KW("name", "value"), &PyUnicode_Type, &name, &value))
        return std::nullopt;
    // A value of the wrong type, as a script's operand of the wrong type is a Type error.
    if (!PyObject_TypeCheck(value, type)) {
        raise_core_error(Error::type(not_instance));
        return std::nullopt;
    }
    auto text = text_of(name);
    if (!text) return std::nullopt;
    std::string key = std::move(*text);
    // A replay's stand-ins answer in C++: the core gets them without a Python adapter.
    std::unique_ptr<typename Adapter::Base> adapter;
    if constexpr (std::is_same_v<typename Adapter::Base, vesk::Prop>) adapter = feed_prop(value, key);
    else adapter = feed_generator(value, key);
    if (!adapter) adapter = std::make_unique<Adapter>(key, PyRef::owning(value));
    return std::pair{std::move(key), std::move(adapter)};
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

template PyObject* register_callable_on(vesk::Interpreter&, PyObject*, PyObject*);
template PyObject* register_callable_on(vesk::VeskCompiler&, PyObject*, PyObject*);
template PyObject* register_property_on(vesk::Interpreter&, PyObject*, PyObject*);
template PyObject* register_property_on(vesk::VeskCompiler&, PyObject*, PyObject*);

}  // namespace raviru
