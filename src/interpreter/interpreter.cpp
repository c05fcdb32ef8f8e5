#include "common/errors.h"
#include "interpreter/machine.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <iterator>
#include <optional>
#include <limits>
#include <unordered_set>

#include "common/host_call.h"
#include "common/polled_callable.h"
#include "common/spare_blocks.h"
#include "interpreter/context.h"

namespace vesk {

namespace {

// Gives a borrowed vector (storage kept between uses, so that its capacity spares later work any
// allocation) back to its owner when the borrower's scope ends.
template <class T>
struct GiveBack {
    std::vector<T>& from;
    std::vector<T>& to;
    ~GiveBack() { to = std::move(from); }
};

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

std::string_view strand_mode_name(StrandMode mode) {
    switch (mode) {
        case StrandMode::Parallel: return "parallel";
        case StrandMode::Race: return "race";
        case StrandMode::Sequence: break;
    }
    return "sequence";
}

std::string_view strand_status_name(StrandStatus status) {
    switch (status) {
        case StrandStatus::Yielded: return "yielded";
        case StrandStatus::Waiting: return "waiting";
        case StrandStatus::Joining: return "joining";
        case StrandStatus::Runnable: break;
    }
    return "runnable";
}

std::string_view trace_kind_name(TraceKind kind) {
    switch (kind) {
        case TraceKind::Start: return "start";
        case TraceKind::Finish: return "finish";
        case TraceKind::Fail: return "fail";
        case TraceKind::Terminate: return "terminate";
        case TraceKind::Branch: return "branch";
        case TraceKind::Join: return "join";
        case TraceKind::Yield: return "yield";
        case TraceKind::Get: return "get";
        case TraceKind::Set: return "set";
        case TraceKind::End: return "end";
        case TraceKind::Line: break;
    }
    return "line";
}

// ---- contexts --------------------------------------------------------------------------

namespace {
// Enough for the branches of a large parallel block to start again from spare blocks.
constexpr std::size_t kSpareContexts = 1024;
thread_local SpareBlocks<sizeof(ExecutionContext), kSpareContexts> spare_contexts;
}  // namespace

void* ExecutionContext::operator new(std::size_t) { return spare_contexts.allocate(); }

void ExecutionContext::operator delete(void* p, std::size_t) noexcept { spare_contexts.release(p); }

void ExecutionContext::drop_spare_blocks() noexcept { spare_contexts.drop(); }

// Walks down to a leaf and frees it, again and again, climbing back through `parent` (set on the
// way down, so it is right whatever became of the tree): no recursion per level, and no
// allocation, since a context may be freed because memory ran out.
ExecutionContext::~ExecutionContext() {
    // The native call goes first, while the context is whole: its host object may run host code
    // as it dies, and that code may look over the contexts (a collector's visit).
    call.callable.reset();
    // Each context of the tree comes through here once: its branches are taken from it first.
    if (meter) {
        std::size_t bytes = charged;
        for (const Value& v : stack) bytes += heap_bytes(v);
        meter->sub(bytes);
    }
    ExecutionContext* node = this;
    for (;;) {
        if (!node->dependencies.empty()) {
            ExecutionContext* child = node->dependencies.back().get();
            child->parent = node;
            node = child;
        } else if (node == this) {
            break;
        } else {
            ExecutionContext* up = node->parent;
            up->dependencies.pop_back();  // a leaf: its destructor has nothing left to walk
            node = up;
        }
    }
}

void ExecutionContext::add_dependency(std::unique_ptr<ExecutionContext> child) {
    child->parent = this;
    if (!child->active) branch_ended = true;  // a restored branch may have ended already
    dependencies.push_back(std::move(child));
}

// ---- construction ----------------------------------------------------------------------

// Handlers beyond the instruction set: the halting sentinel and two fused forms of the commonest
// loop sequences. A fused entry replaces only the first instruction of its sequence (the others
// keep their own entries, so jumps into the middle still work), runs the whole sequence when
// its operands are numbers, and otherwise falls back to `plain`, the first instruction alone:
// so every error still comes from, and names, the instruction that caused it.
constexpr std::uint8_t kHalt = kOpCount;
constexpr std::uint8_t kStepLocal = kOpCount + 1;      // load a; push c; add|sub; store a
// load a; push c; <comparison>; jump_unless d: one handler per comparison, in this order, so that
// a loop's test is one compare and branch rather than a second dispatch on the comparison.
constexpr OpCode kComparisons[] = {OpCode::Lt, OpCode::Le, OpCode::Gt, OpCode::Ge, OpCode::Eq, OpCode::Ne};
constexpr std::uint8_t kCompareBranch = kOpCount + 2;  // + the comparison's index above

struct Machine::Decoded {
    std::uint8_t code = 0;            // an OpCode, or one of the handlers above
    std::uint8_t plain = 0;           // the instruction's own OpCode (for fused entries)
    std::uint8_t fused_op = 0;        // the comparison or arithmetic of a fused entry
    std::uint8_t weight = 1;          // the instructions it runs, against a step limit
    std::uint64_t operand = 0;        // slot, arity, absolute jump target or branch list index
    const Value* constant = nullptr;  // Push; the constant of a fused entry
    Prop* prop = nullptr;             // Get, Set
    CallableGenerator* native = nullptr;  // Call of a native action
    std::size_t group = kNowhere;     // Call of a group
    std::size_t target = 0;           // the branch target of a fused compare-and-branch
};

namespace {

// The index of `c` among the comparisons, or none.
std::optional<std::uint8_t> comparison_index(OpCode c) {
    for (std::uint8_t i = 0; i < std::size(kComparisons); ++i)
        if (kComparisons[i] == c) return i;
    return std::nullopt;
}

}  // namespace

// Marks the fusable sequences of the decoded program.
void Machine::fuse() {
    const auto at = [&](std::size_t a) { return program_[a].code; };
    for (std::size_t a = 0; a + 3 < program_.size(); ++a) {
        if (at(a) != OpCode::Load || at(a + 1) != OpCode::Push || !program_[a + 1].value().is_number()) continue;
        Decoded& d = decoded_[a];
        if (const auto comparison = comparison_index(at(a + 2)); comparison && at(a + 3) == OpCode::JumpUnless) {
            d.code = static_cast<std::uint8_t>(kCompareBranch + *comparison);
            d.target = decoded_[a + 3].operand;
        } else if ((at(a + 2) == OpCode::Add || at(a + 2) == OpCode::Sub) && at(a + 3) == OpCode::Store &&
                   program_[a + 3].slot() == program_[a].slot()) {
            d.code = kStepLocal;
        } else {
            continue;
        }
        d.fused_op = static_cast<std::uint8_t>(at(a + 2));
        d.weight = 4;
        d.constant = &program_[a + 1].value();
    }
}

// The outcome of the dispatch loop's helpers is an ExecutionState, or kFailed, a value past the
// enumeration's own, with the error waiting in `pending_error_`: one byte, so that they return
// no Result.
constexpr ExecutionState kFailed = static_cast<ExecutionState>(static_cast<std::uint8_t>(ExecutionState::Stop) + 1);

Machine::Machine(std::vector<Op> program)
    : program_(std::move(program)), meter_(std::make_unique<Meter>()), groups_(scan_groups(program_)) {
    root_ = new_context(0);  // after the meter and the id counter are initialised
}

Machine::Machine(Machine&&) noexcept = default;
Machine& Machine::operator=(Machine&& other) noexcept {
    if (this != &other) {
        this->~Machine();
        new (this) Machine(std::move(other));
    }
    return *this;
}
Machine::~Machine() {
    // The running call would return into freed memory: a host object must not destroy (or
    // assign to) the interpreter that is calling it.
    assert(holder_.id.load() == std::thread::id{} && "an interpreter destroyed from inside one of its own host objects");
    root_.reset();
    clear_graveyard();
    while (!orphans_.empty()) orphans_.pop_back();
}

namespace {

// Empties a list of owned objects from its end, each leaving the list before it dies.
template <class T>
void drain(std::vector<std::unique_ptr<T>>& list) {
    while (!list.empty()) {
        std::unique_ptr<T> last = std::move(list.back());
        list.pop_back();
    }
}

}  // namespace

void Machine::clear_graveyard() { drain(graveyard_); }

// Calls `f` on every context, the discarded ones of the pass too, until it returns non-zero, and
// returns that. Allocates nothing (a collector's visit comes through here): the way back up
// from a branch is its parent link, and its place in the parent's list is kept for the first
// levels and searched for below them.
template <class F>
int Machine::each_context(F&& f) const {
    const auto walk = [&](const ExecutionContext& top) {
        constexpr std::size_t kKept = 64;
        std::size_t kept[kKept];
        std::size_t depth = 0;
        const ExecutionContext* node = &top;
        if (int r = f(*node)) return r;
        std::size_t next = 0;  // the next branch of `node` to visit
        for (;;) {
            if (next < node->dependencies.size()) {
                if (depth < kKept) kept[depth] = next;
                ++depth;
                node = node->dependencies[next].get();
                if (int r = f(*node)) return r;
                next = 0;
                continue;
            }
            if (node == &top) return 0;
            --depth;
            const ExecutionContext* up = node->parent;
            std::size_t at = 0;
            if (depth < kKept) at = kept[depth];
            else
                while (up->dependencies[at].get() != node) ++at;
            node = up;
            next = at + 1;
        }
    };
    if (root_) {
        if (int r = walk(*root_)) return r;
    }
    for (const auto& c : graveyard_)
        if (c) {
            if (int r = walk(*c)) return r;
        }
    return 0;
}

std::size_t Machine::active_callable_count() const {
    std::size_t n = orphans_.size();
    each_context([&](const ExecutionContext& c) {
        n += c.call.callable != nullptr;
        return 0;
    });
    return n;
}

// Whether a running call has `key`: only asked once the count went round, after four billion calls.
bool Machine::key_in_use(std::uint32_t key) const {
    return each_context([&](const ExecutionContext& c) { return c.call.held() && c.call.key == key; }) != 0;
}

Result<Machine> Machine::from_program(Program program) {
    return guard_allocation([&]() -> Result<Machine> {
        Machine interp(std::move(program.code));
        interp.lines_ = std::move(program.lines);
        interp.callables_ = std::move(program.callables);
        interp.props_ = std::move(program.props);
        return interp;
    });
}

Status Machine::adopt(Program& program) {
    return guard_allocation([&]() -> Status {
        auto groups = scan_groups(program.code);
        // Only moves from here on: nothing below fails.
        groups_ = std::move(groups);
        program_ = std::move(program.code);
        lines_ = std::move(program.lines);
        callables_ = std::move(program.callables);
        props_ = std::move(program.props);
        decoded_stale_ = true;
        return {};
    });
}

Result<Machine> Machine::from_ir(std::string_view text) {
    return guard_allocation([&]() -> Result<Machine> {
        auto program = parse_program(text);
        if (!program) return fail(program.error());
        return Machine(std::move(*program));
    });
}

std::unordered_map<std::string, std::size_t> Machine::scan_groups(const std::vector<Op>& program) {
    std::unordered_map<std::string, std::size_t> groups;
    for (std::size_t a = 0; a < program.size(); ++a)
        if (program[a].code == OpCode::Label) groups[program[a].name()] = a;
    return groups;
}

void Machine::ensure_decoded() {
    if (!decoded_stale_) return;
    verified_ = false;
    sets_properties_ = false;
    decoded_.clear();
    branch_targets_.clear();
    decoded_.reserve(program_.size() + 1);
    // Sized exactly: a parallel block of a hundred thousand strands has as many targets, and
    // growing the table by doubling would leave a quarter of it unused for the program's life.
    std::size_t target_count = 0;
    for (const Op& op : program_)
        if (op.code == OpCode::CallParallel || op.code == OpCode::CallRace) target_count += op.calls().size();
    branch_targets_.reserve(target_count);
    for (std::size_t a = 0; a < program_.size(); ++a) {
        const Op& op = program_[a];
        Decoded d;
        d.code = d.plain = static_cast<std::uint8_t>(op.code);
        switch (op.code) {
            case OpCode::Load:
            case OpCode::Store: d.operand = op.slot(); break;
            case OpCode::Push: d.constant = &op.value(); break;
            case OpCode::Jump:
            case OpCode::JumpUnless:
            case OpCode::JumpIf: d.operand = std::min(jump_target(a, op.offset()), program_.size()); break;
            case OpCode::Get:
            case OpCode::Set:
                if (auto it = props_.find(op.name()); it != props_.end()) d.prop = it->second.get();
                sets_properties_ = sets_properties_ || op.code == OpCode::Set;
                break;
            case OpCode::Call:
                d.operand = op.arity();
                if (auto it = callables_.find(op.name()); it != callables_.end()) d.native = it->second.get();
                if (auto it = groups_.find(op.name()); it != groups_.end()) d.group = it->second;
                break;
            case OpCode::CallParallel:
            case OpCode::CallRace: {
                d.operand = branch_targets_.size();
                for (const auto& c : op.calls()) {
                    auto it = groups_.find(c.name);
                    branch_targets_.push_back(it != groups_.end() && it->second < kNoTarget
                                                  ? static_cast<std::uint32_t>(it->second)
                                                  : kNoTarget);
                }
                break;
            }
            default: break;
        }
        decoded_.push_back(d);
    }
    // Running off the end of the program halts the context like a Return at the outermost level;
    // a sentinel entry saves the loop a bounds check per instruction.
    Decoded halt;
    halt.code = kHalt;
    halt.weight = 0;
    decoded_.push_back(halt);
    fuse();
    decoded_stale_ = false;
}

// ---- state -----------------------------------------------------------------------------

// The state lock is only ever held for a read or a write; finding it held means another thread
// is inside the interpreter, which is reported instead of waited for.
Result<InternalState> Machine::read_state() const {
    std::unique_lock lock(*state_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return fail(errors::threading_error());
    return state_;
}

Status Machine::set_state(InternalState s) {
    std::unique_lock lock(*state_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return fail(errors::threading_error());
    state_ = s;
    return {};
}

int Machine::visit_host_objects(HostObjectVisitor& visit) const {
    for (const auto& [name, generator] : callables_)
        if (int r = visit(*generator)) return r;
    for (const auto& [name, prop] : props_)
        if (int r = visit(*prop)) return r;
    for (const auto& orphan : orphans_)
        if (int r = visit(*orphan)) return r;
    return each_context([&](const ExecutionContext& c) { return c.call.callable ? visit(*c.call.callable) : 0; });
}

InternalState Machine::state() const {
    auto s = read_state();
    return s ? *s : InternalState::Active;
}

// ---- registration and verification -----------------------------------------------------

Status Machine::register_callable(std::string name, std::shared_ptr<CallableGenerator> generator) {
    return guard_allocation([&] { return add_callable(std::move(name), std::move(generator)); });
}

Status Machine::register_property(std::string name, std::shared_ptr<Prop> prop) {
    return guard_allocation([&] { return add_property(std::move(name), std::move(prop)); });
}

Status Machine::add_callable(std::string name, std::shared_ptr<CallableGenerator> generator) {
    if (auto s = refuse_reentry(); !s) return s;
    auto st = read_state();
    if (!st) return fail(st.error());
    if (*st != InternalState::Unstarted) return fail(errors::interpreter_active());
    if (!generator) return fail(Error::call("Cannot register '" + name + "': the generator is null"));
    if (callables_.contains(name) || groups_.contains(name)) return fail(errors::duplicate_callable(std::move(name)));
    callables_.emplace(std::move(name), std::move(generator));
    decoded_stale_ = true;
    return {};
}

Status Machine::add_property(std::string name, std::shared_ptr<Prop> prop) {
    if (auto s = refuse_reentry(); !s) return s;
    auto st = read_state();
    if (!st) return fail(st.error());
    if (*st != InternalState::Unstarted) return fail(errors::interpreter_active());
    if (!prop) return fail(Error::call("Cannot register '" + name + "': the property is null"));
    if (props_.contains(name)) return fail(errors::duplicate_property(std::move(name)));
    props_.emplace(std::move(name), std::move(prop));
    decoded_stale_ = true;
    return {};
}

std::vector<Error> Machine::verify_externals() const {
    std::vector<Error> errors;
    std::unordered_set<std::string> reported;  // shared by property and callable names
    // Every error is placed at its instruction (a call list's at the call that names it).
    const auto placed = [&](Error e, std::size_t a, Span span) {
        errors::locate(e, a, span.known() ? span : lines_.at(a), {});
        return e;
    };
    const auto report_once = [&](const std::string& name, Error e) {
        if (reported.insert(name).second) errors.push_back(std::move(e));
    };
    const auto check_callable = [&](std::size_t a, const std::string& name, Span span) {
        if (!callables_.contains(name) && !groups_.contains(name))
            report_once(name, placed(errors::unregistered_callable(a, name), a, span));
    };
    for (std::size_t a = 0; a < program_.size(); ++a) {
        const Op& op = program_[a];
        switch (op.code) {
            case OpCode::Get:
                if (!props_.contains(op.name()))
                    report_once(op.name(), placed(errors::unregistered_property(a, op.name()), a, {}));
                break;
            case OpCode::Set:
                if (auto it = props_.find(op.name()); it != props_.end()) {
                    auto settable = guard_host("settable", "property", op.name(), [&] { return it->second->settable(); });
                    if (!settable) errors.push_back(placed(settable.error(), a, {}));
                    else if (!*settable) report_once(op.name(), placed(errors::unsettable_property(a, op.name()), a, {}));
                } else {
                    report_once(op.name(), placed(errors::unregistered_property(a, op.name()), a, {}));
                }
                break;
            case OpCode::Call: check_callable(a, op.name(), {}); break;
            case OpCode::CallParallel:
            case OpCode::CallRace:
                for (std::size_t i = 0; i < op.calls().size(); ++i) check_callable(a, op.calls()[i].name, lines_.entry(a, i));
                break;
            default: break;
        }
    }
    return errors;
}

// ---- limits ----------------------------------------------------------------------------

Status Machine::set_limits(Limits limits) {
    if (auto s = refuse_reentry(); !s) return s;
    limits_ = limits;
    memory_cap_ = limits.memory ? static_cast<std::size_t>(std::min<std::uint64_t>(*limits.memory, SIZE_MAX)) : SIZE_MAX;
    return {};
}

std::size_t Machine::memory() const { return meter_->bytes.load(std::memory_order_relaxed); }

void Machine::interrupt() noexcept { meter_->interrupt.store(true, std::memory_order_relaxed); }

void Machine::forget(const Value& v) { meter_->sub(heap_bytes(v)); }

bool Machine::affordable(std::size_t bytes) const {
    const std::size_t used = memory();
    return used <= memory_cap_ && bytes <= memory_cap_ - used;
}

bool Machine::afford(std::size_t bytes, std::size_t address) {
    if (affordable(bytes)) [[likely]] return true;
    // Without a limit only a size past anything allocatable gets here (a saturated count).
    park(limits_.memory ? errors::memory_limit(address, *limits_.memory) : Error::out_of_memory(), address);
    return false;
}

// Stack growth moves the values to a new array while the old one still lives: both count.
bool Machine::grow_stack(ExecutionContext& ctx, std::size_t address) {
    const std::size_t before = ctx.stack.capacity();
    const std::size_t room = std::max<std::size_t>(16, before * 2);
    if (!afford(block_bytes(room * sizeof(Value)), address)) return false;
    grow_counted(ctx);
    return true;
}

void Machine::grow_counted(ExecutionContext& ctx) {
    const std::size_t before = block_bytes(ctx.stack.capacity() * sizeof(Value));
    ctx.stack.grow();
    const std::size_t added = block_bytes(ctx.stack.capacity() * sizeof(Value)) - before;
    ctx.charged += added;
    meter_->add(added);
}

bool Machine::copy_string(Value* to, const Value& from, std::size_t address) {
    // A copy's room is its length (or none, when short).
    if (!afford(block_bytes(sizeof(std::string)) + block_bytes(from.string().size() + 1), address)) return false;
    new (to) Value(from);
    meter_->add(heap_bytes(*to));
    return true;
}

// Appends in place; a longer text gets twice the room (or what it needs), made here so that its
// size is known before it is allocated, while the old text still lives.
bool Machine::append_string(Value& left, const Value& right, std::size_t address) {
    std::string& text = left.string_ref();
    const std::size_t before = heap_bytes(left);
    const std::size_t needed = text.size() + right.string().size();
    if (needed > text.capacity()) {
        const std::size_t room = std::min(std::max(needed, text.capacity() * 2), text.max_size());
        if (!afford(block_bytes(room + 1), address)) return false;
        text.reserve(room);
    }
    text += right.string();
    meter_->add(heap_bytes(left));
    meter_->sub(before);
    return true;
}

// Room for `extra` more entries in one of the interpreter's lists, charged to `charged`.
namespace {

// What the allocator takes for the room of `n` entries in one of the lists.
template <class T>
std::size_t room_bytes(const std::vector<T>&, std::size_t n) {
    return block_bytes(n * sizeof(T));
}
template <class T>
std::size_t room_bytes(const SmallList<T>&, std::size_t n) {
    return SmallList<T>::block_size(n);
}

}  // namespace

template <class List>
bool Machine::reserve(List& list, std::size_t extra, std::size_t& charged, std::size_t address) {
    if (list.capacity() - list.size() >= extra) [[likely]] return true;
    const std::size_t room = std::max(list.size() + extra, list.capacity() * 2);
    if (!afford(room_bytes(list, room), address)) return false;
    const std::size_t before = list.capacity();
    list.reserve(room);
    const std::size_t added = room_bytes(list, list.capacity()) - room_bytes(list, before);
    charged += added;
    meter_->add(added);
    return true;
}

std::unique_ptr<ExecutionContext> Machine::new_context(std::size_t start) {
    auto ctx = std::make_unique<ExecutionContext>(start, meter_.get());
    ctx->id = ++last_strand_id_;
    recharge(*ctx);
    return ctx;
}

std::size_t Machine::own_bytes(const ExecutionContext& ctx) {
    return block_bytes(sizeof(ExecutionContext)) + block_bytes(times(ctx.stack.capacity(), sizeof(Value))) +
           SmallList<StackFrame>::block_size(ctx.call_stack.capacity()) +
           SmallList<std::unique_ptr<ExecutionContext>>::block_size(ctx.dependencies.capacity()) +
           StartValues::block_size(ctx.call.args.size());
}

void Machine::recharge(ExecutionContext& ctx) {
    const std::size_t now = own_bytes(ctx);
    meter_->add(now);
    meter_->sub(ctx.charged);
    ctx.charged = now;
}

// The state of a call whose callable is `c`: a pass polls a PolledCallable through poll(). A
// dynamic_cast costs a few hundred instructions, as much as several polls, and most runs start
// callables of one or two classes: the last class found to be one and the last found not to be
// are remembered, by their type_info (another object for the same class only misses here).
CallState Machine::running_state(const Callable& c) {
    const std::type_info* type = &typeid(c);
    if (type != looped_type_ && type != polled_type_ && type != unpolled_type_) [[unlikely]] classify(c, type);
    return type == looped_type_ ? CallState::Looped : type == polled_type_ ? CallState::Polled : CallState::Running;
}

// Remembers the class of `c` as what it is. The first class to bring a loop of its own keeps it
// for the machine's life: every context in state Looped holds a callable of that class, which
// its loop counts on. Another class with a loop is polled through poll(), as any other.
[[gnu::noinline]] void Machine::classify(const Callable& c, const std::type_info* type) {
    const auto* polled = dynamic_cast<const PolledCallable*>(&c);
    if (!polled) {
        unpolled_type_ = type;
        return;
    }
    if (!looped_type_) {
        if (PolledCallable::BranchLoop loop = polled->branch_loop()) {
            looped_type_ = type;
            branch_loop_ = loop;
            return;
        }
    }
    polled_type_ = type;
}

void Machine::start_call(ExecutionContext& ctx, std::unique_ptr<Callable> callable, StartValues args,
                         std::uint32_t key) {
    const std::size_t bytes = StartValues::block_size(args.size());
    ctx.call.state = running_state(*callable);
    ctx.call.callable = std::move(callable);
    ctx.call.args = std::move(args);
    ctx.call.key = key;
    ctx.charged += bytes;
    meter_->add(bytes);
}

// A restored call's start values were charged when it was read.
void Machine::resume_call(ExecutionContext& ctx, std::unique_ptr<Callable> callable) {
    ctx.call.state = running_state(*callable);
    ctx.call.callable = std::move(callable);
    ctx.make_sequential();  // a pass polls it without looking at its mode
}

// A call that ended (or was abandoned) goes: its callable, and its start values with their charge.
void Machine::end_call(ExecutionContext& ctx) {
    ctx.call.state = CallState::None;
    ctx.call.callable.reset();
    const std::size_t bytes = StartValues::block_size(ctx.call.args.size());
    ctx.call.args = StartValues();
    ctx.charged -= bytes;
    meter_->sub(bytes);
}

void Machine::renew_root(std::size_t start) {
    ExecutionContext& root = *root_;
    // The branches and the native call go first (releasing, not terminating: whoever needed a
    // termination has made it), then the values, each giving its bytes back as it goes.
    while (!root.dependencies.empty()) root.dependencies.pop_back();
    end_call(root);
    for (const Value& v : root.stack) forget(v);
    // Emptied down to their blocks, as a new context's are: the room a long run grew goes back.
    std::destroy_at(&root.stack);
    std::construct_at(&root.stack);
    std::destroy_at(&root.call_stack);
    std::construct_at(&root.call_stack);
    std::destroy_at(&root.dependencies);
    std::construct_at(&root.dependencies);
    recharge(root);
    root.ip = start;
    root.id = ++last_strand_id_;
    root.dependency_type = GroupKind::Sequence;
    root.active = true;
    root.native_proxy = false;
    root.yielded = false;
    root.branch_ended = false;
}

// A poll executes its Call again, so it takes a step.
bool Machine::count_poll(const ExecutionContext& ctx) {
    if (steps_left_ == 0) [[unlikely]] {
        park(errors::step_limit(ctx.ip, *limits_.steps), ctx.ip);
        return false;
    }
    --steps_left_;
    return true;
}

// The walk list grows by 8 bytes per strand of the walked tree, and is counted once grown: a
// walk that stops a run must not fail for want of memory.
void Machine::recharge_walk() {
    const std::size_t now = block_bytes(walk_storage_.capacity() * sizeof(ExecutionContext*));
    meter_->add(now);
    meter_->sub(walk_charged_);
    walk_charged_ = now;
}

// ---- one instruction -------------------------------------------------------------------

Machine::Outcome Machine::park(Error e, std::size_t address) {
    pending_error_ = std::move(e);
    failed_at_ = address;
    return kFailed;
}

Machine::Outcome Machine::fail_at(ExecutionContext& ctx, Error e, std::size_t address) {
    ctx.ip = address;
    return park(std::move(e), address);
}

Status Machine::call_trace(const ExecutionContext& ctx, const TraceEvent& event) {
    tracing_ = &ctx;
    tracing_address_ = event.address;
    auto s = guard_host("the trace hook", {}, {}, [&] { return trace_hook_(trace_data_, event); });
    tracing_ = nullptr;
    return s;
}

bool Machine::notify(const ExecutionContext& ctx, const TraceEvent& event) {
    auto s = call_trace(ctx, event);
    if (s) return true;
    failure_told_ = true;  // the error is the hook's own
    park(std::move(s.error()), event.address);
    return false;
}

[[gnu::cold, gnu::noinline]] Error Machine::tell_failure(const ExecutionContext& ctx, Error e, std::size_t address,
                                                         std::string_view name, std::span<const Value> values) {
    // Memory that ran out is not told: telling takes memory.
    if (!trace_hook_ || failure_told_ || e.kind() == ErrorKind::OutOfMemory) return e;
    failure_told_ = true;
    if (address == kNowhere) address = static_cast<std::size_t>(e.instruction().value_or(ctx.ip));
    locate(e, ctx, address);
    TraceEvent event{TraceKind::Fail, ctx.id, address, name, values};
    event.error = &e;
    auto s = call_trace(ctx, event);
    if (s) return e;
    locate(s.error(), ctx, address);
    return std::move(s.error());
}

Status Machine::notify_end(const ExecutionContext& ctx) {
    if (!trace_hook_) return {};
    if (trace_lines_) traced_lines_.erase(ctx.id);
    // A finished strand stands past the last instruction it ran: the event names that one.
    const std::size_t last = ctx.ip > 0 ? ctx.ip - 1 : ctx.ip;
    auto s = call_trace(ctx, TraceEvent{TraceKind::End, ctx.id, last, {}, {}});
    if (!s) {
        failure_told_ = true;
        locate(s.error(), ctx, last);
    }
    return s;
}

// Asks the host whether to stop the pass, then whether interrupt() was called; parks the error,
// raised at `address`, when either says so. The host's check comes first: it may let other
// threads run meanwhile.
bool Machine::interrupted(std::size_t address) {
    interrupt_countdown_ = kInterruptPeriod;
    if (interrupt_check_) {
        auto s = guard_host("the interrupt check", {}, {}, [&] { return interrupt_check_(interrupt_data_); });
        if (!s) {
            park(std::move(s.error()), address);
            return true;
        }
    }
    if (!meter_->interrupt.load(std::memory_order_relaxed)) [[likely]] return false;
    meter_->interrupt.store(false, std::memory_order_relaxed);
    park(errors::interrupted(address), address);
    return true;
}

void Machine::locate(Error& e, const ExecutionContext& ctx, std::size_t address) const {
    // Memory that ran out is reported as it is: placing it would take memory.
    if (errors::located(e) || e.kind() == ErrorKind::OutOfMemory) return;
    if (address >= program_.size()) {
        if (auto carried = e.instruction()) address = static_cast<std::size_t>(*carried);
        else address = ctx.ip;
    }
    Span span = lines_.at(address);
    std::vector<Frame> frames = frames_of(ctx, &span);
    errors::locate(e, address, span, std::move(frames));
}

// The group calls of `ctx` and its parents, innermost first. A native call of a parallel block
// runs in a wrapper the script never wrote: when nothing else is in between, `*span` becomes the
// call as written in the block.
std::vector<Frame> Machine::frames_of(const ExecutionContext& ctx, Span* span) const {
    // The innermost calls only: an error deep in a recursion must not cost memory in proportion
    // to its depth (a memory limit may be what stopped it).
    constexpr std::size_t kMaxFrames = 100;
    std::vector<Frame> frames;
    for (const ExecutionContext* c = &ctx; c && frames.size() < kMaxFrames; c = c->parent) {
        for (auto f = c->call_stack.rbegin(); f != c->call_stack.rend() && frames.size() < kMaxFrames; ++f) {
            const std::size_t call = f->return_addr - 1;  // the Call that pushed the frame
            if (f->return_addr == 0 || call >= program_.size()) continue;
            frames.push_back(Frame{program_[call].name(), lines_.at(call)});
        }
        if (!c->parent || c->origin == ExecutionContext::kNoOrigin || c->origin >= program_.size()) break;
        const auto& calls = program_[c->origin].calls();
        if (c->branch >= calls.size()) break;
        const Span call = lines_.entry(c->origin, c->branch);
        if (calls[c->branch].name.starts_with('#')) {
            if (frames.empty()) *span = call;
        } else {
            frames.push_back(Frame{calls[c->branch].name, call});
        }
    }
    return frames;
}

Error Machine::take_pending_error(const ExecutionContext& ctx) {
    Error e = std::move(*pending_error_);
    pending_error_.reset();
    locate(e, ctx, std::exchange(failed_at_, kNowhere));
    return e;
}

// One call of step() or end(): the limits stay as they are, the step budget is fresh, and no
// host object that the call reaches can run or end code of this interpreter. Entering claims the
// interpreter for this thread with one compare-and-swap: a second thread is turned away
// (ThreadingError) however the two calls interleave, a host object of this thread calling back
// gets InterpreterActive.
class Machine::CallScope {
public:
    explicit CallScope(Machine& interp) : interp_(interp) {}
    Status enter() {
        std::thread::id holder{};
        const std::thread::id me = std::this_thread::get_id();
        if (!interp_.holder_.id.compare_exchange_strong(holder, me, std::memory_order_acquire))
            return fail(holder == me ? errors::interpreter_active() : errors::threading_error());
        entered_ = true;
        interp_.steps_left_ = interp_.limits_.steps.value_or(UINT64_MAX);
        return {};
    }
    ~CallScope() {
        if (entered_) interp_.holder_.id.store(std::thread::id{}, std::memory_order_release);
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    Machine& interp_;
    bool entered_ = false;
};

Result<ExecutionState> Machine::step_with(ExecutionContext& context) {
    CallScope scope(*this);
    if (auto s = scope.enter(); !s) return fail(s.error());
    return guard_allocation([&] { return step_with_unguarded(context); });
}

Result<ExecutionState> Machine::step_with_unguarded(ExecutionContext& context) {
    ensure_decoded();
    const Outcome outcome = limits_.steps ? run_context<true, true>(context) : run_context<true, false>(context);
    if (outcome == kFailed) return fail(take_pending_error(context));
    return outcome;
}

// The dispatch loop: runs `ctx` until an outcome other than Continue (or one instruction when
// `Single`). Threaded with computed goto; the instruction pointer, the frame's stack offset and
// the stack's top live in locals and are written back whenever control leaves the loop. Errors
// are parked in `pending_error_` so the loop never builds an expected.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"  // labels as values
template <bool Single, bool Counted>
Machine::Outcome Machine::run_context(ExecutionContext& ctx) {
    static const void* const kHandlers[] = {
#define VESK_OP_LABEL(name, mnemonic, shape, meaning) &&op_##name,
        VESK_OPS(VESK_OP_LABEL)
#undef VESK_OP_LABEL
        &&op_Halt,
        &&op_StepLocal,
        &&op_CompareBranchLt, &&op_CompareBranchLe, &&op_CompareBranchGt,
        &&op_CompareBranchGe, &&op_CompareBranchEq, &&op_CompareBranchNe,
    };
    static_assert(std::size(kHandlers) == kCompareBranch + std::size(kComparisons));
    ValueStack& stack = ctx.stack;
    const Decoded* const code = decoded_.data();
    const std::size_t size = decoded_.size() - 1;  // the last entry is the halting sentinel
    std::size_t ip = ctx.ip;
    if (ip >= size) return Outcome::Stop;
    std::size_t base = ctx.stack_offset();
    Value* bottom = stack.data();
    Value* sp = bottom + stack.size();
    Value* limit = bottom + stack.capacity();
    std::size_t address = ip;
    const Decoded* in = nullptr;
    bool calling = false;  // inside a call that leaves through the context, which then owns the stack
    // The step budget of the running call, counted down per instruction in a register when the
    // host set a step limit (and not at all otherwise: that is another instantiation).
    std::uint64_t budget = steps_left_;

#define VESK_DEPTH() static_cast<std::size_t>(sp - bottom)
#define VESK_SYNC_OUT() stack.set_size(VESK_DEPTH())
#define VESK_SYNC_IN()                          \
    do {                                        \
        bottom = stack.data();                  \
        sp = bottom + stack.size();             \
        limit = bottom + stack.capacity();      \
    } while (0)
#define VESK_ROOM()                                     \
    if (sp == limit) [[unlikely]] {                     \
        VESK_SYNC_OUT();                                \
        if (!grow_stack(ctx, address)) VESK_STOPPED();  \
        VESK_SYNC_IN();                                 \
    }
    // A string leaving the stack gives its bytes back; other values hold none.
#define VESK_FORGET(v)                          \
    if ((v).is_string()) [[unlikely]] forget(v)
#define VESK_POP()           \
    do {                     \
        --sp;                \
        VESK_FORGET(*sp);    \
        sp->~Value();        \
    } while (0)
#define VESK_LEAVE(pause)                           \
    do {                                            \
        VESK_SYNC_OUT();                            \
        ctx.ip = ip;                                \
        if constexpr (Counted) steps_left_ = budget; \
        return (pause);                             \
    } while (0)
    // A failing instruction changes nothing: the context stays on it, with its operands.
#define VESK_FAIL(error)                      \
    do {                                      \
        ip = address;                         \
        VESK_LEAVE(fail_at(ctx, error, address)); \
    } while (0)
    // A limit stops the instruction before it had any effect: it runs again if the host runs on.
#define VESK_STOPPED()              \
    do {                            \
        ip = address;               \
        VESK_LEAVE(kFailed);  \
    } while (0)
    // Each entry weighs the instructions it runs: a fused one four, the halting sentinel none.
#define VESK_COUNT()                                            \
    if constexpr (Counted) {                                    \
        if (budget < in->weight) [[unlikely]] goto out_of_steps; \
        budget -= in->weight;                                   \
    }
    // The next entry is found from the current one, not from the program's start: the dispatch
    // then needs no pointer to the program in a register, which the loop's other locals crowd out.
#define VESK_NEXT()                                  \
    do {                                             \
        if constexpr (Single) VESK_LEAVE(Outcome::Continue); \
        in += static_cast<std::ptrdiff_t>(ip - address); \
        address = ip;                                \
        VESK_COUNT()                                 \
        ip = address + 1;                            \
        goto* kHandlers[in->code];                   \
    } while (0)
    // A fused entry whose operands are not numbers runs its first instruction alone.
#define VESK_UNFUSE()                                \
    do {                                             \
        if constexpr (Counted) budget += in->weight - 1; \
        goto* kHandlers[in->plain];                  \
    } while (0)
    // The two operands of a binary instruction, left in place until it succeeds.
#define VESK_OPERANDS()                                      \
    if (VESK_DEPTH() < 2) [[unlikely]] VESK_FAIL(errors::stack_underflow(address)); \
    Value& left = sp[-2];                                    \
    Value& right = sp[-1];
#define VESK_BOTH_NUMBERS()                                         \
    if (!left.is_number() || !right.is_number()) [[unlikely]]       \
        VESK_FAIL(Error::type("Both operands must be numbers"));
#define VESK_ARITH(name, expr)                          \
    op_##name : {                                       \
        VESK_OPERANDS() VESK_BOTH_NUMBERS()             \
        const double l = left.number(), r = right.number(); \
        left.number_ref() = (expr);                     \
        --sp;                                           \
        VESK_NEXT();                                    \
    }
#define VESK_COMPARE(name, expr)                        \
    op_##name : {                                       \
        VESK_OPERANDS() VESK_BOTH_NUMBERS()             \
        const double l = left.number(), r = right.number(); \
        left.set_bool(expr);                            \
        --sp;                                           \
        VESK_NEXT();                                    \
    }
#define VESK_LOGIC(name, expr)                          \
    op_##name : {                                       \
        VESK_OPERANDS()                                 \
        const bool l = left.truthy(), r = right.truthy(); \
        VESK_FORGET(left);                              \
        left.set_bool(expr);                            \
        VESK_POP();                                     \
        VESK_NEXT();                                    \
    }
    // Calls leave through the context: they read and move its ip, frames and stack.
#define VESK_THROUGH_CONTEXT(call)              \
    {                                           \
        VESK_SYNC_OUT();                        \
        ctx.ip = ip;                            \
        if constexpr (Counted) steps_left_ = budget; \
        calling = true;                         \
        const Outcome p = (call);               \
        calling = false;                        \
        if (p != Outcome::Continue) return p;   \
        if constexpr (Counted) budget = steps_left_; \
        ip = ctx.ip;                            \
        base = ctx.stack_offset();              \
        VESK_SYNC_IN();                         \
        VESK_NEXT();                            \
    }

    // Copies a value onto the stack; a string's copy is counted (and may not fit).
#define VESK_PUSH_COPY(from)                                                  \
    do {                                                                      \
        const Value& source = (from);                                         \
        if (source.is_string()) [[unlikely]] {                                \
            if (!copy_string(sp, source, address)) VESK_STOPPED();            \
        } else {                                                              \
            new (sp) Value(source);                                           \
        }                                                                     \
        ++sp;                                                                 \
    } while (0)

    try {
    in = &code[address];
    VESK_COUNT()
    ip = address + 1;
    goto* kHandlers[in->code];

op_Load:
    if (base > VESK_DEPTH() || in->operand >= VESK_DEPTH() - base) [[unlikely]]
        VESK_FAIL(errors::index_out_of_bounds(address));
    VESK_ROOM();
    VESK_PUSH_COPY(bottom[base + in->operand]);
    VESK_NEXT();
op_Store:
    if (VESK_DEPTH() > base && VESK_DEPTH() - base - 1 > in->operand) {
        Value& slot = bottom[base + in->operand];
        VESK_FORGET(slot);
        slot = std::move(sp[-1]);
        VESK_POP();
    }
    VESK_NEXT();
op_Push:
    VESK_ROOM();
    VESK_PUSH_COPY(*in->constant);
    VESK_NEXT();
op_Pop:
    if (sp != bottom) VESK_POP();
    VESK_NEXT();
op_Dup:
    if (sp == bottom) VESK_FAIL(errors::stack_underflow(address));
    VESK_ROOM();
    VESK_PUSH_COPY(sp[-1]);
    VESK_NEXT();
op_Add: {
    VESK_OPERANDS()
    if (left.is_number() && right.is_number()) [[likely]] {
        left.number_ref() += right.number();
        --sp;
        VESK_NEXT();
    }
    if (left.is_string() && right.is_string()) {
        if (!append_string(left, right, address)) VESK_STOPPED();
        VESK_POP();
        VESK_NEXT();
    }
    const char* msg = left.is_number()   ? "Right operand must be a number"
                      : left.is_string() ? "Right operand must be a string"
                                         : "Operands must be a number or a string";
    VESK_FAIL(Error::type(msg));
}
    VESK_ARITH(Sub, l - r)
    VESK_ARITH(Mul, l * r)
    VESK_ARITH(Div, l / r)
    VESK_ARITH(Mod, std::fmod(l, r))
    VESK_ARITH(Exp, std::pow(l, r))
    VESK_COMPARE(Lt, l < r)
    VESK_COMPARE(Le, l <= r)
    VESK_COMPARE(Gt, l > r)
    VESK_COMPARE(Ge, l >= r)
    VESK_LOGIC(And, l && r)
    VESK_LOGIC(Or, l || r)
    VESK_LOGIC(Xor, l != r)
op_Eq:
op_Ne: {
    VESK_OPERANDS()
    const bool equal = left == right;
    VESK_FORGET(left);
    left.set_bool(in->code == static_cast<std::uint8_t>(OpCode::Eq) ? equal : !equal);
    VESK_POP();
    VESK_NEXT();
}
op_Not:
    if (sp == bottom) VESK_FAIL(errors::stack_underflow(address));
    VESK_FORGET(sp[-1]);
    sp[-1].set_bool(!sp[-1].truthy());
    VESK_NEXT();
op_Neg:
op_Abs: {
    const bool neg = in->code == static_cast<std::uint8_t>(OpCode::Neg);
    if (sp == bottom) VESK_FAIL(errors::stack_underflow(address));
    Value& top = sp[-1];
    if (!top.is_number())
        VESK_FAIL(Error::type(neg ? "Only numbers can be negated" : "Absolute value only works with numbers"));
    top.number_ref() = neg ? -top.number() : std::fabs(top.number());
    VESK_NEXT();
}
op_Jump:
    ip = in->operand;
    if (ip <= address && --interrupt_countdown_ == 0 && interrupted(address)) [[unlikely]]
        VESK_LEAVE(kFailed);
    VESK_NEXT();
op_JumpUnless:
op_JumpIf: {
    if (sp == bottom) [[unlikely]]
        VESK_FAIL(errors::stack_underflow(address));
    const bool truth = sp[-1].truthy();
    VESK_POP();
    if (truth == (in->code == static_cast<std::uint8_t>(OpCode::JumpIf))) {
        ip = in->operand;
        if (ip <= address && --interrupt_countdown_ == 0 && interrupted(address)) [[unlikely]]
            VESK_LEAVE(kFailed);
    }
    VESK_NEXT();
}
op_Label:
    VESK_NEXT();
op_Yield:
    ctx.yielded = true;
    if (trace_hook_) [[unlikely]] {
        VESK_SYNC_OUT();
        ctx.ip = ip;
        if (!notify(ctx, TraceEvent{TraceKind::Yield, ctx.id, address, {}, {}})) VESK_LEAVE(kFailed);
    }
    VESK_LEAVE(Outcome::Yield);
op_Return:
    if (ctx.call_stack.empty()) VESK_LEAVE(Outcome::Stop);
    ip = ctx.call_stack.back().return_addr;
    ctx.call_stack.pop_back();
    base = ctx.stack_offset();
    VESK_NEXT();
op_Get: {
    if (!in->prop) VESK_FAIL(errors::unregistered_property(address, program_[address].name()));
    {
        // Scoped so that the indirect jump below leaves no live object behind: a computed goto
        // out of a scope is rejected by some compilers and skips destructors with others.
        auto value = get_property(*in->prop, address);
        if (!value) VESK_FAIL(std::move(value.error()));
        // The host made the value already: it is counted once here, and refused if past the limit.
        if (!afford(heap_bytes(*value), address)) VESK_STOPPED();
        VESK_ROOM();
        meter_->add(heap_bytes(*value));
        new (sp) Value(std::move(*value));
        ++sp;
        if (trace_hook_) [[unlikely]] {
            VESK_SYNC_OUT();
            ctx.ip = ip;
            if (!notify(ctx, TraceEvent{TraceKind::Get, ctx.id, address, program_[address].name(), {sp - 1, 1}}))
                VESK_LEAVE(kFailed);
        }
    }
    VESK_NEXT();
}
op_Set: {
    if (sp == bottom) VESK_FAIL(errors::stack_underflow(address));
    if (!in->prop) VESK_FAIL(errors::unregistered_property(address, program_[address].name()));
    VESK_SYNC_OUT();
    if (trace_hook_) [[unlikely]] {
        // Told before the value goes: a hook that refuses leaves the Set undone, to be made again.
        ctx.ip = address;
        if (!notify(ctx, TraceEvent{TraceKind::Set, ctx.id, address, program_[address].name(), {sp - 1, 1}}))
            VESK_LEAVE(kFailed);
    }
    {
        auto s = set_property(*in->prop, sp[-1], address);
        if (!s) VESK_FAIL(std::move(s.error()));
    }
    VESK_POP();
    VESK_NEXT();
}
op_Call:
    VESK_THROUGH_CONTEXT(call_instruction(ctx, *in, address))
op_CallParallel:
op_CallRace:
    VESK_THROUGH_CONTEXT(start_branches(ctx, *in, address))
op_Halt:
    ip = address;  // the end of the program is not an instruction: ip stays put
    VESK_LEAVE(Outcome::Stop);
#define VESK_COMPARE_BRANCH(name, test)                                                        \
    op_CompareBranch##name : {                                                                 \
        if constexpr (Single) VESK_UNFUSE();                                                   \
        const std::size_t depth = VESK_DEPTH();                                                \
        if (base > depth || in->operand >= depth - base || !bottom[base + in->operand].is_number()) \
            VESK_UNFUSE();                                                                     \
        const double l = bottom[base + in->operand].number(), r = in->constant->number();      \
        if (test) {                                                                            \
            ip = address + 4;                                                                  \
        } else {                                                                               \
            ip = in->target;                                                                   \
            if (ip <= address + 3 && --interrupt_countdown_ == 0 && interrupted(address + 3)) [[unlikely]] \
                VESK_LEAVE(kFailed);                                                   \
        }                                                                                      \
        VESK_NEXT();                                                                           \
    }
    VESK_COMPARE_BRANCH(Lt, l < r)
    VESK_COMPARE_BRANCH(Le, l <= r)
    VESK_COMPARE_BRANCH(Gt, l > r)
    VESK_COMPARE_BRANCH(Ge, l >= r)
    VESK_COMPARE_BRANCH(Eq, l == r)
    VESK_COMPARE_BRANCH(Ne, l != r)
#undef VESK_COMPARE_BRANCH
op_StepLocal: {
    if constexpr (Single) VESK_UNFUSE();
    const std::size_t depth = VESK_DEPTH();
    if (base > depth || in->operand >= depth - base || !bottom[base + in->operand].is_number())
        VESK_UNFUSE();
    double& slot = bottom[base + in->operand].number_ref();
    slot = in->fused_op == static_cast<std::uint8_t>(OpCode::Add) ? slot + in->constant->number()
                                                                   : slot - in->constant->number();
    ip = address + 4;
    VESK_NEXT();
}
out_of_steps:
    __attribute__((unused));
    // A fused entry that does not fit in what is left runs its first instruction alone.
    if (budget > 0) {
        --budget;
        ip = address + 1;
        goto* kHandlers[in->plain];
    }
    ip = address;
    VESK_LEAVE(park(errors::step_limit(address, *limits_.steps), address));
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // Only a failed allocation gets here. Every instruction allocates before it changes anything
    // (and the calls leave the context as they found it when they throw), so the context resumes
    // on the instruction that failed, with its operands where they were.
    if (!calling) VESK_SYNC_OUT();
    if constexpr (Counted) steps_left_ = budget;
    return fail_at(ctx, Error::out_of_memory(), address);

#undef VESK_DEPTH
#undef VESK_SYNC_OUT
#undef VESK_SYNC_IN
#undef VESK_ROOM
#undef VESK_FORGET
#undef VESK_POP
#undef VESK_STOPPED
#undef VESK_COUNT
#undef VESK_UNFUSE
#undef VESK_PUSH_COPY
#undef VESK_LEAVE
#undef VESK_FAIL
#undef VESK_NEXT
#undef VESK_OPERANDS
#undef VESK_BOTH_NUMBERS
#undef VESK_ARITH
#undef VESK_COMPARE
#undef VESK_LOGIC
#undef VESK_THROUGH_CONTEXT
}
#pragma GCC diagnostic pop

// ---- calls -----------------------------------------------------------------------------

// The host's property calls, out of the dispatch loop: their exception handlers there would cost
// the loop its registers.
[[gnu::noinline]] Result<Value> Machine::get_property(const Prop& prop, std::size_t address) {
    return guard_host("get", "property", program_[address].name(), [&] { return prop.get(); });
}

// The host gets a copy: a set() that fails leaves the value where it was.
[[gnu::noinline]] Status Machine::set_property(Prop& prop, const Value& value, std::size_t address) {
    return guard_host("set", "property", program_[address].name(), [&] { return prop.set(Value(value)); });
}

Machine::Outcome Machine::call_instruction(ExecutionContext& ctx, const Decoded& in, std::size_t address) {
    if (in.native) return native_call(ctx, *in.native, in.operand, address);
    if (in.group != kNowhere) return group_call(ctx, in.group, in.operand, address);
    return fail_at(ctx, errors::unregistered_callable(address, program_[address].name()), address);
}

// A Call of a native action reached afresh generates a callable and polls it; one already
// running is only polled. Until generate() has answered nothing changes, so a failure leaves the
// context on its Call with its arguments, and the next pass asks generate() again.
Machine::Outcome Machine::native_call(ExecutionContext& ctx, CallableGenerator& gen, std::uint64_t arity,
                                      std::size_t address) {
    // A Call reached after the context's previous callable failed: that one is abandoned.
    if (ctx.call.state == CallState::Failed) end_call(ctx);
    if (ctx.call.state == CallState::None) {
        ValueStack& stack = ctx.stack;
        if (arity > stack.size()) return fail_at(ctx, errors::stack_underflow(address), address);
        const std::size_t count = static_cast<std::size_t>(arity);
        if (!afford(StartValues::block_size(count), address)) {
            ctx.ip = address;
            return kFailed;
        }
        const std::uint32_t key = callable_index_;
        if (keys_wrapped_ && key_in_use(key)) [[unlikely]]
            return fail_at(ctx, Error::call("Too many native calls without a reset"), address);
        const std::size_t first = stack.size() - count;
        // Everything that may fail comes first; the run loop's handler reports a failed
        // allocation here, with the context where it was.
        StartValues args(count);
        std::vector<Value> values(stack.begin() + first, stack.end());
        const std::string& name = program_[address].name();
        auto callable = guard_host("generate", "action", name, [&] { return gen.generate(std::move(values)); });
        if (!callable) return failed_start(ctx, std::move(callable.error()), address, first);
        if (!*callable) return failed_start(ctx, Error::invalid_callable("nothing"), address, first);
        // The arguments are the call's now (and the host's: no longer counted as values).
        for (std::size_t i = first; i < stack.size(); ++i) forget(stack[i]);
        std::move(stack.begin() + first, stack.end(), args.data());
        stack.truncate(first);
        if (++callable_index_ == 0) keys_wrapped_ = true;
        start_call(ctx, std::move(*callable), std::move(args), key);
        if (trace_hook_) [[unlikely]] {
            ctx.ip = address;
            if (!notify(ctx, TraceEvent{TraceKind::Start, ctx.id, address, name, ctx.call.args})) return kFailed;
        }
    }
    return poll(ctx, address);
}

[[gnu::cold, gnu::noinline]] Machine::Outcome Machine::failed_start(ExecutionContext& ctx, Error e,
                                                                   std::size_t address, std::size_t first) {
    ctx.ip = address;
    if (trace_hook_) [[unlikely]] {
        const ValueStack& stack = ctx.stack;
        e = tell_failure(ctx, std::move(e), address, program_[address].name(),
                         std::span<const Value>(stack.begin() + first, stack.size() - first));
    }
    return park(std::move(e), address);
}

// The end of a traced native call: its poll finished it, or failed with `error`. Out of line, so
// that a poll without a trace hook pays nothing for it.
[[gnu::cold, gnu::noinline]] Machine::Outcome Machine::traced_end(ExecutionContext& ctx, std::size_t address,
                                                                           Error* error) {
    if (error) {
        Error told = tell_failure(ctx, std::move(*error), address, program_[address].name(), ctx.call.args);
        return park(std::move(told), address);
    }
    // The strand no longer waits while the hook hears of it; the call dies after.
    ctx.call.state = CallState::None;
    std::unique_ptr<Callable> finished = std::move(ctx.call.callable);
    const bool told = notify(ctx, TraceEvent{TraceKind::Finish, ctx.id, address, program_[address].name(), ctx.call.args});
    finished.reset();
    end_call(ctx);
    return told ? Outcome::CallEnd : kFailed;
}

// The poll of a context that already sits on its Call. Most polls find the action still running:
// that path stays short (and inlined into the pass) and leaves the context on its Call, where
// the next pass polls it again. The rest is out of line. A host's exception is caught by the
// caller: a handler here would cost the pass's loop its registers.
[[gnu::always_inline]] inline Machine::Outcome Machine::poll_waiting(ExecutionContext& ctx) {
    auto done = ctx.call.callable->call();
    if (done && !*done) [[likely]] return Outcome::Yield;
    return poll_ended(ctx, ctx.ip, done);
}

// The same for a PolledCallable (state Polled), whose answer comes back in a register. Only a
// failed poll fills in an error, and it is given the place of the pass's pending error, which
// is empty while the pass goes on.
[[gnu::always_inline]] inline Machine::Outcome Machine::poll_polled(ExecutionContext& ctx) {
    const PolledCallable::Answer answer = static_cast<PolledCallable&>(*ctx.call.callable).poll();
    if (answer == PolledCallable::kRunning) [[likely]] return Outcome::Yield;
    return polled_end(ctx, answer);
}

// The polls of the branches from `at` up to `stop`, which have two more branches after them,
// while each is a PolledCallable's that answers Running: the commonest work of a pass, which in
// a loop of its own keeps what it needs in registers. Stops at the first branch whose turn
// needs more: one that is not in the state the loop polls (answer kRunning, it was not polled),
// or whose poll answered otherwise. Branches in state Looped go to their class's loop, the
// others to this one. Should a poll throw, `current` names its strand for the handler.
[[gnu::noinline]] Machine::PolledRun Machine::poll_branches(const Branch* at, const Branch* stop,
                                                            ExecutionContext*& current) {
    if ((*at)->call.state == CallState::Looped) return branch_loop_(at, stop, current);
    try {
        for (; at != stop; ++at) {
            ExecutionContext& ctx = **at;
            if (ctx.call.state != CallState::Polled) break;
            prefetch_next_polls(at);
            const PolledCallable::Answer answer = static_cast<PolledCallable&>(*ctx.call.callable).poll();
            if (answer != PolledCallable::kRunning) [[unlikely]] return {answer, at};
        }
    } catch (...) {
        current = at->get();
        throw;
    }
    return {PolledCallable::kRunning, at};
}

// A poll of a PolledCallable that did not answer Running. Its unsettled answer is settled here,
// a failure's error taking the place of the pass's pending error, empty while the pass goes on.
[[gnu::noinline]] Machine::Outcome Machine::polled_end(ExecutionContext& ctx, PolledCallable::Answer answer) {
    using Poll = PolledCallable::Poll;
    Poll settled = Poll::Finished;
    if (answer != PolledCallable::kFinished)
        settled = static_cast<PolledCallable&>(*ctx.call.callable).settle(answer, pending_error_);
    if (settled == Poll::Running) return Outcome::Yield;
    Result<bool> done = true;
    if (settled != Poll::Finished) {
        done = fail(pending_error_ ? std::move(*pending_error_) : Error::call("The action's poll failed without an error"));
        pending_error_.reset();
    }
    return poll_ended(ctx, ctx.ip, done);
}

// A poll whose call() threw: the exception being handled becomes the poll's error.
[[gnu::cold, gnu::noinline]] Machine::Outcome Machine::poll_threw(ExecutionContext& ctx) {
    Result<bool> failed = fail(host_exception("call", "action", program_[ctx.ip].name()));
    return poll_ended(ctx, ctx.ip, failed);
}

// One poll of the context's current callable, whose Call is at `address`: the context sits on
// that Call while the action runs, and the next pass polls it again.
Machine::Outcome Machine::poll(ExecutionContext& ctx, std::size_t address) {
    ctx.ip = address;
    auto done = guard_host("call", "action", program_[address].name(), [&] { return ctx.call.callable->call(); });
    if (done && !*done) [[likely]] return Outcome::Yield;
    return poll_ended(ctx, address, done);
}

// A poll that finished the callable or failed. A failed poll is the one failure that moves on:
// the action is over (it said so), so the context goes past its Call, keeping the callable
// until the next native Call or the end of the run releases it.
[[gnu::noinline]] Machine::Outcome Machine::poll_ended(ExecutionContext& ctx, std::size_t address,
                                                      Result<bool>& done) {
    if (!done) {
        if (done.error().is_interruption() || done.error().kind() == ErrorKind::OutOfMemory) {
            // Interrupted, not failed: the context stays on its call, which the next pass polls
            // again and a stop terminates.
            return fail_at(ctx, std::move(done.error()), address);
        }
        ctx.ip = address + 1;
        ctx.call.state = CallState::Failed;
        if (trace_hook_) [[unlikely]] return traced_end(ctx, address, &done.error());
        return park(std::move(done.error()), address);
    }
    ctx.ip = address + 1;
    if (trace_hook_) [[unlikely]] return traced_end(ctx, address, nullptr);
    end_call(ctx);
    return Outcome::CallEnd;
}

Machine::Outcome Machine::group_call(ExecutionContext& ctx, std::size_t target, std::uint64_t arity,
                                           std::size_t address) {
    if (arity > ctx.stack.size()) return fail_at(ctx, errors::stack_underflow(address), address);
    // Recursion is a loop too: a group that calls itself forever grows the frames without a
    // backward jump, so the host's interrupt must be able to end it.
    if ((target <= address && --interrupt_countdown_ == 0 && interrupted(address)) ||
        !reserve(ctx.call_stack, 1, ctx.charged, address)) {
        ctx.ip = address;  // resumed, the context makes the call it was stopped at
        return kFailed;
    }
    ctx.call_stack.push_back(StackFrame{ctx.ip, ctx.stack.size() - static_cast<std::size_t>(arity)});
    ctx.ip = target;
    return Outcome::Continue;
}

// Where a branch of a parallel or race call starts, or kNowhere when its group does not exist.
// A group past the table's 32 bits (a program of four billion instructions) is found by name.
std::size_t Machine::branch_target(std::size_t index, const CallTarget& call) const {
    const std::uint32_t target = branch_targets_[index];
    if (target != kNoTarget) [[likely]] return target;
    auto it = groups_.find(call.name);
    return it == groups_.end() ? kNowhere : it->second;
}

Machine::Outcome Machine::start_branches(ExecutionContext& ctx, const Decoded& in, std::size_t address) {
    const std::vector<CallTarget>& calls = program_[address].calls();
    // What the call asks for is checked before anything happens: every group exists, and the
    // stack holds every argument (which also bounds the sizes computed from the arities).
    std::size_t arguments = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (branch_target(in.operand + i, calls[i]) == kNowhere)
            return fail_at(ctx, errors::invalid_call(address), address);
        arguments = plus(arguments, calls[i].arity > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(calls[i].arity));
    }
    if (arguments > ctx.stack.size()) return fail_at(ctx, errors::stack_underflow(address), address);
    // A branch that starts its own group again spawns contexts within the pass without end, as
    // many per instruction as the list is long: each such branch counts. Interrupted, the
    // context starts none of them and makes this call again when resumed.
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (branch_target(in.operand + i, calls[i]) <= address && --interrupt_countdown_ == 0 &&
            interrupted(address)) {
            ctx.ip = address;
            return kFailed;
        }
    }
    // Room for every branch before the first is made, so that a limit leaves the call undone;
    // the branches' stacks are estimated at twice their arguments (and at least their first room).
    std::size_t bytes = 0;
    for (const CallTarget& c : calls) {
        const std::size_t arity = static_cast<std::size_t>(c.arity);
        bytes = plus(bytes, block_bytes(sizeof(ExecutionContext)));
        if (arity) bytes = plus(bytes, block_bytes(times(std::max<std::size_t>(16, times(2, arity)), sizeof(Value))));
    }
    // The branch list first: it is charged as it grows, and the branches must fit beside it.
    if (!reserve(ctx.dependencies, calls.size(), ctx.charged, address) || !afford(bytes, address)) {
        ctx.ip = address;
        return kFailed;
    }
    // Every allocation first, so that running out of memory leaves the context untouched: the
    // branches go straight into the list reserved above, and leave it again if one fails.
    SmallList<Branch>& deps = ctx.dependencies;
    const std::size_t first = deps.size();
    struct Undo {
        SmallList<Branch>& deps;
        std::size_t first;
        bool done = false;
        ~Undo() {
            if (!done)
                while (deps.size() > first) deps.pop_back();
        }
    } undo{deps, first};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        deps.push_back(new_context(branch_target(in.operand + i, calls[i])));  // reserved: no allocation
        ExecutionContext& branch = *deps.back();
        branch.parent = &ctx;
        if (calls[i].arity) {
            branch.stack.reserve(static_cast<std::size_t>(calls[i].arity));
            recharge(branch);
        }
        branch.origin = address < ExecutionContext::kNoOrigin ? static_cast<std::uint32_t>(address)
                                                             : ExecutionContext::kNoOrigin;
        branch.branch = static_cast<std::uint32_t>(i);
    }
    undo.done = true;
    if (in.code == static_cast<std::uint8_t>(OpCode::CallRace)) ctx.make_race();
    else ctx.make_parallel();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        ExecutionContext& branch = *deps[first + i];
        // The branch's slot 0 is the waiting context's top value: the first entry takes the
        // topmost values.
        for (std::uint64_t k = 0; k < calls[i].arity; ++k) {
            branch.stack.push_back(std::move(ctx.stack.back()));
            ctx.stack.pop_back();
        }
        if (calls[i].name.starts_with('#')) branch.set_native_proxy();
    }
    if (trace_hook_ && !calls.empty()) [[unlikely]] {
        if (!notify(ctx, TraceEvent{TraceKind::Branch, ctx.id, address, {}, {}})) return kFailed;
    }
    return calls.empty() ? Outcome::Continue : Outcome::ThreadsAdded;
}

