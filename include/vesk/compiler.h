// The compiler facade the host drives: registrations, then source text to an interpreter ready
// to run (or every error of the source).
#pragma once

#include "vesk/version.h"  // first: it refuses a standard older than C++23

#include <concepts>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/error.h"
#include "vesk/host.h"
#include "vesk/interpreter.h"

namespace vesk {

class Compiler;  // the code generator, internal to the core

// A program ready to run, or every error that kept the source from compiling.
using BuildResult = std::expected<Interpreter, std::vector<Error>>;

// Compiles against the host objects registered on it. One thread at a time, like an
// Interpreter. While a compilation runs (a host's check_syntax calling back, say), another
// compilation and the registrations are refused with CompilerActive.
class VeskCompiler {
public:
    VeskCompiler();
    VeskCompiler(VeskCompiler&&) noexcept;
    VeskCompiler& operator=(VeskCompiler&&) noexcept;
    ~VeskCompiler();

    // A registration is shared, not copied: every interpreter that build_interpreter() makes
    // holds the same generator or property as this compiler, and a host may register one object
    // on several compilers and interpreters. The object lives as long as its last holder.
    Status register_callable(std::string name, std::shared_ptr<CallableGenerator> generator);
    Status register_property(std::string name, std::shared_ptr<Prop> prop);
    // The same for an object the host hands over; the conversion's allocation is checked here
    // like any other (OutOfMemory, never a throw).
    template <std::derived_from<CallableGenerator> G>
    Status register_callable(std::string name, std::unique_ptr<G> generator) {
        return register_owned_callable(std::move(name), std::unique_ptr<CallableGenerator>(std::move(generator)));
    }
    template <std::derived_from<Prop> P>
    Status register_property(std::string name, std::unique_ptr<P> prop) {
        return register_owned_property(std::move(name), std::unique_ptr<Prop>(std::move(prop)));
    }

    // An interpreter for `source`, ready to run, with its line table, so that its run-time errors
    // carry positions; or every error of the compilation: the syntax and lexical errors when the
    // text does not parse, else those of code generation (a host's check_syntax or settable that
    // throws rather than failing gives a Foreign error naming it, among the others); when memory
    // runs out, one OutOfMemory error. The interpreter shares this compiler's registrations, which stay
    // here: compile the next program with the same host objects by calling this again. Two
    // interpreters sharing an object may call it in turn, never at once (one thread at a time
    // for all of them, or objects of the host's that are safe to call concurrently).
    BuildResult build_interpreter(std::string_view source);
    // The same, but the registrations move into the interpreter and this compiler keeps none
    // (as the Python module's `into_interpreter`). On failure they stay here.
    BuildResult into_interpreter(std::string_view source);

    // Asked now and then during a compilation (every few thousand tokens or statements); an
    // error it returns, or an interruption reported by a host's check_syntax, stops the
    // compilation, which then reports that error alone.
    void set_interrupt_check(InterruptCheck check, void* data) {
        interrupt_check_ = check;
        interrupt_data_ = data;
    }

private:
    // The core's tests and the Python module reach the code generator, the registrations and
    // the steps between source and interpreter through it (src/compiler/internals.h):
    // compile_nonconsuming, take_lines, package_program and unpackage.
    friend struct VeskCompilerInternals;

    Status register_owned_callable(std::string name, std::unique_ptr<CallableGenerator> generator);
    Status register_owned_property(std::string name, std::unique_ptr<Prop> prop);
    BuildResult build(std::string_view source, bool share);

    std::unique_ptr<Compiler> compiler_;
    // Room set aside for reporting that memory ran out (one Error), so that the report itself
    // needs no allocation.
    std::vector<Error> out_of_memory_room_;
    InterruptCheck interrupt_check_ = nullptr;
    void* interrupt_data_ = nullptr;
};

}  // namespace vesk
