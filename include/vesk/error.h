// The one error type of the language core. Every stage reports through it, and the host shows
// its text form. Kinds are numbered 0..30 in declaration order; the number is part of the API.
#pragma once

#include "vesk/version.h"  // first: it refuses a standard older than C++23

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

enum class ErrorKind : std::uint8_t {
    Lex, EndOfStream, Parse, Compile, DuplicateCallable, DuplicateProperty, UnknownCallable,
    UnknownProperty, UndeclaredProperty, UnsettableProperty, UnregisteredProperty,
    UnregisteredCallable, InvalidCall, InvalidCallable, StackUnderflow, IndexOutOfBounds, Type,
    CompilerActive, InterpreterActive, ThreadingError, Call, IRParse, Foreign,
    // An allocation failed. It carries nothing, so that reporting it allocates nothing.
    OutOfMemory,
    // The host's bounds on a run: its step and memory limits, and its interrupt.
    StepLimit, MemoryLimit, Interrupted,
    // Data that restore() refuses: damaged, truncated, not a saved state, of a newer format, or
    // larger than the memory limit allows.
    SavedState,
    // Text handed in that has no UTF-8 form (a lone surrogate in a Python str).
    Encoding,
    // A program was asked of a compiler that holds none.
    NoProgram,
    // An instruction whose IR text would read back as something else.
    IRWrite,
};

// The kind's name as written above ("Parse", "StackUnderflow"): how a host tells kinds apart.
std::string_view kind_name(ErrorKind kind);

// A stretch of source text. Lines are 1-based and separated by line feeds; columns are 1-based
// and count Unicode code points of their line, so a host can slice its own string with them.
// The end is exclusive: `end_column` is one past the last character. Line 0 means unknown (a
// token made by the parser, an instruction read from IR text).
struct Span {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    std::uint32_t end_line = 0;
    std::uint32_t end_column = 0;

    bool known() const { return line != 0; }
    // From the start of `this` to the end of `last`; an unknown side gives way to the other.
    Span to(const Span& last) const {
        if (!known()) return last;
        if (!last.known()) return *this;
        return Span{line, column, last.end_line, last.end_column};
    }
    bool operator==(const Span&) const = default;
};

// One group call on the way to a run-time error: the group and the span of its call.
struct Frame {
    std::string group;
    Span call;
    bool operator==(const Frame&) const = default;
};

struct OwnedToken;  // the offending token of a Parse error, internal to the core

// What went wrong, and where. A host reads errors (kind, text, position) and makes the few it
// returns from its own objects: a failed action (`call`), anything else of its own (`foreign`),
// a user's interruption (`interruption`), a refused call at compile time (`invalid_callable`), a
// value of the wrong kind (`type`) and `out_of_memory`. The core makes and locates the rest.
class Error {
public:
    static Error call(std::string msg) { return {ErrorKind::Call, 0, std::move(msg)}; }
    static Error foreign(std::string msg) { return {ErrorKind::Foreign, 0, std::move(msg)}; }
    // A Foreign error that stands for the host interrupting the work (a user's Ctrl-C) rather
    // than for a failure: an interrupted poll leaves its strand on the call, to be polled again,
    // and an interrupted compilation stops at once.
    static Error interruption(std::string msg) {
        Error e{ErrorKind::Foreign, 0, std::move(msg)};
        e.interruption_ = true;
        return e;
    }
    static Error invalid_callable(std::string text) { return {ErrorKind::InvalidCallable, 0, std::move(text)}; }
    static Error type(std::string msg) { return {ErrorKind::Type, 0, std::move(msg)}; }
    // Allocates nothing, so that reporting a failed allocation cannot fail.
    static Error out_of_memory() noexcept { return {ErrorKind::OutOfMemory, 0, {}}; }

    ErrorKind kind() const { return kind_; }
    // The line of Lex, Compile and IRParse errors, and of a Parse error's token; 0 otherwise.
    std::uint64_t line() const;
    // The instruction address that the kind carries (UnsettableProperty, UnregisteredProperty,
    // UnregisteredCallable, InvalidCall, StackUnderflow, IndexOutOfBounds, StepLimit,
    // MemoryLimit, Interrupted, IRWrite); 0 for every other kind, so that a compile-time error's
    // line is never mistaken for an address. Where a run-time error of any kind happened:
    // instruction().
    std::uint64_t address() const;
    // The message, name or text the kind carries (empty for kinds with no text).
    const std::string& message() const { return text_; }
    bool is_interruption() const { return interruption_; }

    // The text form a host shows ("[line 3] Expected ';'", "Stack underflow at address 7").
    std::string to_string() const;

    // Where the error was found. None of this is part of the text form; a host shows it beside
    // the text. Syntax and compile errors carry the span of the offending token, name or call;
    // run-time errors the span of the failing instruction (unknown for a program read from IR
    // text) and the group calls that led there.
    const Span& span() const { return span_; }
    // The address of the failing instruction: the one a run-time error was located at, else the
    // one its kind carries; nothing for errors found before run time.
    std::optional<std::uint64_t> instruction() const;
    // The group calls that led to a run-time error, innermost first.
    const std::vector<Frame>& frames() const { return frames_; }
    // The position as one line for a reader ("at line 9, column 12 (in group fetch, called at
    // line 20, column 5)"); empty when nothing is known beyond what the text says.
    std::string where() const;

    // Two errors are equal when they say the same thing, wherever they were found.
    bool operator==(const Error& o) const;

private:
    // The core's constructors and locating of its own errors (src/common/errors.h).
    friend struct ErrorInternals;

    Error(ErrorKind kind, std::uint64_t number, std::string text) noexcept
        : kind_(kind), number_(number), text_(std::move(text)) {}

    ErrorKind kind_;
    std::uint64_t number_;  // the line or the address, whichever the kind carries
    std::string text_;      // the message or the name
    Span span_;
    std::optional<std::uint64_t> at_;
    std::vector<Frame> frames_;
    std::shared_ptr<const OwnedToken> tok_;
    std::shared_ptr<const void> cause_;  // an object of the host's (an exception), carried through
    bool interruption_ = false;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// A host's chance to interrupt long work (a user pressing Ctrl-C): an error it returns ends the
// work with that error.
using InterruptCheck = Status (*)(void* data);

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace vesk