// ---- branches --------------------------------------------------------------------------

Status Machine::release_callable(ExecutionContext& ctx, bool terminate_it) {
    if (!ctx.call.held()) return {};
    // A restored call not yet resumed has no callable: nothing runs to be terminated.
    ctx.call.state = CallState::None;
    std::unique_ptr<Callable> call = std::move(ctx.call.callable);
    if (terminate_it && call) {
        const std::string_view name = ctx.ip < program_.size() ? std::string_view(program_[ctx.ip].name()) : "";
        if (auto s = guard_host("terminate", "action", name, [&] { return call->terminate(); }); !s) {
            Error e = std::move(s.error());
            locate(e, ctx, ctx.ip);  // a context with a native call in progress sits on its Call
            e = tell_failure(ctx, std::move(e), ctx.ip, name, ctx.call.args);
            // Kept until the run is reset, as every call that did not end well.
            orphans_.push_back(std::move(call));
            end_call(ctx);
            return fail(std::move(e));
        }
        if (trace_hook_) [[unlikely]] {
            auto s = call_trace(ctx, TraceEvent{TraceKind::Terminate, ctx.id, ctx.ip, name, ctx.call.args});
            if (!s) {
                failure_told_ = true;
                locate(s.error(), ctx, ctx.ip);
                orphans_.push_back(std::move(call));
                end_call(ctx);
                return s;
            }
        }
    }
    call.reset();
    end_call(ctx);
    return {};
}

