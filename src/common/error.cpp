/*
 * Builds the text and the location of Error values: the message for each ErrorKind, the "where"
 * suffix drawn from a span, an instruction address and call frames, and the Foreign error that
 * describes an exception a host method threw. For each kind, number_ holds a source line (Lex,
 * Parse, Compile, IRParse), an instruction address (the kinds carries_address lists), or nothing;
 * line(), address() and to_string all read it through that split. ErrorInternals::parse and
 * at_line create or renumber errors that carry a line, and give a renumbered error its own copy of
 * any shared token so that other copies keep theirs.
 */
#include "vesk/error.h"

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "common/errors.h"
#include "common/host_call.h"

namespace vesk {

namespace {

// The type of the exception being handled, as the source spells it when it can be had.
std::string current_exception_type() {
    // __cxa_current_exception_type gives the type_info of the exception now being handled, or null
    // when there is none, so the fallback text keeps the message readable.
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "an unknown exception";
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, or null with a nonzero status on failure, so the
    // unique_ptr frees it with std::free.
    std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                         &std::free);
    // When demangling fails, the mangled name from type_info is used instead, so the message
    // always names some type.
    return status == 0 && readable ? readable.get() : type->name();
}

}  // namespace

// Must run inside a catch handler, because the bare throw below rethrows the active exception, and
// outside a handler that throw calls std::terminate. All of the string building sits in the outer
// try, so a bad_alloc while composing the text becomes OutOfMemory instead of escaping.
Error host_exception(std::string_view method, std::string_view kind, std::string_view name) {
    try {
        // With a kind, this gives "'check' of action 'fly'". With an empty kind, method alone
        // names the source, as for a hook, and name goes unused.
        std::string text = kind.empty() ? std::string(method)
                                        : "'" + std::string(method) + "' of " + std::string(kind) + " '" +
                                              std::string(name) + "'";
        text += " threw " + current_exception_type();
        try {
            // Rethrowing is how the handler reaches the active exception's dynamic type: a
            // std::exception adds ": " and its what() text, and anything else leaves the text
            // ending at the type name.
            throw;
        } catch (const std::exception& e) {
            text += ": ";
            text += e.what();
        } catch (...) {
        }
        return Error::foreign(std::move(text));
    } catch (const std::bad_alloc&) {
        return Error::out_of_memory();
    }
}

// Parse errors take their line from the token, so line() and to_string report where the token
// sits.
Error ErrorInternals::parse(OwnedToken tok, std::string msg) {
    // tok.line is read here, before the next line moves tok into the shared pointer; in the other
    // order this would read a moved-from token.
    Error e{ErrorKind::Parse, tok.line, std::move(msg)};
    e.tok_ = std::make_shared<const OwnedToken>(std::move(tok));
    return e;
}

// Only the four line-carrying kinds return number_. The address-carrying kinds return 0 here and
// give their number through address() instead.
std::uint64_t Error::line() const {
    switch (kind_) {
        case ErrorKind::Lex:
        case ErrorKind::Parse:
        case ErrorKind::Compile:
        case ErrorKind::IRParse:
            return number_;
        default:
            return 0;
    }
}

// Works on a copy of from, so the caller's error and every other copy keep their old line.
Error ErrorInternals::at_line(const Error& from, std::uint64_t line) {
    Error e = from;
    e.number_ = line;
    if (e.tok_) {
        // Tokens are shared between copies of an error: this one gets its own.
        OwnedToken moved = *e.tok_;
        // The token's line is set to match number_, so token() and line() agree on the renumbered
        // error.
        moved.line = line;
        e.tok_ = std::make_shared<const OwnedToken>(std::move(moved));
    }
    if (e.kind_ == ErrorKind::IRParse && !e.span_.known() && line <= UINT32_MAX) {
        const auto at = static_cast<std::uint32_t>(line);
        e.span_ = Span{at, 0, at, 0};
    }
    return e;
}

