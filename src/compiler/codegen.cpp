#include "common/errors.h"
#include "compiler/codegen.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <variant>

#include "common/host_call.h"

namespace vesk {

void* map_pages(std::size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
}

void unmap_pages(void* p, std::size_t bytes) noexcept { munmap(p, bytes); }

namespace {

// Where a rejected call is to blame: an unknown name at the name, anything else (the argument
// count or kinds, a host's check_syntax) at the whole call.
Span blame(const Error& e, const ExecStmt& call) {
    return e.kind() == ErrorKind::UnknownCallable ? call.name.span : call.span;
}

}  // namespace

// ---- Groups ------------------------------------------------------------------------------

Result<std::unique_ptr<Callable>> CompiledGroup::generate(std::vector<Value>) {
    return fail(Error::call("'" + data.name + "' is a group, not a native action"));
}

Status CompiledGroup::check_syntax(std::vector<Arg> args) const { return check(args); }

namespace {

// Checks `count` arguments against a group's parameters, `matches(i, param)` telling whether
// argument i fits.
template <class Matches>
Status check_params(const GroupData& data, std::size_t count, Matches&& matches) {
    const auto& params = data.params;
    if (count != params.size()) {
        return fail(Error::call("Call to '" + data.name + "' expected " + std::to_string(params.size()) +
                                " arguments but got " + std::to_string(count)));
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (!matches(i, params[i])) {
            return fail(Error::call("Argument at position " + std::to_string(i) + " should be " +
                                    params[i].to_string()));
        }
    }
    return {};
}

}  // namespace

Status CompiledGroup::check(const std::vector<Arg>& args) const {
    return check_params(data, args.size(), [&](std::size_t i, const Arg& param) { return args[i] == param; });
}

Status CompiledGroup::check(const ExecStmt& call) const {
    return check_params(data, call.args.size(), [&](std::size_t i, const Arg& param) {
        const auto& a = call.args[i];
        return a.is_word() ? param.matches_word(a.word()) : param.is_value();
    });
}

// ---- Registry and driver -----------------------------------------------------------------

Compiler::Compiler() { variables.emplace_back(); }

Status Compiler::register_callable(std::string name, std::shared_ptr<CallableGenerator> generator) {
    if (is_in_progress()) return fail(errors::compiler_active());
    if (callables.contains(name)) return fail(errors::duplicate_callable(std::move(name)));
    callables.emplace(std::move(name), std::move(generator));
    return {};
}

Status Compiler::register_property(std::string name, std::shared_ptr<Prop> prop) {
    if (is_in_progress()) return fail(errors::compiler_active());
    if (properties.contains(name)) return fail(errors::duplicate_property(std::move(name)));
    properties.emplace(std::move(name), std::move(prop));
    return {};
}

void Compiler::clear_generation_state() {
    groups.clear();
    spans.clear();
    lines = {};
    call_lists_.clear();
    unassigned_.clear();
    here_ = {};
    group_order_.clear();
    callees_.clear();
    recent_callees_ = {};
    op_names_.clear();
    allowed_props.clear();
    variables.assign(1, {});
    instructions = {};
    errors.clear();
}

namespace {

// The parser makes a statement's node after everything in it, from one arena: the nodes of the
// statement after `current` mostly lie between the two statement nodes. Asking for that stretch
// while `current` compiles turns the walk of a tree parsed long before (and gone from the nearer
// caches) into a stream instead of a miss per node. A stretch that is not there (the next node in
// another block) gets its last few lines only. Always inlined: GCC takes a function that only
// prefetches for one without effects, and drops the calls to it.
[[gnu::always_inline]] inline void prefetch_subtree(const Stmt* current, const Stmt* next) {
    constexpr std::uintptr_t kLine = 64, kMost = 8 * 1024, kFallback = 1024;
    // Addresses as numbers: the stretch may reach past either node, which a hint may do.
    const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(next) + sizeof(Stmt);
    const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(current);
    const std::uintptr_t span = from < to && to - from <= kMost ? to - from : kFallback;
    for (std::uintptr_t at = (to - span) & ~(kLine - 1); at < to; at += kLine)
        __builtin_prefetch(reinterpret_cast<const void*>(at));
}

}  // namespace

CompileResult Compiler::compile_nonconsuming(StmtList& statements, std::size_t source_bytes) {
    return compile_list(statements, Done::Kept, source_bytes);
}

CompileResult Compiler::compile_consuming(StmtList& statements, std::size_t source_bytes) {
    return compile_list(statements, Done::Freed, source_bytes);
}

CompileResult Compiler::compile_abandoning(StmtList& statements, std::size_t source_bytes) {
    return compile_list(statements, Done::Abandoned, source_bytes);
}

namespace {
// Room in the group table beyond the script's own groups: for the wrappers of native actions
// run as parallel branches, one per action and arity.
constexpr std::size_t kReservedWrappers = 8;
}  // namespace

CompileResult Compiler::compile_list(StmtList& statements, Done done, std::size_t source_bytes) {
    return compile_fed([&statements, done](Compiler& c) {
        // A `use` admits reads anywhere in the script, before it or in groups declared earlier.
        // The same walk counts the groups, so that their table is sized once: growing it would
        // visit every entry again, each long gone from the caches.
        std::size_t group_count = 0;
        for (auto& s : statements) {
            if (std::holds_alternative<UseStmt>(s->node)) c.add_use(*s);
            group_count += std::holds_alternative<GroupStmt>(s->node);
        }
        c.groups.reserve(group_count + kReservedWrappers);
        const std::size_t n = statements.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (c.stopped_) return;
            if (i + 1 < n) prefetch_subtree(statements[i].get(), statements[i + 1].get());
            auto& s = statements[i];
            if (!std::holds_alternative<UseStmt>(s->node)) c.add_statement(*s);
            if (done == Done::Freed) s.reset();
            else if (done == Done::Abandoned) (void)s.release();
        }
    }, false, source_bytes);
}