// Ends every branch of `ctx` (a decided race): the branches' own native calls first, in order,
// then every call deeper inside them; afterwards no context of these subtrees runs again.
Status Machine::cut_branches(ExecutionContext& ctx) {
    std::vector<ExecutionContext*>& subtree = walk_storage_;
    subtree.clear();
    for (auto& b : ctx.dependencies) subtree.push_back(b.get());
    for (std::size_t i = 0; i < subtree.size(); ++i)
        for (auto& d : subtree[i]->dependencies) subtree.push_back(d.get());
    recharge_walk();
    for (ExecutionContext* c : subtree)
        if (auto s = release_callable(*c, c->active); !s) return s;
    for (ExecutionContext* c : subtree) {
        if (!c->active) continue;
        c->finalize();
        if (auto s = notify_end(*c); !s) return s;
    }
    return {};
}

// The graveyard grows before any branch moves into it: a growth that failed half-way would leave
// empty entries behind in the branch list.
void Machine::discard(SmallList<std::unique_ptr<ExecutionContext>>& branches) {
    graveyard_.reserve(graveyard_.size() + branches.size());
    for (auto& b : branches) graveyard_.push_back(std::move(b));
    branches.clear();
}

Status Machine::tidy(ExecutionContext& ctx) {
    if (!ctx.branch_ended) return {};
    auto& deps = ctx.dependencies;
    const auto finished = [](const std::unique_ptr<ExecutionContext>& b) { return !b->active; };
    auto first_finished = std::find_if(deps.begin(), deps.end(), finished);
    if (first_finished == deps.end()) {
        ctx.branch_ended = false;
        return {};
    }
    if (!reserve(graveyard_, deps.size(), lists_charged_, ctx.ip)) return fail(take_pending_error(ctx));
    if (ctx.dependency_type == GroupKind::Race) {
        if (auto s = cut_branches(ctx); !s) return s;
        discard(deps);
        ctx.branch_ended = false;
        return {};
    }
    graveyard_.reserve(graveyard_.size() + static_cast<std::size_t>(deps.end() - first_finished));
    auto keep = first_finished;
    for (auto it = first_finished; it != deps.end(); ++it) {
        if (finished(*it)) graveyard_.push_back(std::move(*it));
        else *keep++ = std::move(*it);
    }
    deps.erase(keep, deps.end());
    ctx.branch_ended = false;
    return {};
}

