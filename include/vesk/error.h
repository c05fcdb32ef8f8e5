// The one error type of the language core. Every stage reports through it, and the host shows
// its text form. Kinds are numbered 0..30 in declaration order; the number is part of the API.
#pragma once

#include "vesk/version.h"  // first: it refuses a standard older than C++23

#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/token.h"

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

// One group call on the way to a run-time error: the group and the span of its call.
struct Frame {
    std::string group;
    Span call;
    bool operator==(const Frame&) const = default;
};

// A small tagged value: `number_` holds the line or the address (whichever the kind carries),
// `text_` the message or the name, and `tok_` the offending token of a `Parse` error.
class Error {
public:
    static Error lex(std::uint64_t line, std::string msg) { return {ErrorKind::Lex, line, std::move(msg)}; }
    static Error end_of_stream(std::string msg) { return {ErrorKind::EndOfStream, 0, std::move(msg)}; }
    static Error parse(OwnedToken tok, std::string msg);
    static Error compile(std::uint64_t line, std::string msg) { return {ErrorKind::Compile, line, std::move(msg)}; }
    static Error duplicate_callable(std::string name) { return {ErrorKind::DuplicateCallable, 0, std::move(name)}; }
    static Error duplicate_property(std::string name) { return {ErrorKind::DuplicateProperty, 0, std::move(name)}; }
    static Error unknown_callable(std::string name) { return {ErrorKind::UnknownCallable, 0, std::move(name)}; }
    static Error unknown_property(std::string name) { return {ErrorKind::UnknownProperty, 0, std::move(name)}; }
    static Error undeclared_property(std::string name) { return {ErrorKind::UndeclaredProperty, 0, std::move(name)}; }
    static Error unsettable_property(std::uint64_t address, std::string name) { return {ErrorKind::UnsettableProperty, address, std::move(name)}; }
    static Error unregistered_property(std::uint64_t address, std::string name) { return {ErrorKind::UnregisteredProperty, address, std::move(name)}; }
    static Error unregistered_callable(std::uint64_t address, std::string name) { return {ErrorKind::UnregisteredCallable, address, std::move(name)}; }
    static Error invalid_call(std::uint64_t address) { return {ErrorKind::InvalidCall, address, {}}; }
    static Error invalid_callable(std::string text) { return {ErrorKind::InvalidCallable, 0, std::move(text)}; }
    static Error stack_underflow(std::uint64_t address) { return {ErrorKind::StackUnderflow, address, {}}; }
    static Error index_out_of_bounds(std::uint64_t address) { return {ErrorKind::IndexOutOfBounds, address, {}}; }
    static Error type(std::string msg) { return {ErrorKind::Type, 0, std::move(msg)}; }
    static Error compiler_active() { return {ErrorKind::CompilerActive, 0, {}}; }
    static Error interpreter_active() { return {ErrorKind::InterpreterActive, 0, {}}; }
    // The same refusal of a call that changes nothing (a read of the strands during a pass), whose
    // text says what was refused: the fixed text would claim a change.
    static Error interpreter_active(std::string what) { return {ErrorKind::InterpreterActive, 0, std::move(what)}; }
    static Error threading_error() { return {ErrorKind::ThreadingError, 0, {}}; }
    static Error call(std::string msg) { return {ErrorKind::Call, 0, std::move(msg)}; }
    static Error ir_parse(std::uint64_t line, std::string msg) { return {ErrorKind::IRParse, line, std::move(msg)}; }
    static Error foreign(std::string msg) { return {ErrorKind::Foreign, 0, std::move(msg)}; }
    // A Foreign error that stands for the host interrupting the work (a user's Ctrl-C) rather
    // than for a failure: an interrupted poll leaves its context on the call, to be polled again,
    // and an interrupted compilation stops at once.
    static Error interruption(std::string msg) {
        Error e{ErrorKind::Foreign, 0, std::move(msg)};
        e.interruption_ = true;
        return e;
    }
    static Error out_of_memory() noexcept { return {ErrorKind::OutOfMemory, 0, {}}; }
    // The limit's value travels as the text, so that the message can name it.
    static Error step_limit(std::uint64_t address, std::uint64_t steps) { return {ErrorKind::StepLimit, address, std::to_string(steps)}; }
    static Error memory_limit(std::uint64_t address, std::uint64_t bytes) { return {ErrorKind::MemoryLimit, address, std::to_string(bytes)}; }
    static Error interrupted(std::uint64_t address) { return {ErrorKind::Interrupted, address, {}}; }
    static Error saved_state(std::string msg) { return {ErrorKind::SavedState, 0, std::move(msg)}; }
    static Error encoding(std::string msg) { return {ErrorKind::Encoding, 0, std::move(msg)}; }
    static Error no_program() { return {ErrorKind::NoProgram, 0, {}}; }
    static Error ir_write(std::uint64_t address) { return {ErrorKind::IRWrite, address, {}}; }