CompileResult Compiler::compile_fed(const std::function<void(Compiler&)>& feed, bool large, std::size_t source_bytes) {
    // A host callback of this compilation that compiles again would pull its state away.
    if (in_progress.exchange(true, std::memory_order_acq_rel)) {
        try {
            return std::unexpected(std::vector<Error>{errors::compiler_active()});
        } catch (const std::bad_alloc&) {
            return std::unexpected(out_of_memory_.take());
        }
    }
    // What was generated so far is dropped when the compilation throws; the next one starts from
    // a clean state.
    const auto drop = [this] {
        instructions = {};
        spans = {};
        call_lists_.clear();
        errors.clear();
        callees_.clear();
        recent_callees_ = {};
        group_order_.clear();
        groups.clear();
        open_.clear();
        exits_.clear();
        blocks_.clear();
        reading_.clear();
    };
    CompileResult result;
    try {
        clear_generation_state();
        if (large) instructions.map_chunks();
        spans.reserve(source_bytes);
        stopped_.reset();
        feed(*this);
        result = finish();
    } catch (const std::bad_alloc&) {
        drop();
        result = std::unexpected(out_of_memory_.take());
    } catch (const std::length_error&) {  // as far as the host is concerned, the same failure
        drop();
        result = std::unexpected(out_of_memory_.take());
    } catch (...) {
        // A bug of the core (host methods' exceptions are caught where they are called), or the
        // forced unwind of a thread being ended: not memory that ran out, so it goes on, leaving
        // the compiler ready for another compilation.
        drop();
        in_progress.store(false, std::memory_order_release);
        throw;
    }
    in_progress.store(false, std::memory_order_release);
    return result;
}

void Compiler::add_use(Stmt& use) { statement(use); }

void Compiler::add_statement(Stmt& stmt) {
    if (!stopped_) scope_statement(stmt);
}

// Lays out `Jump` over the groups, every group, then the main program, and builds the line table
// alongside. Every buffer is moved chunk by chunk into a program allocated once at its final
// size, so that the layout never holds a second copy of the code.
CompileResult Compiler::finish() {
    Code main = std::exchange(instructions, {});
    SpanRuns main_spans = std::exchange(spans, {});
    if (stopped_ || !errors.empty()) {
        call_lists_.clear();
        for (auto& [name, group] : groups) {
            group.code.clear();
            group.spans.clear();
            group.call_lists.clear();
        }
        if (stopped_) return std::unexpected(std::vector<Error>{*std::exchange(stopped_, std::nullopt)});
        return std::unexpected(std::exchange(errors, {}));
    }

    std::size_t group_len = 0;
    for (const auto* entry : group_order_) group_len += entry->second.code.size();
    std::vector<Op> program;
    program.reserve(1 + group_len + main.size());
    LineTable table;
    here_ = {};
    program.push_back(Op::jump(static_cast<std::int64_t>(group_len) + 1));
    table.append_run(0, Span{});
    std::vector<std::string> main_names = slot_names();
    std::vector<std::pair<std::uint64_t, std::vector<std::string>>> scopes;
    scopes.reserve(group_order_.size());
    for (auto* entry : group_order_) {
        auto& group = entry->second;
        const std::uint64_t base = program.size();
        scopes.emplace_back(base, std::move(group.slot_names));
        // A wrapper's code stands for no source of its own.
        if (!group.code.empty() && group.spans.empty()) table.append_run(base, Span{});
        group.spans.for_each([&](std::uint64_t start, const Span& span) { table.append_run(base + start, span); });
        group.spans.clear();
        for (auto& [index, calls] : group.call_lists) table.add_entries(base + index, std::move(calls));
        group.call_lists.clear();
        group.code.move_into(program);
    }
    // The main program's runs (most of a large program's) are taken over, not copied.
    const std::uint64_t main_base = program.size();
    table.append_segment(main_base, std::move(main_spans));
    for (auto& [index, calls] : call_lists_) table.add_entries(main_base + index, std::move(calls));
    call_lists_.clear();
    main.move_into(program);
    table.set_size(program.size());

    for (std::size_t i = 0; i < scopes.size(); ++i) {
        const std::uint64_t last = i + 1 < scopes.size() ? scopes[i + 1].first : 1 + group_len;
        table.add_scope(scopes[i].first, last, std::move(scopes[i].second));
    }
    table.set_main_names(std::move(main_names));
    lines = std::move(table);
    return program;
}

