// The facade's insides, for the core's tests and the Python module: the code generator (null
// until the first operation that needs one), the registered host objects, which the module's
// garbage collector support walks, and the steps from source to interpreter one by one.
#pragma once

#include "common/host_objects.h"
#include "common/program.h"
#include "compiler/codegen.h"
#include "vesk/compiler.h"

namespace vesk {

struct VeskCompilerInternals {
    static const Compiler* compiler(const VeskCompiler& vc) noexcept { return vc.compiler_.get(); }
    // The registered generators and properties; a non-zero result of `visit` stops the walk.
    static int visit_host_objects(const VeskCompiler& vc, HostObjectVisitor& visit);

    // The laid-out instruction list, or every error: the syntax and lexical errors when the text
    // does not parse (the code generator is then not touched), else those of code generation;
    // when memory runs out, one OutOfMemory error. A host's check_syntax or settable that throws
    // rather than failing gives a Foreign error naming it, among the others.
    static CompileResult compile_nonconsuming(VeskCompiler& vc, std::string_view source);
    // The line table of the program compiled last (empty after a failed compilation), taken out.
    static LineTable take_lines(VeskCompiler& vc);
    // `code` with every registration moved into the program; the facade keeps none. `lines` is
    // the code's line table, as `take_lines` gave it. Allocates nothing.
    static Program package_program(VeskCompiler& vc, std::vector<Op> code, LineTable lines = {});
    // Takes back the registrations that `package_program` moved into `program`, when it did not
    // become an interpreter after all. Allocates nothing.
    static void unpackage(VeskCompiler& vc, Program& program) noexcept;

    // From this many bytes of source on, a compilation never holds the whole syntax tree: the
    // text is parsed once for its syntax errors (keeping only the `use` statements), then again
    // with each statement compiled and freed as soon as it is parsed. Below it, one parse.
    static constexpr std::size_t kStreamFrom = std::size_t{1} << 20;

    // The code generator, made on first need.
    static Compiler& ensure(VeskCompiler& vc);

private:
    static CompileResult compile_streamed(VeskCompiler& vc, std::string_view source);
};

// The same steps, in the words of the facade's own operations.
inline CompileResult compile_nonconsuming(VeskCompiler& vc, std::string_view source) {
    return VeskCompilerInternals::compile_nonconsuming(vc, source);
}
inline LineTable take_lines(VeskCompiler& vc) { return VeskCompilerInternals::take_lines(vc); }
inline Program package_program(VeskCompiler& vc, std::vector<Op> code, LineTable lines = {}) {
    return VeskCompilerInternals::package_program(vc, std::move(code), std::move(lines));
}
inline void unpackage(VeskCompiler& vc, Program& program) noexcept { VeskCompilerInternals::unpackage(vc, program); }

}  // namespace vesk