namespace {

// Lists the ten kinds whose number_ is an instruction address, the same kinds whose to_string
// message starts with "[address n]". address() and instruction() rely on it.
bool carries_address(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::UnsettableProperty:
        case ErrorKind::UnregisteredProperty:
        case ErrorKind::UnregisteredCallable:
        case ErrorKind::InvalidCall:
        case ErrorKind::StackUnderflow:
        case ErrorKind::IndexOutOfBounds:
        case ErrorKind::StepLimit:
        case ErrorKind::MemoryLimit:
        case ErrorKind::Interrupted:
        case ErrorKind::IRWrite:
            return true;
        default:
            return false;
    }
}

std::string line_and_column(const Span& span) {
    return "line " + std::to_string(span.line) + ", column " + std::to_string(span.column);
}

}  // namespace

// The switch names every enumerator. "Unknown" is returned only for a value outside the
// enumeration, such as one cast from an integer.
std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Lex: return "Lex";
        case ErrorKind::EndOfStream: return "EndOfStream";
        case ErrorKind::Parse: return "Parse";
        case ErrorKind::Compile: return "Compile";
        case ErrorKind::DuplicateCallable: return "DuplicateCallable";
        case ErrorKind::DuplicateProperty: return "DuplicateProperty";
        case ErrorKind::UnknownCallable: return "UnknownCallable";
        case ErrorKind::UnknownProperty: return "UnknownProperty";
        case ErrorKind::UndeclaredProperty: return "UndeclaredProperty";
        case ErrorKind::UnsettableProperty: return "UnsettableProperty";
        case ErrorKind::UnregisteredProperty: return "UnregisteredProperty";
        case ErrorKind::UnregisteredCallable: return "UnregisteredCallable";
        case ErrorKind::InvalidCall: return "InvalidCall";
        case ErrorKind::InvalidCallable: return "InvalidCallable";
        case ErrorKind::StackUnderflow: return "StackUnderflow";
        case ErrorKind::IndexOutOfBounds: return "IndexOutOfBounds";
        case ErrorKind::Type: return "Type";
        case ErrorKind::CompilerActive: return "CompilerActive";
        case ErrorKind::InterpreterActive: return "InterpreterActive";
        case ErrorKind::ThreadingError: return "ThreadingError";
        case ErrorKind::Call: return "Call";
        case ErrorKind::IRParse: return "IRParse";
        case ErrorKind::Foreign: return "Foreign";
        case ErrorKind::OutOfMemory: return "OutOfMemory";
        case ErrorKind::StepLimit: return "StepLimit";
        case ErrorKind::MemoryLimit: return "MemoryLimit";
        case ErrorKind::Interrupted: return "Interrupted";
        case ErrorKind::SavedState: return "SavedState";
        case ErrorKind::Encoding: return "Encoding";
        case ErrorKind::NoProgram: return "NoProgram";
        case ErrorKind::IRWrite: return "IRWrite";
    }
    return "Unknown";
}

// Gives 0 for every kind without an address, so 0 cannot tell "no address" from address 0;
// instruction() makes that distinction.
std::uint64_t Error::address() const { return carries_address(kind_) ? number_ : 0; }

// Prefers at_, which errors::locate sets once when a run-time error is placed, over the number the
// kind carries. A Type error, which has no number of its own, yields a value only once located.
std::optional<std::uint64_t> Error::instruction() const {
    if (at_) return at_;
    if (carries_address(kind_)) return number_;
    return std::nullopt;
}

// Compares kind, number, text and the token's value. Span, frames, cause and at_ play no part, so
// a located error equals its unlocated copy.
bool Error::operator==(const Error& o) const {
    if (kind_ != o.kind_ || number_ != o.number_ || text_ != o.text_) return false;
    // Two errors without tokens match; one with a token and one without do not.
    if (!tok_ || !o.tok_) return !tok_ && !o.tok_;
    return *tok_ == *o.tok_;
}

