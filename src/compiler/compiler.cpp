#include "vesk/compiler.h"

#include "compiler/codegen.h"
#include "frontend/lexer.h"
#include "frontend/parser.h"

#include <utility>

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
    if (!statements) {
        if (compiler_) compiler_->lines = {};
        return std::unexpected(std::move(statements.error()));
    }
    return ensure().compile_nonconsuming(*statements);
}

LineTable VeskCompiler::take_lines() {
    if (!compiler_) return {};
    return std::exchange(compiler_->lines, {});
}

Program VeskCompiler::package_program(std::vector<Op> code, LineTable lines) {
    return ensure().package_program(std::move(code), std::move(lines));
}

}  // namespace vesk