// ---- inspection ------------------------------------------------------------------------

Strand Machine::describe(const ExecutionContext& ctx, std::size_t address) const {
    Strand s;
    s.id = ctx.id;
    if (ctx.parent) s.parent = ctx.parent->id;
    for (const auto& d : ctx.dependencies)
        if (d->active) s.children.push_back(d->id);
    // A restored strand's call is resumed by the first pass; until then it waits all the same.
    const PendingCall* pending = nullptr;
    if (ctx.call.state == CallState::Pending && !pending_calls_.empty()) {
        const auto it = std::lower_bound(pending_calls_.begin(), pending_calls_.end(), ctx.call.key,
                                         [](const PendingCall& p, std::uint32_t key) { return p.key < key; });
        if (it != pending_calls_.end() && it->key == ctx.call.key) pending = &*it;
    }
    const bool waiting = ctx.polls() || pending;
    if (!s.children.empty()) {
        s.mode = ctx.dependency_type;
        s.status = StrandStatus::Joining;
    } else if (waiting) {
        s.status = StrandStatus::Waiting;
    } else if (ctx.yielded) {
        s.status = StrandStatus::Yielded;
    }
    if (address == kNowhere) {
        address = ctx.ip;
        // A yield or a branch call leaves the strand past itself: the line is that instruction's.
        const bool past = ctx.yielded || !ctx.dependencies.empty();
        if (past && address > 0 && address <= program_.size()) --address;
    }
    s.address = address;
    Span span = lines_.at(address);
    s.frames = frames_of(ctx, &span);
    s.span = span;
    if (waiting && address < program_.size() && program_[address].code == OpCode::Call) {
        s.action = program_[address].name();
        s.args.assign(ctx.call.args.begin(), ctx.call.args.end());
    }
    const std::vector<std::string>& names = lines_.slot_names(address);
    const std::size_t base = std::min(ctx.stack_offset(), ctx.stack.size());
    s.variables.reserve(ctx.stack.size() - base);
    for (std::size_t i = base; i < ctx.stack.size(); ++i) {
        const std::size_t slot = i - base;
        std::string name = slot < names.size() && !names[slot].empty() ? names[slot] : "#" + std::to_string(slot);
        s.variables.emplace_back(std::move(name), ctx.stack[i]);
    }
    return s;
}

