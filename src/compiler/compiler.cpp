#include "vesk/compiler.h"

#include "compiler/codegen.h"
#include "compiler/internals.h"
#include "frontend/lexer.h"
#include "frontend/parser.h"

#include <optional>
#include <utility>
#include <variant>

namespace vesk {

VeskCompiler::VeskCompiler() = default;
VeskCompiler::VeskCompiler(VeskCompiler&&) noexcept = default;
VeskCompiler& VeskCompiler::operator=(VeskCompiler&&) noexcept = default;
VeskCompiler::~VeskCompiler() = default;

Compiler& VeskCompiler::ensure() {
    if (!compiler_) compiler_ = std::make_unique<Compiler>();
    return *compiler_;
}

Status VeskCompiler::register_callable(std::string name, std::shared_ptr<CallableGenerator> generator) {
    return guard_allocation([&] { return ensure().register_callable(std::move(name), std::move(generator)); });
}

Status VeskCompiler::register_property(std::string name, std::shared_ptr<Prop> prop) {
    return guard_allocation([&] { return ensure().register_property(std::move(name), std::move(prop)); });
}

CompileResult VeskCompiler::compile_nonconsuming(std::string_view source) {
    try {
        if (source.size() >= kStreamFrom) return compile_streamed(source);
        Parser parser{Lexer(source)};
        parser.set_interrupt_check(interrupt_check_, interrupt_data_);
        auto statements = parser.parse();
        if (!statements) {
            if (compiler_) compiler_->lines = {};
            return std::unexpected(std::move(statements.error()));
        }
        Compiler& compiler = ensure();
        compiler.set_interrupt_check(interrupt_check_, interrupt_data_);
        return compiler.compile_consuming(*statements, source.size());
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory_.take());
    } catch (const std::length_error&) {  // as far as the host is concerned, the same failure
        return std::unexpected(out_of_memory_.take());
    }  // anything else is a bug, or a thread's forced unwind, and goes on to the caller
}

// The large-script road: a first parse finds every syntax error and keeps the `use` statements
// (each other statement is dropped as soon as it is parsed), so that code generation still
// starts only for a script that parses and still sees every `use` first; a second parse hands
// each statement to the code generator and frees it.
CompileResult VeskCompiler::compile_streamed(std::string_view source) {
    StmtList uses;
    {
        Parser parser{Lexer(source)};
        parser.set_interrupt_check(interrupt_check_, interrupt_data_);
        auto parsed = parser.parse_each([&uses](StmtPtr s) {
            if (std::holds_alternative<UseStmt>(s->node)) uses.push_back(std::move(s));
        });
        if (!parsed) {
            if (compiler_) compiler_->lines = {};
            return std::unexpected(std::move(parsed.error()));
        }
    }
    Compiler& compiler = ensure();
    compiler.set_interrupt_check(interrupt_check_, interrupt_data_);
    std::optional<std::vector<Error>> parse_stopped;
    CompileResult result = compiler.compile_fed([&](Compiler& c) {
        for (auto& u : uses) c.add_use(*u);
        uses.clear();
        Parser parser{Lexer(source)};
        parser.set_interrupt_check(interrupt_check_, interrupt_data_);
        auto parsed = parser.parse_each([&c](StmtPtr s) {
            if (!std::holds_alternative<UseStmt>(s->node)) c.add_statement(*s);
        });
        // The text parsed once already, so only an interruption can stop this parse.
        if (!parsed) parse_stopped = std::move(parsed.error());
    }, /*large=*/true);
    if (parse_stopped) {
        compiler.lines = {};
        return std::unexpected(std::move(*parse_stopped));
    }
    return result;
}

int VeskCompilerInternals::visit_host_objects(const VeskCompiler& vc, HostObjectVisitor& visit) {
    if (!vc.compiler_) return 0;
    for (const auto& [name, generator] : vc.compiler_->callables)
        if (int r = visit(*generator)) return r;
    for (const auto& [name, prop] : vc.compiler_->properties)
        if (int r = visit(*prop)) return r;
    return 0;
}

LineTable VeskCompiler::take_lines() {
    if (!compiler_) return {};
    return std::exchange(compiler_->lines, {});
}

void VeskCompiler::unpackage(Program& program) noexcept {
    if (!compiler_) return;  // package_program moved nothing then
    compiler_->callables = std::move(program.callables);
    compiler_->properties = std::move(program.props);
}

BuildResult VeskCompiler::build_interpreter(std::string_view source) { return build(source, true); }
BuildResult VeskCompiler::into_interpreter(std::string_view source) { return build(source, false); }

BuildResult VeskCompiler::build(std::string_view source, bool share) {
    CompileResult code = compile_nonconsuming(source);
    if (!code) return std::unexpected(std::move(code.error()));
    // Everything that can run out of memory comes before the registrations leave the compiler,
    // so that a failure leaves it as it was, ready to try again.
    auto interp = Interpreter::from_program(Program{});
    if (!interp) return std::unexpected(out_of_memory_.take());
    Program program;
    if (share) {
        if (compiler_) {
            auto copied = guard_allocation([&]() -> Status {
                program.callables = compiler_->callables;
                program.props = compiler_->properties;
                return {};
            });
            if (!copied) return std::unexpected(out_of_memory_.take());
        }
        program.code = std::move(*code);
        program.lines = take_lines();
    } else {
        program = package_program(std::move(*code), take_lines());
    }
    if (auto taken = interp->adopt(program); !taken) {
        if (!share) unpackage(program);
        std::vector<Error> errors = out_of_memory_.take();
        if (!errors.empty()) errors.front() = std::move(taken.error());
        return std::unexpected(std::move(errors));
    }
    return std::move(*interp);
}

Program VeskCompiler::package_program(std::vector<Op> code, LineTable lines) {
    // Nothing registered and no lines: nothing to move, and nothing to allocate.
    if (!compiler_) return Program{std::move(code), {}, {}, std::move(lines)};
    return compiler_->package_program(std::move(code), std::move(lines));
}

}  // namespace vesk