std::string Error::where() const {
    std::string out;
    // A span known by its line alone (an IR text line) adds nothing to the text, which names
    // that line already.
    if (span_.known() && span_.column == 0 && frames_.empty() && !instruction()) return out;
    if (span_.known()) {
        out = "at " + line_and_column(span_);
    } else if (auto address = instruction()) {
        out = "at address " + std::to_string(*address);
    } else {
        return out;
    }
    // sep opens the parenthesis before the first frame and separates the later ones, so the
    // closing parenthesis is written only when at least one frame was.
    const char* sep = " (";
    for (const Frame& f : frames_) {
        out += sep;
        out += "in group " + f.group;
        if (f.call.known()) out += ", called at " + line_and_column(f.call);
        sep = "; ";
    }
    if (!frames_.empty()) out += ")";
    return out;
}

// Kinds that carry a name or a limit hold it in text_. For example, errors::step_limit(40, 1000)
// prints "[address 40] Step limit of 1000 instructions reached".
std::string Error::to_string() const {
    const auto& t = text_;
    const auto n = number_;
    switch (kind_) {
        case ErrorKind::Lex:
        case ErrorKind::Parse:
        case ErrorKind::Compile:
        case ErrorKind::IRParse: return std::string("[line ") + std::to_string(n) + "] " + t;
        case ErrorKind::EndOfStream: return std::string("[end] ") + t;
        case ErrorKind::DuplicateCallable: return std::string("A callable named '") + t + "' is already registered";
        case ErrorKind::DuplicateProperty: return std::string("A property named '") + t + "' is already registered";
        case ErrorKind::UnknownCallable: return std::string("No callable named '") + t + "' was registered";
        case ErrorKind::UnknownProperty: return std::string("No property named '") + t + "' was registered";
        case ErrorKind::UndeclaredProperty: return std::string("The '") + t + "' property was not declared with a 'use' statement";
        case ErrorKind::UnsettableProperty: return std::string("[address ") + std::to_string(n) + "] '" + t + "' is not a settable property";
        case ErrorKind::UnregisteredProperty: return std::string("[address ") + std::to_string(n) + "] '" + t + "' is not a registered property";
        case ErrorKind::UnregisteredCallable: return std::string("[address ") + std::to_string(n) + "] '" + t + "' is not a registered callable";
        case ErrorKind::InvalidCall: return std::string("[address ") + std::to_string(n) + "] Only built-in callables can be called in parallel";
        case ErrorKind::InvalidCallable: return std::string(t) + " is not a valid Callable";
        case ErrorKind::StackUnderflow: return std::string("[address ") + std::to_string(n) + "] Stack underflow";
        case ErrorKind::IndexOutOfBounds: return std::string("[address ") + std::to_string(n) + "] Attempt to index outside of the stack";
        case ErrorKind::CompilerActive: return "Cannot modify compiler state while it's running";
        // An InterpreterActive error built with a text shows that text verbatim in place of the
        // fixed wording.
        case ErrorKind::InterpreterActive: return t.empty() ? "Cannot modify interpreter state while it's running" : t;
        case ErrorKind::ThreadingError: return "Something went wrong while accessing from multiple threads. Consider not doing that.";
        case ErrorKind::StepLimit: return std::string("[address ") + std::to_string(n) + "] Step limit of " + t + " instructions reached";
        case ErrorKind::MemoryLimit: return std::string("[address ") + std::to_string(n) + "] Memory limit of " + t + " bytes reached";
        case ErrorKind::Interrupted: return std::string("[address ") + std::to_string(n) + "] Interrupted by the host";
        case ErrorKind::NoProgram: return "No program to convert";
        case ErrorKind::IRWrite:
            return std::string("[address ") + std::to_string(n) +
                   "] The instruction cannot be written as IR text without changing the program";
        case ErrorKind::Type:
        case ErrorKind::Call:
        case ErrorKind::Foreign:
        case ErrorKind::SavedState:
        case ErrorKind::Encoding: return t;
        case ErrorKind::OutOfMemory: return "Out of memory";
    }
    // Reached only for a kind value outside the enumeration.
    return t;
}

}  // namespace vesk