Result<std::vector<Strand>> Machine::strands() const {
    // The trace hook runs between two instructions, where every strand is where it would stand at
    // a yield: a debugger stopped at a line sees them all. The traced strand stands at the event.
    if (tracing_ && holder_.id.load(std::memory_order_acquire) == std::this_thread::get_id()) {
        std::vector<Strand> out;
        std::vector<const ExecutionContext*> queue{root_.get()};
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const ExecutionContext& ctx = *queue[head];
            if (!ctx.active) continue;
            out.push_back(&ctx == tracing_ ? describe(ctx, tracing_address_) : describe(ctx));
            for (const auto& d : ctx.dependencies)
                if (d->active) queue.push_back(d.get());
        }
        return out;
    }
    auto state = read_state();
    if (!state) return fail(state.error());
    // A run that failed or was interrupted stays active, but its pass is over: what the strands
    // wait on then is what a host wants to see.
    if (auto s = refuse_reentry("strands() is not available during a pass"); !s) return fail(s.error());
    if (*state == InternalState::Ending)
        return fail(errors::interpreter_active("strands() is not available during a pass"));
    std::vector<Strand> out;
    if (!root_->active || *state == InternalState::Finished) return out;
    std::vector<const ExecutionContext*> queue{root_.get()};
    for (std::size_t head = 0; head < queue.size(); ++head) {
        out.push_back(describe(*queue[head]));
        for (const auto& d : queue[head]->dependencies)
            if (d->active) queue.push_back(d.get());
    }
    return out;
}