Program Compiler::package_program(std::vector<Op> code, LineTable table) {
    return Program{std::move(code), std::exchange(callables, {}), std::exchange(properties, {}), std::move(table)};
}

OpName Compiler::op_name(std::string_view name) {
    auto it = op_names_.find(name);
    if (it == op_names_.end()) it = op_names_.emplace(std::string(name), OpName(std::string(name))).first;
    return it->second;
}

// ---- Scopes --------------------------------------------------------------------------------

std::uint64_t Compiler::declare_var(std::string_view name) {
    auto& scope = variables.back();
    if (const std::uint64_t slot = scope.find(name); slot != Scope::kNone) return slot;
    return scope.add(name);
}

std::vector<std::string> Compiler::slot_names() const { return variables.back().names(); }

std::uint64_t Compiler::readable_slot(std::string_view name) const {
    const std::uint64_t slot = variables.back().find(name);
    return unassigned_.empty() || !unassigned_.contains(name) ? slot : Scope::kNone;
}

Result<std::uint64_t> Compiler::get_var(std::string_view name) const {
    if (const std::uint64_t slot = readable_slot(name); slot != Scope::kNone) return slot;
    return fail(errors::compile(0, "Variable '" + std::string(name) + "' used before it was declared"));
}

// ---- Expressions ---------------------------------------------------------------------------

namespace {
// The kinds of expression nodes, by their index in Expr::Node.
enum : std::size_t { kBinary = 0, kGrouping = 1, kLogical = 3, kUnary = 4 };
static_assert(std::is_same_v<std::variant_alternative_t<kBinary, Expr::Node>, BinaryExpr> &&
              std::is_same_v<std::variant_alternative_t<kGrouping, Expr::Node>, GroupingExpr> &&
              std::is_same_v<std::variant_alternative_t<kLogical, Expr::Node>, LogicalExpr> &&
              std::is_same_v<std::variant_alternative_t<kUnary, Expr::Node>, UnaryExpr>);
}  // namespace

// Compiles without a call per level of the tree: what waits for an operand's code sits on
// `open_`, innermost last. An operator waits for its left operand (the left spine, followed with
// a loop) and then for its right one, a prefix operator or a grouping for its operand; each emits
// its own code once the operand's is out. So nesting of any kind costs the heap an entry, and
// the code generator's stack stays the same whatever the tree's depth.
void Compiler::expression(Expr& expr) {
    const Span outer = here_;
    const std::size_t base = open_.size();
    Expr* node = &expr;
    while (node) {
        // Down to a leaf, leaving what waits on the way.
        for (bool leaf = false; !leaf;) {
            switch (node->node.index()) {
                case kBinary: {
                    auto& b = *std::get_if<kBinary>(&node->node);
                    open_.push_back(OpenExpr{node, OpenExpr::kLeft});
                    __builtin_prefetch(b.right.get());
                    node = b.left.get();
                    break;
                }
                case kLogical: {
                    auto& l = *std::get_if<kLogical>(&node->node);
                    open_.push_back(OpenExpr{node, OpenExpr::kLeft});
                    __builtin_prefetch(l.right.get());
                    node = l.left.get();
                    break;
                }
                case kUnary:
                    open_.push_back(OpenExpr{node, OpenExpr::kOperand});
                    node = std::get_if<kUnary>(&node->node)->right.get();
                    break;
                case kGrouping:
                    open_.push_back(OpenExpr{node, OpenExpr::kOperand});
                    node = std::get_if<kGrouping>(&node->node)->expression.get();
                    break;
                default:
                    leaf = true;
                    break;
            }
        }
        here_ = node->span;
        if (auto* literal = std::get_if<LiteralExpr>(&node->node)) {
            visit_literal_expr(*literal);
        } else {
            visit_variable_expr(std::get<VariableExpr>(node->node));
        }
        // Back up, each waiting node emitting its code in its own place, until an operator's
        // right operand is next.
        node = nullptr;
        while (open_.size() > base) {
            OpenExpr& open = open_.back();
            Expr& waiting = *open.node;
            here_ = waiting.span;
            switch (waiting.node.index()) {
                case kBinary: {
                    auto& b = *std::get_if<kBinary>(&waiting.node);
                    if (open.stage == OpenExpr::kLeft) {
                        node = b.right.get();
                    } else {
                        binary_after(b);
                    }
                    break;
                }
                case kLogical: {
                    auto& l = *std::get_if<kLogical>(&waiting.node);
                    if (open.stage != OpenExpr::kLeft) {
                        logical_after(l, open.jump);
                    } else if (logical_between(l, open.jump)) {
                        node = l.right.get();
                    }
                    break;
                }
                case kUnary: unary_after(*std::get_if<kUnary>(&waiting.node)); break;
                default:
                    if (std::get_if<kGrouping>(&waiting.node)->abs) emit(OpCode::Abs);
                    break;
            }
            if (node) {
                open.stage = OpenExpr::kRight;
                break;
            }
            open_.pop_back();
        }
    }
    here_ = outer;
}

