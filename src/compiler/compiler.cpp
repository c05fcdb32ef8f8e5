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
    return ensure().register_callable(std::move(name), std::move(generator));
}

Status VeskCompiler::register_property(std::string name, std::unique_ptr<Prop> prop) {
    return ensure().register_property(std::move(name), std::move(prop));
}

CompileResult VeskCompiler::compile_nonconsuming(std::string_view source) {
    Parser parser{Lexer(source)};
    auto statements = parser.parse();
    if (!statements) return std::unexpected(std::move(statements.error()));
    return ensure().compile_nonconsuming(*statements);
}

Program VeskCompiler::package_program(std::vector<Op> code) {
    return ensure().package_program(std::move(code));
}

}  // namespace vesk
