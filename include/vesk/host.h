// What the host supplies: native actions (a generator per name, a callable per running call)
// and properties. The core never performs an action itself; everything outside a script's own
// variables goes through these interfaces. Every operation returns its result or an Error and
// should not throw: one that throws all the same gets a Foreign error naming the object and the
// method ("'call' of action 'fly' threw std::runtime_error: ..."), handled as if returned. The
// interpreter calling them may not be run, ended, reset, saved or destroyed from inside them.
#pragma once

#include "vesk/version.h"  // first: it refuses a standard older than C++23

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vesk/error.h"
#include "vesk/value.h"

namespace vesk {

// The compile-time description of one argument of a call: a bare word whose text is known now,
// or a value known only at run time. Also describes a group's parameters.
class Arg {
public:
    static Arg word(std::string text) { return Arg(std::move(text)); }
    static Arg value() { return Arg(); }

    bool is_word() const { return word_.has_value(); }
    bool is_value() const { return !word_.has_value(); }
    // The word's text; empty for a value.
    const std::string& text() const {
        static const std::string empty;
        return word_ ? *word_ : empty;
    }

    // Whether this is the word `word`, byte for byte (as `Arg.matches_word` in Python).
    bool matches_word(std::string_view word) const { return word_ && *word_ == word; }

    // 'text' for a word (no escaping), "a value" for a value.
    std::string to_string() const { return word_ ? "'" + *word_ + "'" : "a value"; }

    bool operator==(const Arg&) const = default;

private:
    Arg() = default;
    explicit Arg(std::string text) : word_(std::move(text)) {}
    std::optional<std::string> word_;
};

// One running native call, polled once per pass until it reports that it has finished.
class Callable {
public:
    virtual ~Callable() = default;
    // true: finished; false: ask again on the next pass.
    virtual Result<bool> call() = 0;
    // Asked at most once, never after the call finished.
    virtual Status terminate() = 0;
    // The progress of the running call, asked when the interpreter is saved: handed back to
    // CallableGenerator::resume in the process that restores it. Nil when not overridden.
    virtual Result<Value> save() { return Value(); }
};

// The factory behind one native action name.
class CallableGenerator {
public:
    virtual ~CallableGenerator() = default;
    // A fresh running call for one reached Call instruction; `args` are its values in source order.
    virtual Result<std::unique_ptr<Callable>> generate(std::vector<Value> args) = 0;
    // Whether a call with these arguments is acceptable; asked at compile time, any number of times.
    virtual Status check_syntax(std::vector<Arg> args) const = 0;
    // The running call that continues one saved by Callable::save (`saved`) in an interpreter
    // restored from a saved state; `args` are the values it was started with. Without an
    // override the action starts over: it is generated again (at least once, not exactly once).
    virtual Result<std::unique_ptr<Callable>> resume(std::vector<Value> args, Value saved) {
        (void)saved;
        return generate(std::move(args));
    }
};

// A named host property that scripts read like a variable and may assign to.
class Prop {
public:
    virtual ~Prop() = default;
    virtual Result<Value> get() const = 0;
    virtual Status set(Value value) = 0;
    virtual Result<bool> settable() const = 0;
};

}  // namespace vesk