// The operator, once both operands' code is out.
void Compiler::binary_after(BinaryExpr& expr) {
    OpCode code;
    switch (expr.op.ty) {
        case TokenType::Plus: code = OpCode::Add; break;
        case TokenType::Minus: code = OpCode::Sub; break;
        case TokenType::Star: code = OpCode::Mul; break;
        case TokenType::Slash: code = OpCode::Div; break;
        case TokenType::Percent: code = OpCode::Mod; break;
        case TokenType::Caret: code = OpCode::Exp; break;
        case TokenType::EqualEqual: code = OpCode::Eq; break;
        case TokenType::BangEqual: code = OpCode::Ne; break;
        case TokenType::Less: code = OpCode::Lt; break;
        case TokenType::LessEqual: code = OpCode::Le; break;
        case TokenType::Greater: code = OpCode::Gt; break;
        case TokenType::GreaterEqual: code = OpCode::Ge; break;
        default: report(errors::compile(0, "Invalid binary operator")); return;
    }
    emit(code);
}

// The code between a logical operator's operands; false for an invalid operator, whose right
// operand is not compiled. For `and` and `or`, the jump that skips the right operand, whose
// place goes to `jump`, consumes the copy; when taken, the left value itself is the result.
bool Compiler::logical_between(LogicalExpr& expr, std::size_t& jump) {
    switch (expr.op.ty) {
        case TokenType::And:
        case TokenType::Or:
            emit(OpCode::Dup);
            jump = instructions.size();
            emit(expr.op.ty == TokenType::And ? Op::jump_unless(1) : Op::jump_if(1));
            return true;
        case TokenType::Xor:
            return true;
        default:
            emit(OpCode::Dup);
            report(errors::compile(0, "Invalid logical operator"));
            return false;
    }
}

void Compiler::logical_after(LogicalExpr& expr, std::size_t jump) {
    if (expr.op.ty == TokenType::Xor) {
        emit(OpCode::Xor);
        return;
    }
    emit(expr.op.ty == TokenType::And ? OpCode::And : OpCode::Or);
    instructions[jump].offset_ref() = static_cast<std::int64_t>(instructions.size() - jump);
}

void Compiler::unary_after(UnaryExpr& expr) {
    switch (expr.op.ty) {
        case TokenType::Minus: emit(OpCode::Neg); break;
        case TokenType::Not: emit(OpCode::Not); break;
        default: report(errors::compile(0, "Invalid unary operator")); break;
    }
}

// The visits of inner nodes, for a caller that visits one itself: expression() compiles these
// nodes without them.
void Compiler::visit_binary_expr(BinaryExpr& expr) {
    const Span own = here_;
    expression(*expr.left);
    expression(*expr.right);
    here_ = own;
    binary_after(expr);
}

void Compiler::visit_logical_expr(LogicalExpr& expr) {
    const Span own = here_;
    expression(*expr.left);
    here_ = own;
    std::size_t jump = 0;
    if (!logical_between(expr, jump)) return;
    expression(*expr.right);
    logical_after(expr, jump);
}

void Compiler::visit_grouping_expr(GroupingExpr& expr) {
    expression(*expr.expression);
    if (expr.abs) emit(OpCode::Abs);
}

