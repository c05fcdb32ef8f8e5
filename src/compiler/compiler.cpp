#include "common/errors.h"
#include "vesk/compiler.h"

#include "compiler/codegen.h"
#include "compiler/internals.h"
#include "interpreter/internals.h"
#include "frontend/lexer.h"
#include "frontend/parser.h"

#include <optional>
#include <utility>
#include <variant>

namespace vesk {

VeskCompiler::VeskCompiler() { refill_out_of_memory_room(out_of_memory_room_); }
VeskCompiler::VeskCompiler(VeskCompiler&&) noexcept = default;
VeskCompiler& VeskCompiler::operator=(VeskCompiler&&) noexcept = default;
VeskCompiler::~VeskCompiler() = default;

Compiler& VeskCompilerInternals::ensure(VeskCompiler& vc) {
    if (!vc.compiler_) vc.compiler_ = std::make_unique<Compiler>();
    return *vc.compiler_;
}

Status VeskCompiler::register_callable(std::string name, std::shared_ptr<CallableGenerator> generator) {
    return guard_allocation(
        [&] { return VeskCompilerInternals::ensure(*this).register_callable(std::move(name), std::move(generator)); });
}

Status VeskCompiler::register_owned_callable(std::string name, std::unique_ptr<CallableGenerator> generator) {
    return guard_allocation(
        [&] { return register_callable(std::move(name), std::shared_ptr<CallableGenerator>(std::move(generator))); });
}

Status VeskCompiler::register_owned_property(std::string name, std::unique_ptr<Prop> prop) {
    return guard_allocation([&] { return register_property(std::move(name), std::shared_ptr<Prop>(std::move(prop))); });
}

Status VeskCompiler::register_property(std::string name, std::shared_ptr<Prop> prop) {
    return guard_allocation(
        [&] { return VeskCompilerInternals::ensure(*this).register_property(std::move(name), std::move(prop)); });
}

CompileResult VeskCompilerInternals::compile_nonconsuming(VeskCompiler& vc, std::string_view source) {
    try {
        if (source.size() >= kStreamFrom) return compile_streamed(vc, source);
        Parser parser{Lexer(source)};
        parser.set_interrupt_check(vc.interrupt_check_, vc.interrupt_data_);
        // The tree is read once and dropped with the parser: its nodes need not be freed one by
        // one, which took a twentieth of a compilation.
        parser.own_tree();
        auto statements = parser.parse();
        if (!statements) {
            if (vc.compiler_) vc.compiler_->lines = {};
            return std::unexpected(std::move(statements.error()));
        }
        Compiler& compiler = ensure(vc);
        compiler.set_interrupt_check(vc.interrupt_check_, vc.interrupt_data_);
        return compiler.compile_abandoning(*statements, source.size());
    } catch (const std::bad_alloc&) {
        return std::unexpected(take_out_of_memory_report(vc.out_of_memory_room_));
    } catch (const std::length_error&) {  // as far as the host is concerned, the same failure
        return std::unexpected(take_out_of_memory_report(vc.out_of_memory_room_));
    }  // anything else is a bug, or a thread's forced unwind, and goes on to the caller
}

// The large-script road: a first parse finds every syntax error and keeps the `use` statements
// (each other statement is dropped as soon as it is parsed), so that code generation still
// starts only for a script that parses and still sees every `use` first; a second parse hands
// each statement to the code generator and frees it.
CompileResult VeskCompilerInternals::compile_streamed(VeskCompiler& vc, std::string_view source) {
    StmtList uses;
    {
        Parser parser{Lexer(source)};
        parser.set_interrupt_check(vc.interrupt_check_, vc.interrupt_data_);
        auto parsed = parser.parse_each([&uses](StmtPtr s) {
            if (std::holds_alternative<UseStmt>(s->node)) uses.push_back(std::move(s));
        });
        if (!parsed) {
            if (vc.compiler_) vc.compiler_->lines = {};
            return std::unexpected(std::move(parsed.error()));
        }
    }
    Compiler& compiler = ensure(vc);
    compiler.set_interrupt_check(vc.interrupt_check_, vc.interrupt_data_);
    std::optional<std::vector<Error>> parse_stopped;
    CompileResult result = compiler.compile_fed([&](Compiler& c) {
        for (auto& u : uses) c.add_use(*u);
        uses.clear();
        Parser parser{Lexer(source)};
        parser.set_interrupt_check(vc.interrupt_check_, vc.interrupt_data_);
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

LineTable VeskCompilerInternals::take_lines(VeskCompiler& vc) {
    if (!vc.compiler_) return {};
    return std::exchange(vc.compiler_->lines, {});
}

void VeskCompilerInternals::unpackage(VeskCompiler& vc, Program& program) noexcept {
    if (!vc.compiler_) return;  // package_program moved nothing then
    vc.compiler_->callables = std::move(program.callables);
    vc.compiler_->properties = std::move(program.props);
}

BuildResult VeskCompiler::build_interpreter(std::string_view source) { return build(source, true); }
BuildResult VeskCompiler::into_interpreter(std::string_view source) { return build(source, false); }

BuildResult VeskCompiler::build(std::string_view source, bool share) {
    CompileResult code = VeskCompilerInternals::compile_nonconsuming(*this, source);
    if (!code) return std::unexpected(std::move(code.error()));
    // Everything that can run out of memory comes before the registrations leave the compiler,
    // so that a failure leaves it as it was, ready to try again.
    auto interp = InterpreterInternals::from_program(Program{});
    if (!interp) return std::unexpected(take_out_of_memory_report(out_of_memory_room_));
    Program program;
    if (share) {
        if (compiler_) {
            auto copied = guard_allocation([&]() -> Status {
                program.callables = compiler_->callables;
                program.props = compiler_->properties;
                return {};
            });
            if (!copied) return std::unexpected(take_out_of_memory_report(out_of_memory_room_));
        }
        program.code = std::move(*code);
        program.lines = vesk::take_lines(*this);
    } else {
        program = vesk::package_program(*this, std::move(*code), vesk::take_lines(*this));
    }
    if (auto taken = InterpreterInternals::adopt(*interp, program); !taken) {
        if (!share) vesk::unpackage(*this, program);
        std::vector<Error> errors = take_out_of_memory_report(out_of_memory_room_);
        if (!errors.empty()) errors.front() = std::move(taken.error());
        return std::unexpected(std::move(errors));
    }
    return std::move(*interp);
}

Program VeskCompilerInternals::package_program(VeskCompiler& vc, std::vector<Op> code, LineTable lines) {
    // Nothing registered and no lines: nothing to move, and nothing to allocate.
    if (!vc.compiler_) return Program{std::move(code), {}, {}, std::move(lines)};
    return vc.compiler_->package_program(std::move(code), std::move(lines));
}

}  // namespace vesk