    ErrorKind kind() const { return kind_; }
    // The line of Lex, Compile and IRParse errors, and of a Parse error's token; 0 otherwise.
    std::uint64_t line() const;
    // The instruction address that the kind carries (UnsettableProperty, UnregisteredProperty,
    // UnregisteredCallable, InvalidCall, StackUnderflow, IndexOutOfBounds, StepLimit,
    // MemoryLimit, Interrupted); 0 for every other kind, so that a compile-time error's line is
    // never mistaken for an address. Where a run-time error of any kind happened: instruction().
    std::uint64_t address() const;
    // The message, name or text the kind carries (empty for kinds with no text).
    const std::string& message() const { return text_; }
    const std::optional<OwnedToken>& token() const { return tok_; }
    bool is_interruption() const { return interruption_; }

    // The same error on another line: the IR reader numbers the errors of its lines this way. An
    // IRParse error's span becomes that line (its columns unknown), so that a host finds the
    // line where it finds every other error's.
    Error at_line(std::uint64_t line) const;

    std::string to_string() const;

    // Where the error was found. None of this is part of the text form, which stays as it always
    // was; a host shows it beside the text. Syntax and compile errors carry the span of the
    // offending token, name or call; run-time errors the address of the failing instruction,
    // its span (unknown for a program read from IR text) and the group calls that led there.
    const Span& span() const { return span_; }
    // The address of the failing instruction: the one a run-time error was located at, else the
    // one its kind carries; nothing for errors found before run time.
    std::optional<std::uint64_t> instruction() const;
    // The group calls that led to a run-time error, innermost first.
    const std::vector<Frame>& frames() const { return frames_; }
    // An object of the host's that caused the error (an exception), carried through unchanged.
    const std::shared_ptr<const void>& cause() const { return cause_; }

    Error with_span(Span span) &&;
    Error with_cause(std::shared_ptr<const void> cause) &&;
    // Locates a run-time error at `address`. The first location wins: an error passed up
    // through an outer context keeps the place where it happened.
    void locate(std::uint64_t address, Span span, std::vector<Frame> frames);
    bool located() const { return at_.has_value(); }
    // The position as one line for a reader ("at line 9, column 12 (in group fetch, called at
    // line 20, column 5)"); empty when nothing is known beyond what the text says.
    std::string where() const;

    // Two errors are equal when they say the same thing, wherever they were found.
    bool operator==(const Error& o) const {
        return kind_ == o.kind_ && number_ == o.number_ && text_ == o.text_ && tok_ == o.tok_;
    }

private:
    Error(ErrorKind kind, std::uint64_t number, std::string text) noexcept
        : kind_(kind), number_(number), text_(std::move(text)) {}

    ErrorKind kind_;
    std::uint64_t number_;
    std::string text_;
    std::optional<OwnedToken> tok_;
    Span span_;
    std::optional<std::uint64_t> at_;
    std::vector<Frame> frames_;
    std::shared_ptr<const void> cause_;
    bool interruption_ = false;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// A host's chance to interrupt long work (a user pressing Ctrl-C): an error it returns ends the
// work with that error.
using InterruptCheck = Status (*)(void* data);

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// A one-error list saying that memory ran out, with its room set aside ahead of time: reporting
// a failed allocation must not depend on another one. Should even the room be missing, the list
// comes out empty, which a caller reads the same way.
class OutOfMemoryReport {
public:
    OutOfMemoryReport() noexcept { refill(); }
    std::vector<Error> take() noexcept {
        std::vector<Error> list = std::move(room_);
        room_ = {};
        if (list.capacity() > 0) list.push_back(Error::out_of_memory());
        refill();
        return list;
    }

private:
    void refill() noexcept {
        try {
            room_.reserve(1);
        } catch (const std::bad_alloc&) {
        }
    }
    std::vector<Error> room_;
};

// True when an error list reports that memory ran out (see OutOfMemoryReport).
inline bool reports_out_of_memory(const std::vector<Error>& errors) {
    return errors.empty() || errors.front().kind() == ErrorKind::OutOfMemory;
}

// Runs `f`, whose result is a Result or Status, turning a failed allocation inside it into an
// OutOfMemory error: the core's public operations return errors, never throw. A length beyond
// what a container can hold is the same failure as far as the host is concerned.
// Not noexcept: a thread that is ended inside a host call (pthread_exit, or Python ending its
// daemon threads at exit, which does the same) unwinds through here, and a noexcept frame would
// turn that into std::terminate. Only those unwinds, and bugs, get past the two handlers.
template <class F>
auto guard_allocation(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return fail(Error::out_of_memory());
}

}  // namespace vesk