// The dispatch loop one instruction at a time, telling the trace hook each new source line. Kept
// out of line so that the pass loop stays as it is without it; counted like the loop it stands
// for when a step limit is set.
template <bool Counted>
[[gnu::cold, gnu::noinline]] Machine::Outcome Machine::run_lines(ExecutionContext& ctx) {
    for (;;) {
        if (ctx.ip < program_.size()) {
            const std::uint32_t line = lines_.at(ctx.ip).line;
            std::uint32_t& last = traced_lines_[ctx.id];
            if (line != 0 && line != last) {
                last = line;
                TraceEvent e{TraceKind::Line, ctx.id, ctx.ip, {}, {}};
                e.line = line;
                if (!notify(ctx, e)) return kFailed;
            }
        }
        const Outcome o = run_context<true, Counted>(ctx);
        if (o != Outcome::Continue) return o;
    }
}

// ---- the pass --------------------------------------------------------------------------

// Counted under a step limit: polls take steps, and the contexts run in the counting loop.
//
// The visit queue holds two kinds of entry: a context to visit, and (tagged by its low bit) a
// context whose branches are to be visited, in list order. A waiting context's branches are
// visited straight from its own list, which no visit changes before the queue reaches it (only
// its owner's visit tidies it, and that visit comes later in the queue): a pass copies no
// pointer per branch, and the queue stays as short as the number of waiting contexts.
template <bool Counted>
Result<InterpreterState> Machine::pass() {
    // First in, first out; the storage is borrowed from the interpreter (and given back below) so
    // that passes allocate nothing once it has grown.
    std::vector<std::uintptr_t> queue = std::move(queue_storage_);
    queue.clear();
    GiveBack give_back{queue, queue_storage_};
    constexpr std::uintptr_t kBranchesOf = 1;
    static_assert(alignof(ExecutionContext) > 1, "the low bit of a context's address tags an entry");
    // The error that ends the pass and the context that met it: the trace hook hears of it (only
    // failures pay for that).
    ExecutionContext* failing = nullptr;
    std::optional<Error> failure;
    const auto fail_with = [&](ExecutionContext& ctx, Error e) {
        failing = &ctx;
        failure.emplace(std::move(e));
        return false;
    };
    const auto enqueue = [&](ExecutionContext& ctx, std::uintptr_t tag) {
        if (!reserve(queue, 1, lists_charged_, ctx.ip)) return fail_with(ctx, take_pending_error(ctx));
        queue.push_back(reinterpret_cast<std::uintptr_t>(&ctx) | tag);
        return true;
    };
    // What a context's turn ended with, other than a yield (which its callers handle, being by
    // far the commonest).
    const auto after_turn = [&](ExecutionContext& ctx, Outcome outcome) __attribute__((always_inline)) {
        switch (outcome) {
            case Outcome::Continue:
            case Outcome::Yield: return true;
            case Outcome::ThreadsAdded: return enqueue(ctx, kBranchesOf);
            case Outcome::CallEnd:
                if (!ctx.native_proxy) return true;
                ctx.finalize();
                if (auto s = notify_end(ctx); !s) return fail_with(ctx, std::move(s.error()));
                if (ctx.parent && ctx.parent->dependency_type == GroupKind::Race) {
                    if (auto s = cut_branches(*ctx.parent); !s) return fail_with(ctx, std::move(s.error()));
                }
                return true;
            case Outcome::Stop:
                ctx.finalize();
                if (auto s = notify_end(ctx); !s) return fail_with(ctx, std::move(s.error()));
                if (ctx.parent && ctx.parent->dependency_type == GroupKind::Race) {
                    if (auto s = cut_branches(*ctx.parent); !s) return fail_with(ctx, std::move(s.error()));
                    return enqueue(*ctx.parent, 0);
                }
                return true;
            default: return fail_with(ctx, take_pending_error(ctx));  // kFailed
        }
    };
    // The turn of a context that is not polling its native call.
    const auto visit = [&](ExecutionContext& ctx) __attribute__((always_inline)) {
        if (!ctx.active) return true;
        if (!ctx.dependencies.empty()) {
            if (auto s = tidy(ctx); !s) return fail_with(ctx, std::move(s.error()));
            if (trace_hook_ && ctx.dependencies.empty()) [[unlikely]] {
                // It stands past the parallel or race call it joins.
                const std::size_t call = ctx.ip > 0 ? ctx.ip - 1 : ctx.ip;
                if (!notify(ctx, TraceEvent{TraceKind::Join, ctx.id, call, {}, {}}))
                    return fail_with(ctx, take_pending_error(ctx));
            }
        }
        if (!ctx.dependencies.empty()) return enqueue(ctx, kBranchesOf);
        ctx.make_sequential();
        ctx.yielded = false;
        const Outcome outcome = trace_lines_ ? run_lines<Counted>(ctx) : run_context<false, Counted>(ctx);
        return outcome == Outcome::Yield || after_turn(ctx, outcome);
    };
    // A context waiting on its native call sits on that Call, active and without branches: it
    // is polled straight away, and most polls find the action still running. `Polled`: its
    // callable is a PolledCallable (state Polled).
    ExecutionContext* current = root_.get();  // the context whose turn it is, for the handler below
    const auto poll_turn = [&]<bool Polled>(ExecutionContext& ctx) __attribute__((always_inline)) {
        if constexpr (Counted) {
            if (!count_poll(ctx)) return fail_with(ctx, take_pending_error(ctx));
        }
        const Outcome outcome = Polled ? poll_polled(ctx) : poll_waiting(ctx);
        return outcome == Outcome::Yield || after_turn(ctx, outcome);
    };
    // The turn of a branch; `Ahead`: two more follow it in the list. A branch that polls first
    // asks for what the next polls read (prefetch_next_polls).
    const auto branch_turn = [&]<bool Ahead>(const std::unique_ptr<ExecutionContext>* at)
                                 __attribute__((always_inline)) {
        ExecutionContext& ctx = **at;
        current = &ctx;
        const auto prefetch = [&] {
            if constexpr (Ahead) prefetch_next_polls(at);
        };
        if (ctx.call.polled()) {
            prefetch();
            return poll_turn.template operator()<true>(ctx);
        }
        if (ctx.call.state == CallState::Running) {
            prefetch();
            return poll_turn.template operator()<false>(ctx);
        }
        return visit(ctx);
    };
    try {
        if (!enqueue(*root_, 0)) return fail(tell_failure(*failing, std::move(*failure)));
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const std::uintptr_t entry = queue[head];
            ExecutionContext& owner = *reinterpret_cast<ExecutionContext*>(entry & ~kBranchesOf);
            if (!(entry & kBranchesOf)) {
                current = &owner;
                if (!(owner.call.polled()                      ? poll_turn.template operator()<true>(owner)
                      : owner.call.state == CallState::Running ? poll_turn.template operator()<false>(owner)
                                                               : visit(owner)))
                    break;
                continue;
            }
            // The list neither moves nor changes while its branches take their turns. All but
            // the last two have two branches ahead, and prefetch without looking.
            const std::unique_ptr<ExecutionContext>* at = owner.dependencies.begin();
            const std::unique_ptr<ExecutionContext>* const end = owner.dependencies.end();
            const std::unique_ptr<ExecutionContext>* const last_two = end - std::min<std::ptrdiff_t>(2, end - at);
            if constexpr (!Counted) {
                // The polls of PolledCallables that go on running take a loop of their own; it
                // stops at each branch that needs more, whose turn is finished here.
                while (at != last_two) {
                    const PolledRun run = poll_branches(at, last_two, current);
                    at = run.at;
                    if (at == last_two) break;
                    bool went_on;
                    if (run.answer == PolledCallable::kRunning) {
                        // A branch that is not polled, and the ones after it up to the next that
                        // is, take their turns here: a call into the polling loop each would
                        // cost a host's own callables a third of their poll.
                        do {
                            went_on = branch_turn.template operator()<true>(at);
                        } while (went_on && ++at != last_two && !(*at)->call.polled());
                        if (!went_on) break;
                        continue;
                    }
                    ExecutionContext& ctx = **at;
                    current = &ctx;
                    const Outcome outcome = polled_end(ctx, run.answer);
                    went_on = outcome == Outcome::Yield || after_turn(ctx, outcome);
                    if (!went_on) break;
                    ++at;
                }
            } else {
                while (at != last_two && branch_turn.template operator()<true>(at)) ++at;
            }
            if (at == last_two) {
                while (at != end && branch_turn.template operator()<false>(at)) ++at;
            }
            if (at != end) break;  // a turn ended the pass
        }
    } catch (const std::bad_alloc&) {
        throw;  // reported by the caller, as everywhere
    } catch (const std::length_error&) {
        throw;
    } catch (...) {
        if (handling_foreign_unwind()) throw;
        // Every other host call of the pass guards itself: this is a polled action's call().
        (void)poll_threw(*current);
        return fail(tell_failure(*current, take_pending_error(*current)));
    }
    if (failure) return fail(tell_failure(*failing, std::move(*failure)));
    return root_->active ? InterpreterState::Yield : InterpreterState::Stop;
}