void Compiler::visit_unary_expr(UnaryExpr& expr) {
    expression(*expr.right);
    unary_after(expr);
}

void Compiler::visit_literal_expr(LiteralExpr& expr) {
    std::visit(
        [&](const auto& lit) {
            using T = std::decay_t<decltype(lit)>;
            if constexpr (std::is_same_v<T, IdentLit>) {
                // The parser makes variables of identifiers; a literal one is a fault of ours.
                report(errors::compile(0, "You are actually using literal identifiers, stupid!"));
            } else if constexpr (std::is_same_v<T, StringLit>) {
                emit(Op::push(Value(std::string(lit.text))));
            } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, bool>) {
                emit(Op::push(Value(lit)));
            } else {
                emit(Op::push(Value::nil()));
            }
        },
        expr.value);
}

void Compiler::visit_variable_expr(VariableExpr& expr) {
    const std::string_view* name = expr.named ? &expr.name : nullptr;
    if (!name) {
        report(errors::compile(0, "Variable was somehow called without an associated identifier"));
        return;
    }
    // A registered property shadows a variable of the same name, declared by `use` or not.
    if (!properties.empty()) {
        std::string key(*name);
        if (properties.contains(key)) {
            if (allowed_props.contains(key)) {
                emit(Op::get(op_name(key)));
            } else {
                report(errors::undeclared_property(std::move(key)), expr.span);
            }
            return;
        }
    }
    if (const std::uint64_t slot = readable_slot(*name); slot != Scope::kNone) {
        emit(Op::load(slot));
    } else {
        report(std::move(get_var(*name).error()), expr.span);
    }
}

// ---- Statements ----------------------------------------------------------------------------

// Like expressions, statements within blocks within blocks are compiled without a call per level:
// the `if` ladders and loops whose blocks are being compiled sit on `blocks_`, innermost last,
// each with the next statement of its block. Entering one lays out what precedes its block, and
// the block's end what follows it.
void Compiler::statement(Stmt& stmt) {
    const std::size_t base = blocks_.size();
    enter_statement(stmt);
    run_blocks(base);
}

// Compiles `stmt` whole, or enters the block of an `if` or a loop, which run_blocks() goes on with.
namespace {

// Out of line: its handler has no place on the path of every statement.
[[gnu::noinline]] Status ask_interrupt_check(InterruptCheck check, void* data) {
    return guard_host("the interrupt check", {}, {}, [&] { return check(data); });
}

}  // namespace

void Compiler::enter_statement(Stmt& stmt) {
    if (stopped_) return;
    if (--interrupt_countdown_ == 0) [[unlikely]] {
        interrupt_countdown_ = kInterruptPeriod;
        if (interrupt_check_) {
            if (auto s = ask_interrupt_check(interrupt_check_, interrupt_data_); !s) {
                stopped_ = std::move(s.error());
                return;
            }
        }
    }
    const Span outer = std::exchange(here_, stmt.span);
    if (auto* ladder = std::get_if<IfStmt>(&stmt.node)) {
        enter_ladder(*ladder, outer);
    } else if (auto* loop = std::get_if<WhileStmt>(&stmt.node)) {
        enter_loop(*loop, outer);
    } else {
        stmt.accept_mut(*this);
        here_ = outer;
    }
}

// Compiles the statements of the blocks above `base` until those blocks are complete. Walking the
// tree is bound by fetching its scattered nodes, so the next statement's nodes are asked for
// while the current one compiles.
void Compiler::run_blocks(std::size_t base) {
    while (blocks_.size() > base) {
        OpenBlock& open = blocks_.back();
        StmtList& list = *open.list;
        if (open.next == list.size()) {
            leave_block();
            continue;
        }
        const std::size_t i = open.next++;
        if (i + 1 < list.size()) prefetch_subtree(list[i].get(), list[i + 1].get());
        enter_statement(*list[i]);
    }
}

// cond [not] jump_unless(t+2) T jump(e+1) E. An `else if` ladder is laid out link after link in
// one entry of `blocks_`; every link's closing jump lands after the last link's else list.
void Compiler::enter_ladder(IfStmt& first, Span outer) {
    // This ladder's exits sit above those of the ladders it is nested in.
    blocks_.push_back(OpenBlock{&first, nullptr, nullptr, 0, 0, exits_.size(), outer, false});
    enter_link();
}

// The condition of the ladder's current link, up to its block.
void Compiler::enter_link() {
    OpenBlock& open = blocks_.back();
    IfStmt& link = *open.link;
    expression(*link.condition);
    if (link.invert) emit(OpCode::Not);
    open.test = instructions.size();
    emit(Op::jump_unless(1));
    open.list = &link.then_branch;
    open.next = 0;
}

