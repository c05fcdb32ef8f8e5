#include "vesk/compiler.h"

#include "compiler/codegen.h"
#include "frontend/lexer.h"
#include "frontend/parser.h"

namespace vesk {

VeskCompiler::VeskCompiler() = default;
VeskCompiler::VeskCompiler(VeskCompiler&&) noexcept = default;
VeskCompiler& VeskCompiler::operator=(VeskCompiler&&) noexcept = default;
VeskCompiler::~VeskCompiler() = default;

Compiler& VeskCompiler::ensure() {
    if (!compiler_) compiler_ = std::make_unique<Compiler>();
    return *compiler_;
}

Status VeskCompiler::register_callable(std::string name, std::unique_ptr<CallableGenerator> generator) {
    return guard_allocation([&] { return ensure().register_callable(std::move(name), std::move(generator)); });
}

Status VeskCompiler::register_property(std::string name, std::unique_ptr<Prop> prop) {
    return guard_allocation([&] { return ensure().register_property(std::move(name), std::move(prop)); });
}

CompileResult VeskCompiler::compile_nonconsuming(std::string_view source) {
    try {
        auto statements = Parser{Lexer(source)}.parse();
        if (!statements) return std::unexpected(std::move(statements.error()));
        return ensure().compile_nonconsuming(*statements);
    } catch (const std::exception&) {  // std::bad_alloc or std::length_error: memory ran out
        return std::unexpected(out_of_memory_.take());
    }
}

Program VeskCompiler::package_program(std::vector<Op> code) {
    if (!compiler_) return Program{std::move(code), {}, {}};  // nothing registered: nothing to move
    return compiler_->package_program(std::move(code));
}

}  // namespace vesk