// A host object called from a pass that runs a pass of its own would free what the running one
// stands on (the callable that is calling, a context in the visit queue); another thread would
// race the pass for everything.
Status Machine::refuse_reentry(std::string_view what) const {
    const std::thread::id holder = holder_.id.load(std::memory_order_acquire);
    if (holder == std::thread::id{}) return {};
    if (holder != std::this_thread::get_id()) return fail(errors::threading_error());
    return fail(what.empty() ? errors::interpreter_active() : errors::interpreter_active(std::string(what)));
}

Result<InterpreterState> Machine::step() {
    CallScope scope(*this);
    if (auto s = scope.enter(); !s) return fail(s.error());
    auto outcome = guard_allocation([&] { return advance(); });
    if (!outcome && outcome.error().kind() == ErrorKind::OutOfMemory) {
        clear_graveyard();  // a pass that threw left its discarded branches there
        pending_error_.reset();
    }
    return outcome;
}

Result<InterpreterState> Machine::advance() {
    failure_told_ = false;
    auto state = read_state();
    if (!state) return fail(state.error());
    // A finished program never runs again by itself: a machine must not repeat its moves
    // because the host called run() once too often. reset() starts a new run.
    if (*state == InternalState::Finished) return InterpreterState::Stop;
    ensure_decoded();
    if (*state == InternalState::Unstarted) {
        if (!verified_) {
            auto errors = verify_externals();
            if (!errors.empty()) return fail(std::move(errors.front()));
            verified_ = !sets_properties_;
        }
        if (restored_state_ == InternalState::Finished) {
            restored_state_ = InternalState::Unstarted;
            if (auto s = set_state(InternalState::Finished); !s) return fail(s.error());
            return InterpreterState::Stop;
        }
        if (!pending_calls_.empty()) {
            if (auto s = resume_calls(false); !s) return fail(s.error());
        }
        restored_state_ = InternalState::Unstarted;
    }
    const bool ending = *state == InternalState::Ending;
    if (!ending) {
        if (auto s = set_state(InternalState::Active); !s) return fail(s.error());
    }
    // An interrupt asked for between two passes ends the next one before it starts.
    if (meter_->interrupt.load(std::memory_order_relaxed)) [[unlikely]] {
        meter_->interrupt.store(false, std::memory_order_relaxed);
        Error e = errors::interrupted(root_->ip);
        locate(e, *root_, root_->ip);
        return fail(tell_failure(*root_, std::move(e)));
    }
    // Lines last reported before a pass that did not trace them are no longer the strands' lines.
    if (!trace_lines_ && !traced_lines_.empty()) [[unlikely]] traced_lines_.clear();
    auto outcome = limits_.steps ? pass<true>() : pass<false>();
    clear_graveyard();
    if (!outcome) return outcome;
    if (*outcome == InterpreterState::Yield) {
        if (!ending) {
            if (auto s = set_state(InternalState::Suspended); !s) return fail(s.error());
        }
        return InterpreterState::Yield;
    }
    if (!ending) {
        if (auto s = run_end_unguarded(); !s) return fail(s.error());
    }
    return InterpreterState::Stop;
}