// cond [not] jump_unless(b+2) B jump(-(c+b+1)); then the body's breaks are bound to the end.
void Compiler::enter_loop(WhileStmt& loop, Span outer) {
    const std::size_t start = instructions.size();
    expression(*loop.condition);
    if (loop.invert) emit(OpCode::Not);
    const std::size_t test = instructions.size();
    emit(Op::jump_unless(1));
    blocks_.push_back(OpenBlock{nullptr, &loop, &loop.body, 0, test, start, outer, false});
}

// The block on top is complete: a loop's ends it; a link's goes on to the next link or to the
// ladder's else list, whose end ends the ladder.
void Compiler::leave_block() {
    OpenBlock& open = blocks_.back();
    if (open.loop) {
        emit(Op::jump(static_cast<std::int64_t>(open.start) - static_cast<std::int64_t>(instructions.size())));
        instructions[open.test].offset_ref() = static_cast<std::int64_t>(instructions.size() - open.test);
        bind_breaks(open.start);
    } else if (!open.in_else) {
        const std::size_t exit = instructions.size();
        emit(Op::jump(1));  // not 0: that is a break placeholder
        instructions[open.test].offset_ref() = static_cast<std::int64_t>(exit + 1 - open.test);
        exits_.push_back(exit);
        auto& rest = open.link->else_branch;
        if (rest.size() == 1) {
            if (auto* next = std::get_if<IfStmt>(&rest.front()->node)) {
                open.link = next;
                here_ = rest.front()->span;
                enter_link();
                return;
            }
        }
        open.in_else = true;
        open.list = &rest;
        open.next = 0;
        return;
    } else {
        const std::size_t end = instructions.size();
        for (std::size_t i = open.start; i < exits_.size(); ++i) {
            instructions[exits_[i]].offset_ref() = static_cast<std::int64_t>(end - exits_[i]);
        }
        exits_.resize(open.start);
    }
    here_ = open.outer;
    blocks_.pop_back();
}

void Compiler::scope_statement(Stmt& stmt) {
    if (std::holds_alternative<IfStmt>(stmt.node) || std::holds_alternative<WhileStmt>(stmt.node)) {
        reserve_block_variables(stmt);
    }
    statement(stmt);
    if (!unassigned_.empty()) unassigned_.clear();
}

void Compiler::reserve_block_variables(Stmt& stmt) {
    std::vector<std::string_view> names;
    collect_in_blocks(stmt, names);
    if (names.empty()) return;
    const Span outer = std::exchange(here_, stmt.span);
    for (std::string_view name : names) {
        // The same code as an assignment of nil, so the slot is filled whatever lies above.
        emit(Op::push(Value::nil()));
        emit(Op::store(declare_var(name)));
        unassigned_.emplace(name);
    }
    here_ = outer;
}

