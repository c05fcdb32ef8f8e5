#include "interpreter/interpreter.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <iterator>
#include <limits>
#include <unordered_set>

namespace vesk {

namespace {

constexpr std::size_t kNowhere = std::numeric_limits<std::size_t>::max();
constexpr std::string_view kEndGroup = "__end";

// A jump's absolute target, or kNowhere when it falls outside every possible address: the next
// fetch then finds no instruction and the context ends.
std::size_t jump_target(std::size_t address, std::int64_t offset) {
    std::int64_t target = 0;
    if (__builtin_add_overflow(static_cast<std::int64_t>(address), offset, &target) || target < 0)
        return kNowhere;
    return static_cast<std::size_t>(target);
}

}  // namespace

// ---- contexts --------------------------------------------------------------------------

ExecutionContext::~ExecutionContext() {
    std::vector<std::unique_ptr<ExecutionContext>> pending = std::move(dependencies);
    while (!pending.empty()) {
        std::unique_ptr<ExecutionContext> c = std::move(pending.back());
        pending.pop_back();
        for (auto& d : c->dependencies) pending.push_back(std::move(d));
        c->dependencies.clear();
    }
}

void ExecutionContext::add_dependency(std::unique_ptr<ExecutionContext> child) {
    child->parent = this;
    dependencies.push_back(std::move(child));
}

// ---- construction ----------------------------------------------------------------------

struct Interpreter::Decoded {
    OpCode code = OpCode::Return;
    std::uint64_t operand = 0;        // slot, arity, absolute jump target or branch list index
    const Value* constant = nullptr;  // Push
    Prop* prop = nullptr;             // Get, Set
    CallableGenerator* native = nullptr;  // Call of a native action
    std::size_t group = kNowhere;     // Call of a group
};

enum class Interpreter::Pause : std::uint8_t { Continue, Yield, ThreadsAdded, CallEnd, Stop, Failed };

Interpreter::Interpreter(std::vector<Op> program)
    : program_(std::move(program)),
      root_(std::make_unique<ExecutionContext>(0)),
      groups_(scan_groups(program_)) {}

Interpreter::Interpreter(Interpreter&&) noexcept = default;
Interpreter& Interpreter::operator=(Interpreter&&) noexcept = default;
Interpreter::~Interpreter() = default;

Interpreter Interpreter::from_program(Program program) {
    Interpreter interp(std::move(program.code));
    interp.callables_ = std::move(program.callables);
    interp.props_ = std::move(program.props);
    return interp;
}

Result<Interpreter> Interpreter::from_ir(std::string_view text) {
    auto program = parse_program(text);
    if (!program) return fail(program.error());
    return Interpreter(std::move(*program));
}

std::unordered_map<std::string, std::size_t> Interpreter::scan_groups(const std::vector<Op>& program) {
    std::unordered_map<std::string, std::size_t> groups;
    for (std::size_t a = 0; a < program.size(); ++a)
        if (program[a].code == OpCode::Label) groups[program[a].name] = a;
    return groups;
}

void Interpreter::ensure_decoded() {
    if (!decoded_stale_) return;
    decoded_.clear();
    branch_targets_.clear();
    decoded_.reserve(program_.size());
    for (std::size_t a = 0; a < program_.size(); ++a) {
        const Op& op = program_[a];
        Decoded d;
        d.code = op.code;
        switch (op.code) {
            case OpCode::Load:
            case OpCode::Store: d.operand = op.slot; break;
            case OpCode::Push: d.constant = &op.value; break;
            case OpCode::Jump:
            case OpCode::JumpUnless:
            case OpCode::JumpIf: d.operand = jump_target(a, op.offset); break;
            case OpCode::Get:
            case OpCode::Set:
                if (auto it = props_.find(op.name); it != props_.end()) d.prop = it->second.get();
                break;
            case OpCode::Call:
                d.operand = op.slot;
                if (auto it = callables_.find(op.name); it != callables_.end()) d.native = it->second.get();
                if (auto it = groups_.find(op.name); it != groups_.end()) d.group = it->second;
                break;
            case OpCode::CallParallel:
            case OpCode::CallRace: {
                std::vector<std::size_t> targets;
                for (const auto& c : op.calls) {
                    auto it = groups_.find(c.name);
                    targets.push_back(it == groups_.end() ? kNowhere : it->second);
                }
                d.operand = branch_targets_.size();
                branch_targets_.push_back(std::move(targets));
                break;
            }
            default: break;
        }
        decoded_.push_back(d);
    }
    decoded_stale_ = false;
}

// ---- state -----------------------------------------------------------------------------

// The state lock is only ever held for a read or a write; finding it held means another thread
// is inside the interpreter, which is reported instead of waited for.
Result<InternalState> Interpreter::read_state() const {
    std::unique_lock lock(*state_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return fail(Error::threading_error());
    return state_;
}

Status Interpreter::set_state(InternalState s) {
    std::unique_lock lock(*state_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return fail(Error::threading_error());
    state_ = s;
    return {};
}

InternalState Interpreter::state() const {
    auto s = read_state();
    return s ? *s : InternalState::Active;
}

// ---- registration and verification -----------------------------------------------------

Status Interpreter::register_callable(std::string name, std::unique_ptr<CallableGenerator> generator) {
    auto st = read_state();
    if (!st) return fail(st.error());
    if (*st != InternalState::Unstarted) return fail(Error::interpreter_active());
    if (callables_.contains(name) || groups_.contains(name)) return fail(Error::duplicate_callable(std::move(name)));
    callables_.emplace(std::move(name), std::move(generator));
    decoded_stale_ = true;
    return {};
}

Status Interpreter::register_property(std::string name, std::unique_ptr<Prop> prop) {
    auto st = read_state();
    if (!st) return fail(st.error());
    if (*st != InternalState::Unstarted) return fail(Error::interpreter_active());
    if (props_.contains(name)) return fail(Error::duplicate_property(std::move(name)));
    props_.emplace(std::move(name), std::move(prop));
    decoded_stale_ = true;
    return {};
}

std::vector<Error> Interpreter::verify_externals() const {
    std::vector<Error> errors;
    std::unordered_set<std::string> reported;  // shared by property and callable names
    const auto report_once = [&](const std::string& name, Error e) {
        if (reported.insert(name).second) errors.push_back(std::move(e));
    };
    const auto check_callable = [&](std::size_t a, const std::string& name) {
        if (!callables_.contains(name) && !groups_.contains(name))
            report_once(name, Error::unregistered_callable(a, name));
    };
    for (std::size_t a = 0; a < program_.size(); ++a) {
        const Op& op = program_[a];
        switch (op.code) {
            case OpCode::Get:
                if (!props_.contains(op.name)) report_once(op.name, Error::unregistered_property(a, op.name));
                break;
            case OpCode::Set:
                if (auto it = props_.find(op.name); it != props_.end()) {
                    auto settable = it->second->settable();
                    if (!settable) errors.push_back(settable.error());
                    else if (!*settable) report_once(op.name, Error::unsettable_property(a, op.name));
                } else {
                    report_once(op.name, Error::unregistered_property(a, op.name));
                }
                break;
            case OpCode::Call: check_callable(a, op.name); break;
            case OpCode::CallParallel:
            case OpCode::CallRace:
                for (const auto& c : op.calls) check_callable(a, c.name);
                break;
            default: break;
        }
    }
    return errors;
}

// ---- one instruction -------------------------------------------------------------------

Interpreter::Pause Interpreter::fail_with(Error e) {
    pending_error_ = std::move(e);
    return Pause::Failed;
}

Result<ExecutionState> Interpreter::step_with(ExecutionContext& context) {
    ensure_decoded();
    switch (run_context(context, true)) {
        case Pause::Continue: return ExecutionState::Continue;
        case Pause::Yield: return ExecutionState::Yield;
        case Pause::ThreadsAdded: return ExecutionState::ThreadsAdded;
        case Pause::CallEnd: return ExecutionState::CallEnd;
        case Pause::Stop: return ExecutionState::Stop;
        case Pause::Failed: break;
    }
    Error e = std::move(*pending_error_);
    pending_error_.reset();
    return fail(std::move(e));
}

// The dispatch loop: runs `ctx` until an outcome other than Continue (or one instruction when
// `single`). Errors are parked in `pending_error_` so the loop itself never builds an expected.
Interpreter::Pause Interpreter::run_context(ExecutionContext& ctx, bool single) {
    std::vector<Value>& stack = ctx.stack;
    const Decoded* const code = decoded_.data();
    const std::size_t size = decoded_.size();

    // Pops the two operands of a binary instruction. On underflow the values popped so far are
    // gone, as for any failing instruction.
#define VESK_OPERANDS()                                                    \
    if (stack.size() < 2) {                                                \
        stack.clear();                                                     \
        return fail_with(Error::stack_underflow(address));                 \
    }                                                                      \
    Value& left = stack[stack.size() - 2];                                 \
    Value& right = stack.back();
#define VESK_BOTH_NUMBERS()                                                \
    if (!left.is_number() || !right.is_number()) {                         \
        stack.resize(stack.size() - 2);                                    \
        return fail_with(Error::type("Both operands must be numbers"));    \
    }
#define VESK_ARITH(expr)                                                   \
    {                                                                      \
        VESK_OPERANDS() VESK_BOTH_NUMBERS()                                \
        const double l = left.number(), r = right.number();               \
        left.number_ref() = (expr);                                        \
        stack.pop_back();                                                  \
        break;                                                             \
    }
#define VESK_COMPARE(expr)                                                 \
    {                                                                      \
        VESK_OPERANDS() VESK_BOTH_NUMBERS()                                \
        const double l = left.number(), r = right.number();               \
        left.set_bool(expr);                                               \
        stack.pop_back();                                                  \
        break;                                                             \
    }
#define VESK_LOGIC(expr)                                                   \
    {                                                                      \
        VESK_OPERANDS()                                                    \
        const bool l = left.truthy(), r = right.truthy();                  \
        left.set_bool(expr);                                               \
        stack.pop_back();                                                  \
        break;                                                             \
    }

    for (;;) {
        const std::size_t address = ctx.ip;
        if (address >= size) return Pause::Stop;
        const Decoded& in = code[address];
        ctx.ip = address + 1;
        switch (in.code) {
            case OpCode::Load: {
                const std::size_t base = ctx.stack_offset();
                if (base > stack.size() || in.operand >= stack.size() - base)
                    return fail_with(Error::index_out_of_bounds(address));
                stack.push_back(stack[base + in.operand]);
                break;
            }
            case OpCode::Store: {
                const std::size_t base = ctx.stack_offset();
                if (stack.size() > base && stack.size() - base - 1 > in.operand) {
                    stack[base + in.operand] = std::move(stack.back());
                    stack.pop_back();
                }
                break;
            }
            case OpCode::Push: stack.push_back(*in.constant); break;
            case OpCode::Pop:
                if (!stack.empty()) stack.pop_back();
                break;
            case OpCode::Dup:
                if (stack.empty()) return fail_with(Error::stack_underflow(address));
                stack.push_back(stack.back());
                break;
            case OpCode::Add: {
                VESK_OPERANDS()
                if (left.is_number() && right.is_number()) {
                    left.number_ref() += right.number();
                } else if (left.is_string() && right.is_string()) {
                    left.string_ref() += right.string();
                } else {
                    const char* msg = left.is_number()   ? "Right operand must be a number"
                                      : left.is_string() ? "Right operand must be a string"
                                                         : "Operands must be a number or a string";
                    stack.resize(stack.size() - 2);
                    return fail_with(Error::type(msg));
                }
                stack.pop_back();
                break;
            }
            case OpCode::Sub: VESK_ARITH(l - r)
            case OpCode::Mul: VESK_ARITH(l * r)
            case OpCode::Div: VESK_ARITH(l / r)
            case OpCode::Mod: VESK_ARITH(std::fmod(l, r))
            case OpCode::Exp: VESK_ARITH(std::pow(l, r))
            case OpCode::Lt: VESK_COMPARE(l < r)
            case OpCode::Le: VESK_COMPARE(l <= r)
            case OpCode::Gt: VESK_COMPARE(l > r)
            case OpCode::Ge: VESK_COMPARE(l >= r)
            case OpCode::And: VESK_LOGIC(l && r)
            case OpCode::Or: VESK_LOGIC(l || r)
            case OpCode::Xor: VESK_LOGIC(l != r)
            case OpCode::Eq:
            case OpCode::Ne: {
                VESK_OPERANDS()
                const bool equal = left == right;
                left.set_bool(in.code == OpCode::Eq ? equal : !equal);
                stack.pop_back();
                break;
            }
            case OpCode::Not:
                if (stack.empty()) return fail_with(Error::stack_underflow(address));
                stack.back().set_bool(!stack.back().truthy());
                break;
            case OpCode::Neg:
            case OpCode::Abs: {
                if (stack.empty()) return fail_with(Error::stack_underflow(address));
                Value& top = stack.back();
                if (!top.is_number())
                    return fail_with(Error::type(in.code == OpCode::Neg ? "Only numbers can be negated"
                                                                         : "Absolute value only works with numbers"));
                top.number_ref() = in.code == OpCode::Neg ? -top.number() : std::fabs(top.number());
                break;
            }
            case OpCode::Jump: ctx.ip = in.operand; break;
            case OpCode::JumpUnless:
            case OpCode::JumpIf: {
                if (stack.empty()) return fail_with(Error::stack_underflow(address));
                const bool truth = stack.back().truthy();
                stack.pop_back();
                if (truth == (in.code == OpCode::JumpIf)) ctx.ip = in.operand;
                break;
            }
            case OpCode::Label: break;
            case OpCode::Yield: return Pause::Yield;
            case OpCode::Return:
                if (ctx.call_stack.empty()) return Pause::Stop;
                ctx.ip = ctx.call_stack.back().return_addr;
                ctx.call_stack.pop_back();
                break;
            case OpCode::Get: {
                if (!in.prop) return fail_with(Error::unregistered_property(address, program_[address].name));
                auto value = in.prop->get();
                if (!value) return fail_with(std::move(value.error()));
                stack.push_back(std::move(*value));
                break;
            }
            case OpCode::Set: {
                if (stack.empty()) return fail_with(Error::stack_underflow(address));
                Value value = std::move(stack.back());
                stack.pop_back();
                if (!in.prop) return fail_with(Error::unregistered_property(address, program_[address].name));
                if (auto s = in.prop->set(std::move(value)); !s) return fail_with(std::move(s.error()));
                break;
            }
            case OpCode::Call: {
                const Pause p = call_instruction(ctx, in, address);
                if (p != Pause::Continue) return p;
                break;
            }
            case OpCode::CallParallel:
            case OpCode::CallRace: {
                const Pause p = start_branches(ctx, in, address);
                if (p != Pause::Continue) return p;
                break;
            }
        }
        if (single) return Pause::Continue;
    }
#undef VESK_OPERANDS
#undef VESK_BOTH_NUMBERS
#undef VESK_ARITH
#undef VESK_COMPARE
#undef VESK_LOGIC
}

// ---- calls -----------------------------------------------------------------------------

Interpreter::Pause Interpreter::call_instruction(ExecutionContext& ctx, const Decoded& in, std::size_t address) {
    if (in.native) return native_call(ctx, *in.native, in.operand, address);
    if (in.group != kNowhere) return group_call(ctx, in.group, in.operand, address);
    return fail_with(Error::unregistered_callable(address, program_[address].name));
}

Interpreter::Pause Interpreter::native_call(ExecutionContext& ctx, CallableGenerator& gen, std::uint64_t arity,
                                            std::size_t address) {
    if (ctx.current_callable && ctx.callable_failed) {
        // A Call reached after the context's previous callable failed: that one is abandoned.
        active_callables_.erase(*ctx.current_callable);
        ctx.current_callable.reset();
        ctx.callable_failed = false;
    }
    if (!ctx.current_callable) {
        std::vector<Value>& stack = ctx.stack;
        if (arity > stack.size()) {
            stack.clear();
            return fail_with(Error::stack_underflow(address));
        }
        const auto first = stack.end() - static_cast<std::ptrdiff_t>(arity);
        std::vector<Value> args(std::make_move_iterator(first), std::make_move_iterator(stack.end()));
        stack.erase(first, stack.end());
        auto callable = gen.generate(std::move(args));
        if (!callable) return fail_with(std::move(callable.error()));
        if (!*callable) return fail_with(Error::invalid_callable("nothing"));
        const std::uint32_t key = callable_index_;
        if (!active_callables_.try_emplace(key, std::move(*callable)).second)
            return fail_with(Error::call("Too many native calls without a reset"));
        ++callable_index_;
        ctx.current_callable = key;
    }
    auto it = active_callables_.find(*ctx.current_callable);
    auto done = it->second->call();
    if (!done) {
        ctx.callable_failed = true;
        return fail_with(std::move(done.error()));
    }
    if (*done) {
        active_callables_.erase(it);
        ctx.current_callable.reset();
        return Pause::CallEnd;
    }
    ctx.ip = address;  // poll the same callable again on the next pass
    return Pause::Yield;
}

Interpreter::Pause Interpreter::group_call(ExecutionContext& ctx, std::size_t target, std::uint64_t arity,
                                           std::size_t address) {
    if (arity > ctx.stack.size()) return fail_with(Error::stack_underflow(address));
    ctx.call_stack.push_back(StackFrame{ctx.ip, ctx.stack.size() - static_cast<std::size_t>(arity)});
    ctx.ip = target;
    return Pause::Continue;
}

Interpreter::Pause Interpreter::start_branches(ExecutionContext& ctx, const Decoded& in, std::size_t address) {
    const std::vector<CallTarget>& calls = program_[address].calls;
    const std::vector<std::size_t>& targets = branch_targets_[in.operand];
    if (in.code == OpCode::CallRace) ctx.make_race();
    else ctx.make_parallel();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (targets[i] == kNowhere) return fail_with(Error::invalid_call(address));
        auto branch = std::make_unique<ExecutionContext>(targets[i]);
        // The branch's slot 0 is the waiting context's top value: the first entry takes the
        // topmost values.
        for (std::uint64_t k = 0; k < calls[i].arity; ++k) {
            if (ctx.stack.empty()) return fail_with(Error::stack_underflow(address));
            branch->stack.push_back(std::move(ctx.stack.back()));
            ctx.stack.pop_back();
        }
        if (calls[i].name.starts_with('#')) branch->set_native_proxy();
        ctx.add_dependency(std::move(branch));
    }
    return calls.empty() ? Pause::Continue : Pause::ThreadsAdded;
}

// ---- branches --------------------------------------------------------------------------

Status Interpreter::release_callable(ExecutionContext& ctx, bool terminate_it) {
    if (!ctx.current_callable) return {};
    const std::uint32_t key = *ctx.current_callable;
    ctx.current_callable.reset();
    ctx.callable_failed = false;
    auto it = active_callables_.find(key);
    if (it == active_callables_.end()) return {};
    if (terminate_it) {
        if (auto s = it->second->terminate(); !s) return s;
    }
    active_callables_.erase(it);
    return {};
}

// Ends every branch of `ctx` (a decided race): the branches' own native calls first, in order,
// then every call deeper inside them; afterwards no context of these subtrees runs again.
Status Interpreter::cut_branches(ExecutionContext& ctx) {
    std::vector<ExecutionContext*> subtree;
    for (auto& b : ctx.dependencies) subtree.push_back(b.get());
    for (std::size_t i = 0; i < subtree.size(); ++i)
        for (auto& d : subtree[i]->dependencies) subtree.push_back(d.get());
    for (ExecutionContext* c : subtree)
        if (auto s = release_callable(*c, c->active); !s) return s;
    for (ExecutionContext* c : subtree) c->finalize();
    return {};
}

void Interpreter::discard(std::vector<std::unique_ptr<ExecutionContext>>& branches) {
    for (auto& b : branches) graveyard_.push_back(std::move(b));
    branches.clear();
}

Status Interpreter::tidy(ExecutionContext& ctx) {
    auto& deps = ctx.dependencies;
    if (deps.empty()) return {};
    const auto finished = [](const std::unique_ptr<ExecutionContext>& b) { return !b->active; };
    if (ctx.dependency_type == GroupKind::Race) {
        if (std::any_of(deps.begin(), deps.end(), finished)) {
            if (auto s = cut_branches(ctx); !s) return s;
            discard(deps);
        }
        return {};
    }
    auto keep = deps.begin();
    for (auto& b : deps) {
        if (finished(b)) graveyard_.push_back(std::move(b));
        else *keep++ = std::move(b);
    }
    deps.erase(keep, deps.end());
    return {};
}

// ---- the pass --------------------------------------------------------------------------

Result<InterpreterState> Interpreter::pass() {
    std::deque<ExecutionContext*> queue{root_.get()};
    const auto enqueue_branches = [&](ExecutionContext& c) {
        for (auto& d : c.dependencies) queue.push_back(d.get());
    };
    while (!queue.empty()) {
        ExecutionContext& ctx = *queue.front();
        queue.pop_front();
        if (!ctx.active) continue;
        if (auto s = tidy(ctx); !s) return fail(s.error());
        if (!ctx.dependencies.empty()) {
            enqueue_branches(ctx);
            continue;
        }
        ctx.make_sequential();
        switch (run_context(ctx, false)) {
            case Pause::Continue:
            case Pause::Yield: break;
            case Pause::ThreadsAdded: enqueue_branches(ctx); break;
            case Pause::CallEnd:
                if (!ctx.native_proxy) break;
                ctx.finalize();
                if (ctx.parent && ctx.parent->dependency_type == GroupKind::Race) {
                    if (auto s = cut_branches(*ctx.parent); !s) return fail(s.error());
                }
                break;
            case Pause::Stop:
                ctx.finalize();
                if (ctx.parent && ctx.parent->dependency_type == GroupKind::Race) {
                    if (auto s = cut_branches(*ctx.parent); !s) return fail(s.error());
                    queue.push_back(ctx.parent);
                }
                break;
            case Pause::Failed: {
                Error e = std::move(*pending_error_);
                pending_error_.reset();
                return fail(std::move(e));
            }
        }
    }
    return root_->active ? InterpreterState::Yield : InterpreterState::Stop;
}

Result<InterpreterState> Interpreter::step() {
    auto state = read_state();
    if (!state) return fail(state.error());
    // A finished program never runs again by itself: a machine must not repeat its moves
    // because the host called run() once too often. reset() starts a new run.
    if (*state == InternalState::Finished) return InterpreterState::Stop;
    ensure_decoded();
    if (*state == InternalState::Unstarted) {
        auto errors = verify_externals();
        if (!errors.empty()) return fail(std::move(errors.front()));
    }
    const bool ending = *state == InternalState::Ending;
    if (!ending) {
        if (auto s = set_state(InternalState::Active); !s) return fail(s.error());
    }
    auto outcome = pass();
    graveyard_.clear();
    if (!outcome) return outcome;
    if (*outcome == InterpreterState::Yield) {
        if (!ending) {
            if (auto s = set_state(InternalState::Suspended); !s) return fail(s.error());
        }
        return InterpreterState::Yield;
    }
    if (!ending) {
        if (auto s = run_end(); !s) return fail(s.error());
    }
    return InterpreterState::Stop;
}

Status Interpreter::run_end() {
    if (auto s = set_state(InternalState::Ending); !s) return s;
    ensure_decoded();
    root_ = std::make_unique<ExecutionContext>(0);
    if (auto it = groups_.find(std::string(kEndGroup)); it != groups_.end()) {
        root_->ip = it->second;
        for (;;) {
            auto r = step();
            if (!r) return fail(r.error());
            if (*r == InterpreterState::Stop) break;
        }
    }
    return set_state(InternalState::Finished);
}

Status Interpreter::end() {
    auto state = read_state();
    if (!state) return fail(state.error());
    if (*state == InternalState::Finished) return {};  // stopping twice must not run __end twice
    // Depth-first, last branch first.
    std::vector<ExecutionContext*> work{root_.get()};
    while (!work.empty()) {
        ExecutionContext* c = work.back();
        work.pop_back();
        for (auto& d : c->dependencies) work.push_back(d.get());
        if (auto s = release_callable(*c, c->active); !s) return s;
    }
    return run_end();
}

Status Interpreter::reset() {
    auto state = read_state();
    if (!state) return fail(state.error());
    if (*state == InternalState::Active || *state == InternalState::Ending) return fail(Error::interpreter_active());
    active_callables_.clear();
    callable_index_ = 0;
    root_ = std::make_unique<ExecutionContext>(0);
    return set_state(InternalState::Unstarted);
}

}  // namespace vesk