Status Machine::run_end() {
    CallScope scope(*this);
    if (auto s = scope.enter(); !s) return s;
    return guard_allocation([&] { return run_end_unguarded(); });
}

Status Machine::run_end_unguarded() {
    ensure_decoded();
    if (auto s = set_state(InternalState::Ending); !s) return s;
    renew_root(0);
    if (auto it = groups_.find(std::string(kEndGroup)); it != groups_.end()) {
        root_->ip = it->second;
        for (;;) {
            auto r = advance();
            if (!r) return abandon_end(r.error());
            if (*r == InterpreterState::Stop) break;
            // The host gets no return between the passes of the end sequence, and one that waits
            // on an action that never finishes makes no backward jump: ask the host's hook once
            // per pass, so that it can still end a stop that does not end.
            if (interrupted(root_->ip)) return abandon_end(tell_failure(*root_, take_pending_error(*root_)));
        }
    }
    return set_state(InternalState::Finished);
}

Status Machine::end() {
    CallScope scope(*this);
    if (auto s = scope.enter(); !s) return s;
    return guard_allocation([&] { return end_unguarded(); });
}

Status Machine::end_unguarded() {
    failure_told_ = false;
    auto state = read_state();
    if (!state) return fail(state.error());
    if (*state == InternalState::Finished) return {};  // stopping twice must not run __end twice
    // An interrupt that no pass took was meant for the run being stopped, not for its end
    // sequence: a watchdog that fires just after run() returned must not cost the cleanup.
    meter_->interrupt.store(false, std::memory_order_relaxed);
    if (restored_state_ == InternalState::Finished) {  // its __end ran in the saving process
        restored_state_ = InternalState::Unstarted;
        return set_state(InternalState::Finished);
    }
    // A program that does not verify runs nothing, its end sequence included.
    if (*state == InternalState::Unstarted) {
        auto errors = verify_externals();
        if (!errors.empty()) return fail(std::move(errors.front()));
    }
    if (!pending_calls_.empty()) {
        if (auto s = resume_calls(true); !s) return s;  // so that they can be terminated below
    }
    if (auto s = release_all(true); !s) return s;
    return run_end_unguarded();
}

// An end sequence that fails is given up rather than left half done: its running calls are
// terminated (their own errors aside: the first error is the one reported) and the interpreter
// is Finished, so that reset() works.
Status Machine::abandon_end(Error e) {
    (void)release_all(false);
    if (auto s = set_state(InternalState::Finished); !s) return s;
    return fail(std::move(e));
}

// Releases the running call of every context, terminating those of active contexts: depth
// first, last branch first. Stops terminating at the first error of terminate() when `give_up`
// is set. Stopping must work when memory has run out, so the walk allocates nothing: it goes
// down and up the tree through the branch lists and `parent`, marking the branches it has been
// into. The marked branches of a list are always a suffix of it (entered last first), so the
// next one to enter is found by a binary search, and a list's marks are cleared on leaving it.
Status Machine::release_all(bool give_up) {
    Status result;
    bool releasing = true;
    const auto release = [&](ExecutionContext& c) {
        if (!releasing) return;
        if (auto s = release_callable(c, c.active); !s && result) {
            result = s;
            if (give_up) releasing = false;
        }
        if (releasing && c.active && trace_hook_) {
            if (auto s = notify_end(c); !s && result) {
                result = s;
                if (give_up) releasing = false;
            }
        }
    };
    ExecutionContext* node = root_.get();
    release(*node);
    for (;;) {
        auto& branches = node->dependencies;
        const auto unwalked = std::partition_point(branches.begin(), branches.end(),
                                                   [](const std::unique_ptr<ExecutionContext>& b) { return !b->walked; });
        if (unwalked != branches.begin()) {
            ExecutionContext* child = std::prev(unwalked)->get();
            child->walked = true;
            child->parent = node;
            release(*child);
            node = child;
            continue;
        }
        for (auto& b : branches) b->walked = false;
        if (node == root_.get()) break;
        node = node->parent;
    }
    return result;
}

Status Machine::reset() {
    return guard_allocation([&]() -> Status {
        auto state = read_state();
        if (!state) return fail(state.error());
        if (auto s = refuse_reentry(); !s) return s;
        if (*state == InternalState::Active || *state == InternalState::Ending)
            return fail(errors::interpreter_active());
        renew_root(0);  // with the running calls, released without termination
        while (!orphans_.empty()) orphans_.pop_back();
        pending_calls_.clear();
        restored_state_ = InternalState::Unstarted;
        callable_index_ = 0;
        keys_wrapped_ = false;
        meter_->interrupt.store(false, std::memory_order_relaxed);  // meant for the run now over
        // The work lists shrink back: a run that needed them large should not keep them counted.
        std::vector<std::uintptr_t>().swap(queue_storage_);
        std::vector<std::unique_ptr<ExecutionContext>>().swap(graveyard_);
        std::vector<ExecutionContext*>().swap(walk_storage_);
        meter_->sub(lists_charged_);
        lists_charged_ = 0;
        recharge_walk();
        return set_state(InternalState::Unstarted);
    });
}

}  // namespace vesk