// The variables first assigned in the blocks of `stmt` (if it has any) or the blocks nested in
// them, in source order, that the scope does not know yet; properties are written, not declared,
// and are left out. The blocks still being read are kept in a list, not in a call per level, and
// an else-if ladder's links are followed one after the other.
void Compiler::collect_in_blocks(Stmt& stmt, std::vector<std::string_view>& names) {
    std::vector<Reading>& open = reading_;
    const auto enter = [&open](Stmt& s) {
        if (auto* w = std::get_if<WhileStmt>(&s.node)) {
            open.push_back(Reading{&w->body, 0, nullptr});
        } else if (auto* i = std::get_if<IfStmt>(&s.node)) {
            open.push_back(Reading{&i->then_branch, 0, i});
        }
    };
    const std::size_t base = open.size();
    enter(stmt);
    while (open.size() > base) {
        Reading& r = open.back();
        if (r.next < r.list->size()) {
            Stmt& s = *(*r.list)[r.next++];
            auto* v = std::get_if<VarStmt>(&s.node);
            if (!v) {
                enter(s);
                continue;
            }
            const std::string_view* name = v->name.ident();
            if (!name || variables.back().contains(*name)) continue;
            if (!properties.empty() && properties.contains(std::string(*name))) continue;
            if (std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(*name);
        } else if (r.link) {
            auto& rest = r.link->else_branch;
            IfStmt* next = rest.size() == 1 ? std::get_if<IfStmt>(&rest.front()->node) : nullptr;
            r = next ? Reading{&next->then_branch, 0, next} : Reading{&rest, 0, nullptr};
        } else {
            open.pop_back();
        }
    }
}

void Compiler::visit_var_stmt(VarStmt& stmt) {
    expression(*stmt.value);
    const std::string_view* name = stmt.name.ident();
    if (!name) {
        report(errors::compile(0, "Invalid variable name"));
        return;
    }
    if (auto prop = properties.empty() ? properties.end() : properties.find(std::string(*name));
        prop != properties.end()) {
        const std::string& key = prop->first;
        // Writing needs no `use`, but the host decides now whether the property takes writes.
        auto settable = call_host("settable", "property", key, [&] { return prop->second->settable(); });
        if (!settable) {
            report(std::move(settable.error()), stmt.name.span);
        } else if (!*settable) {
            report(errors::compile(0, "External property '" + key + "' not settable"), stmt.name.span);
        } else {
            emit(Op::set(op_name(key)));
        }
        return;
    }
    if (!unassigned_.empty()) {
        if (auto it = unassigned_.find(*name); it != unassigned_.end()) unassigned_.erase(it);
    }
    emit(Op::store(declare_var(*name)));
}

void Compiler::visit_use_stmt(UseStmt& stmt) {
    const std::string_view* name = stmt.name.ident();
    if (!name) {
        report(errors::compile(0, "'use' statements must only use identifiers"));
        return;
    }
    std::string key(*name);
    if (!properties.contains(key)) {
        report(errors::unknown_property(std::move(key)), stmt.name.span);
        return;
    }
    allowed_props.insert(std::move(key));
}

// The visits of block statements, for a caller that visits one itself: statement() enters
// these blocks without them.
void Compiler::visit_if_stmt(IfStmt& stmt) {
    const std::size_t base = blocks_.size();
    enter_ladder(stmt, here_);
    run_blocks(base);
}

void Compiler::visit_while_stmt(WhileStmt& stmt) {
    const std::size_t base = blocks_.size();
    enter_loop(stmt, here_);
    run_blocks(base);
}

void Compiler::bind_breaks(std::size_t from) {
    // Inner loops have bound theirs already, so every placeholder left here is this loop's.
    const std::size_t end = instructions.size();
    for (std::size_t i = from; i < end; ++i) {
        Op& op = instructions[i];
        if (op.code == OpCode::Jump && op.offset() == 0) op.offset_ref() = static_cast<std::int64_t>(end - i);
    }
}

void Compiler::visit_break_stmt(BreakStmt&) { emit(Op::jump(0)); }
void Compiler::visit_yield_stmt(YieldStmt&) { emit(OpCode::Yield); }
void Compiler::visit_return_stmt(ReturnStmt&) { emit(OpCode::Return); }

// ---- Groups and calls ------------------------------------------------------------------------

void Compiler::store_group(CompiledGroup group) {
    if (group_order_.size() == group_order_.capacity()) group_order_.reserve(2 * group_order_.size() + 8);
    // Made in place from `group`, which try_emplace leaves alone when the name is taken.
    auto [it, inserted] = groups.try_emplace(group.data.name, std::move(group));
    if (inserted) {
        group_order_.push_back(&*it);
    } else {
        it->second = std::move(group);
    }
}

void Compiler::visit_group_stmt(GroupStmt& stmt) {
    std::string name(stmt.name.lexeme);
    begin_scope();
    if (callables.contains(name)) {
        report(errors::duplicate_callable(std::move(name)), stmt.name.span);
        end_scope();
        return;
    }
    std::vector<Arg> params;
    params.reserve(stmt.params.size());
    std::size_t values = 0;
    for (const Token& p : stmt.params) {
        if (p.ty == TokenType::Word) {
            params.push_back(Arg::word(std::string(p.lexeme)));
            continue;
        }
        const std::string_view* id = p.ident();
        declare_var(id ? *id : p.lexeme);
        params.push_back(Arg::value());
        ++values;
    }
    SpanRuns code_spans;
    CallLists code_calls;
    Code code = isolate(
        [&] {
            emit(Op::label(name));
            for (auto& s : stmt.statements) scope_statement(*s);
            // The caller's arguments are this frame's lowest slots; the pops leave as many values
            // behind as the body declared further variables, which the caller's stack tolerates.
            for (std::size_t i = 0; i < values; ++i) emit(OpCode::Pop);
            emit(OpCode::Return);
        },
        code_spans, code_calls);
    CompiledGroup group(GroupData{std::move(name), std::move(params)}, std::move(code));
    group.spans = std::move(code_spans);
    group.call_lists = std::move(code_calls);
    group.slot_names = variables.back().take_names();
    store_group(std::move(group));
    end_scope();
}

std::vector<Arg> Compiler::describe(const ExecStmt& call, std::uint64_t& arity) {
    std::vector<Arg> args;
    args.reserve(call.args.size());
    arity = 0;
    for (const auto& a : call.args) {
        if (a.is_word()) {
            args.push_back(Arg::word(std::string(a.word())));
        } else {
            args.push_back(Arg::value());
            ++arity;
        }
    }
    return args;
}

Compiler::Callee* Compiler::callee(std::string_view name) {
    RecentCallee& recent = recent_callees_[recent_slot(name)];
    if (recent.callee && name == recent.name) return recent.callee;
    if (auto it = callees_.find(name); it != callees_.end()) {
        recent = {it->first, &it->second};
        return &it->second;
    }
    std::string key(name);
    Callee found;
    if (auto g = groups.find(key); g != groups.end()) {
        found.group = &g->second;
    } else if (auto c = callables.find(key); c != callables.end()) {
        found.native = c->second.get();
    } else {
        return nullptr;
    }
    found.name = op_name(name);
    const auto made = callees_.emplace(std::move(key), std::move(found)).first;
    recent = {made->first, &made->second};
    return &made->second;
}

Status Compiler::check_call(Callee* callee, const ExecStmt& call, std::uint64_t& arity) {
    if (!callee) return fail(errors::unknown_callable(std::string(call.name.lexeme)));
    if (callee->native) {
        std::vector<Arg> args = describe(call, arity);
        return call_host("check_syntax", "action", call.name.lexeme,
                         [&] { return callee->native->check_syntax(std::move(args)); });
    }
    arity = static_cast<std::uint64_t>(
        std::count_if(call.args.begin(), call.args.end(), [](const auto& a) { return a.is_value(); }));
    return callee->group->check(call);
}

void Compiler::visit_exec_stmt(ExecStmt& stmt) {
    Callee* c = callee(stmt.name.lexeme);
    std::uint64_t arity = 0;
    if (auto ok = check_call(c, stmt, arity); !ok) {
        report(std::move(ok.error()), blame(ok.error(), stmt));
        return;
    }
    for (auto& a : stmt.args) {
        if (a.is_value()) expression(a.value());
    }
    emit(Op::call(c->name, arity));
}

const std::string& Compiler::wrapper_for(Callee& callable, std::uint64_t arity, const ExecStmt& call) {
    // Its code is the same for every call of that arity, and no call in a script can name it (so
    // nothing checks its parameters again): one is made, at the first call.
    for (const auto& [a, wrapper] : callable.wrappers)
        if (a == arity) return wrapper;
    // The first arity keeps "#name"; others append their arity. No word can spell either name,
    // since words never contain '#', and the loop keeps two keys from sharing one.
    std::string name = "#";
    name += callable.name.str();
    const std::string suffix = std::to_string(arity);
    while (groups.contains(name)) {
        name += '#';
        name += suffix;
    }
    std::uint64_t value_args = 0;
    std::vector<Arg> params = describe(call, value_args);
    Code code;
    code.push_back(Op::label(name));
    code.push_back(Op::call(callable.name, arity));
    code.push_back(Op::simple(OpCode::Return));
    callable.wrappers.reserve(callable.wrappers.size() + 1);
    store_group(CompiledGroup(GroupData{name, std::move(params)}, std::move(code)));
    return callable.wrappers.emplace_back(arity, std::move(name)).second;
}

void Compiler::visit_parallel_stmt(ParallelStmt& stmt) {
    std::vector<CallTarget> targets;
    targets.reserve(stmt.calls.size());
    for (const ExecStmt& call : stmt.calls) {
        Callee* c = callee(call.name.lexeme);
        std::uint64_t arity = 0;
        if (auto ok = check_call(c, call, arity); !ok) {
            report(std::move(ok.error()), blame(ok.error(), call));
            return;  // the whole statement is dropped
        }
        // A branch always runs a group: a native call gets a wrapper group of its own.
        targets.push_back(CallTarget{c->native ? wrapper_for(*c, arity, call) : c->name.str(), arity});
    }
    // Reversed, so that the first branch's arguments end on top, in source order.
    for (auto call = stmt.calls.rbegin(); call != stmt.calls.rend(); ++call) {
        for (auto a = call->args.rbegin(); a != call->args.rend(); ++a) {
            if (a->is_value()) expression(a->value());
        }
    }
    if (here_.known()) {
        std::vector<Span> calls;
        calls.reserve(stmt.calls.size());
        for (const ExecStmt& call : stmt.calls) calls.push_back(call.span);
        call_lists_.emplace_back(instructions.size(), std::move(calls));
    }
    emit(stmt.race ? Op::call_race(std::move(targets)) : Op::call_parallel(std::move(targets)));
}

}  // namespace vesk
