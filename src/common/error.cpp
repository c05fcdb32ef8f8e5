#include "vesk/error.h"


namespace vesk {

Error Error::parse(OwnedToken tok, std::string msg) {
    Error e{ErrorKind::Parse, tok.line, std::move(msg)};
    e.tok_ = std::move(tok);
    return e;
}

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

Error Error::at_line(std::uint64_t line) const {
    Error e = *this;
    e.number_ = line;
    if (e.tok_) e.tok_->line = line;
    return e;
}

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
        case ErrorKind::InterpreterActive: return "Cannot modify interpreter state while it's running";
        case ErrorKind::ThreadingError: return "Something went wrong while accessing from multiple threads. Consider not doing that.";
        case ErrorKind::StepLimit: return std::string("[address ") + std::to_string(n) + "] Step limit of " + t + " instructions reached";
        case ErrorKind::MemoryLimit: return std::string("[address ") + std::to_string(n) + "] Memory limit of " + t + " bytes reached";
        case ErrorKind::Interrupted: return std::string("[address ") + std::to_string(n) + "] Interrupted by the host";
        case ErrorKind::Type:
        case ErrorKind::Call:
        case ErrorKind::Foreign: return t;
    }
    return t;
}

}  // namespace vesk
