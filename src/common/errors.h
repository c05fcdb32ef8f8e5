// The core's side of Error: constructing each kind, locating a run-time error, the token a
// syntax error carries and the host's object behind a Foreign error. A host sees only the
// read-only Error of vesk/error.h and the few constructors it fails with.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/token.h"
#include "vesk/error.h"

namespace vesk {

struct ErrorInternals {
    static Error make(ErrorKind kind, std::uint64_t number, std::string text) noexcept {
        return Error(kind, number, std::move(text));
    }
    static Error parse(OwnedToken tok, std::string msg);
    static const OwnedToken* token(const Error& e) noexcept { return e.tok_.get(); }
    static const std::shared_ptr<const void>& cause(const Error& e) noexcept { return e.cause_; }
    static Error with_span(Error&& e, Span span) {
        e.span_ = span;
        return std::move(e);
    }
    static Error with_cause(Error&& e, std::shared_ptr<const void> cause) {
        e.cause_ = std::move(cause);
        return std::move(e);
    }
    static Error at_line(const Error& e, std::uint64_t line);
    static void locate(Error& e, std::uint64_t address, Span span, std::vector<Frame> frames) {
        if (e.at_) return;
        e.at_ = address;
        if (!e.span_.known()) e.span_ = span;
        e.frames_ = std::move(frames);
    }
    static bool located(const Error& e) noexcept { return e.at_.has_value(); }
};

// Constructors, one per kind, named after it. The text of each kind's message is fixed by
// Error::to_string; what travels here is the line or address and the name or detail.
namespace errors {

using I = ErrorInternals;
inline Error lex(std::uint64_t line, std::string msg) { return I::make(ErrorKind::Lex, line, std::move(msg)); }
inline Error end_of_stream(std::string msg) { return I::make(ErrorKind::EndOfStream, 0, std::move(msg)); }
inline Error parse(OwnedToken tok, std::string msg) { return I::parse(std::move(tok), std::move(msg)); }
inline Error compile(std::uint64_t line, std::string msg) { return I::make(ErrorKind::Compile, line, std::move(msg)); }
inline Error duplicate_callable(std::string name) { return I::make(ErrorKind::DuplicateCallable, 0, std::move(name)); }
inline Error duplicate_property(std::string name) { return I::make(ErrorKind::DuplicateProperty, 0, std::move(name)); }
inline Error unknown_callable(std::string name) { return I::make(ErrorKind::UnknownCallable, 0, std::move(name)); }
inline Error unknown_property(std::string name) { return I::make(ErrorKind::UnknownProperty, 0, std::move(name)); }
inline Error undeclared_property(std::string name) { return I::make(ErrorKind::UndeclaredProperty, 0, std::move(name)); }
inline Error unsettable_property(std::uint64_t address, std::string name) {
    return I::make(ErrorKind::UnsettableProperty, address, std::move(name));
}
inline Error unregistered_property(std::uint64_t address, std::string name) {
    return I::make(ErrorKind::UnregisteredProperty, address, std::move(name));
}
inline Error unregistered_callable(std::uint64_t address, std::string name) {
    return I::make(ErrorKind::UnregisteredCallable, address, std::move(name));
}
inline Error invalid_call(std::uint64_t address) { return I::make(ErrorKind::InvalidCall, address, {}); }
inline Error stack_underflow(std::uint64_t address) { return I::make(ErrorKind::StackUnderflow, address, {}); }
inline Error index_out_of_bounds(std::uint64_t address) { return I::make(ErrorKind::IndexOutOfBounds, address, {}); }
inline Error compiler_active() { return I::make(ErrorKind::CompilerActive, 0, {}); }
inline Error interpreter_active() { return I::make(ErrorKind::InterpreterActive, 0, {}); }
// The same refusal of a call that changes nothing (a read of the strands during a pass), whose
// text says what was refused: the fixed text would claim a change.
inline Error interpreter_active(std::string what) { return I::make(ErrorKind::InterpreterActive, 0, std::move(what)); }
inline Error threading_error() { return I::make(ErrorKind::ThreadingError, 0, {}); }
inline Error ir_parse(std::uint64_t line, std::string msg) { return I::make(ErrorKind::IRParse, line, std::move(msg)); }
// The limit's value travels as the text, so that the message can name it.
inline Error step_limit(std::uint64_t address, std::uint64_t steps) {
    return I::make(ErrorKind::StepLimit, address, std::to_string(steps));
}
inline Error memory_limit(std::uint64_t address, std::uint64_t bytes) {
    return I::make(ErrorKind::MemoryLimit, address, std::to_string(bytes));
}
inline Error interrupted(std::uint64_t address) { return I::make(ErrorKind::Interrupted, address, {}); }
inline Error saved_state(std::string msg) { return I::make(ErrorKind::SavedState, 0, std::move(msg)); }
inline Error encoding(std::string msg) { return I::make(ErrorKind::Encoding, 0, std::move(msg)); }
inline Error no_program() { return I::make(ErrorKind::NoProgram, 0, {}); }
inline Error ir_write(std::uint64_t address) { return I::make(ErrorKind::IRWrite, address, {}); }

// The same error on another line: the IR reader numbers the errors of its lines this way. An
// IRParse error's span becomes that line (its columns unknown), so that a host finds the line
// where it finds every other error's.
inline Error at_line(const Error& e, std::uint64_t line) { return I::at_line(e, line); }
inline Error with_span(Error&& e, Span span) { return I::with_span(std::move(e), span); }
// The host's object that caused the error (an exception), carried through unchanged.
inline Error with_cause(Error&& e, std::shared_ptr<const void> cause) { return I::with_cause(std::move(e), std::move(cause)); }
inline const std::shared_ptr<const void>& cause(const Error& e) { return I::cause(e); }
// The offending token of a Parse error; null for every other kind.
inline const OwnedToken* token(const Error& e) { return I::token(e); }
// Locates a run-time error at `address`. The first location wins: an error passed up through
// an outer context keeps the place where it happened.
inline void locate(Error& e, std::uint64_t address, Span span, std::vector<Frame> frames) {
    I::locate(e, address, span, std::move(frames));
}
inline bool located(const Error& e) { return I::located(e); }

}  // namespace errors

// A one-error list saying that memory ran out, with its room (`room`, kept by its owner) set
// aside ahead of time: reporting a failed allocation must not depend on another one. Should even
// the room be missing, the list comes out empty, which a caller reads the same way.
inline void refill_out_of_memory_room(std::vector<Error>& room) noexcept {
    try {
        room.reserve(1);
    } catch (const std::bad_alloc&) {
    }
}
inline std::vector<Error> take_out_of_memory_report(std::vector<Error>& room) noexcept {
    std::vector<Error> list = std::move(room);
    room = {};
    if (list.capacity() > 0) list.push_back(Error::out_of_memory());
    refill_out_of_memory_room(room);
    return list;
}

// The same room, kept by the object that reports.
class OutOfMemoryReport {
public:
    OutOfMemoryReport() noexcept { refill_out_of_memory_room(room_); }
    std::vector<Error> take() noexcept { return take_out_of_memory_report(room_); }

private:
    std::vector<Error> room_;
};

// True when an error list reports that memory ran out (see take_out_of_memory_report).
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
