// The stack machine. Strands of execution (contexts) are interleaved in cooperative passes: one
// `step()` is one pass, in which every runnable context executes until it yields, waits on a
// native action, starts branches or stops. There are no threads and no timers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ast.h"
#include "compiler/host.h"
#include "compiler/op.h"
#include "compiler/program.h"
#include "error.h"
#include "interpreter/value_stack.h"

namespace vesk {

// The bytes an interpreter's run-time data holds, and the host's request to interrupt it. Kept on
// the heap and shared with the contexts, which give back what they hold when they die, so that
// the interpreter stays movable and another thread (or a signal handler) can reach it.
struct Meter {
    std::atomic<std::size_t> bytes{0};  // written only by the thread that runs the interpreter
    std::atomic<bool> interrupt{false};

    // Plain loads and stores: one writer, so no read-modify-write (and no lock) is needed.
    void add(std::size_t n) { bytes.store(bytes.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
    void sub(std::size_t n) { bytes.store(bytes.load(std::memory_order_relaxed) - n, std::memory_order_relaxed); }
};

// The bytes a value holds outside its stack slot: a string's object and text (counting the
// text's room, short strings' included, so that one figure serves every string).
inline std::size_t heap_bytes(const Value& v) {
    return v.is_string() ? sizeof(std::string) + v.string().capacity() + 1 : 0;
}

// The bounds a host sets on a run; nullopt means no bound.
struct Limits {
    // The most instructions one step() or end() may execute, over all strands and passes; each
    // poll of a running native call counts as one (it executes its Call again).
    std::optional<std::uint64_t> steps;
    // The most bytes the run-time data may hold (see Interpreter::memory()).
    std::optional<std::uint64_t> memory;
};

struct StackFrame {
    std::size_t return_addr;   // where the caller resumes
    std::size_t stack_offset;  // stack position of the callee's slot 0
};

// One strand of execution. A context owns its branches (`dependencies`); a branch's `parent` is
// a non-owning link, valid because branches are heap-allocated and die before their parent.
class ExecutionContext {
public:
    explicit ExecutionContext(std::size_t start, Meter* m = nullptr) : ip(start), meter(m) {}
    ~ExecutionContext();  // iterative: a deep tree of branches must not recurse per level
    ExecutionContext(const ExecutionContext&) = delete;
    ExecutionContext& operator=(const ExecutionContext&) = delete;

    std::vector<StackFrame> call_stack;
    ValueStack stack;  // the top is the back
    std::size_t ip = 0;
    std::vector<std::unique_ptr<ExecutionContext>> dependencies;
    bool active = true;
    GroupKind dependency_type = GroupKind::Sequence;
    ExecutionContext* parent = nullptr;
    bool native_proxy = false;
    std::optional<std::uint32_t> current_callable;
    // Set when the current callable's poll failed: the context then went on past its Call, so
    // the next native Call it reaches must start afresh rather than poll that old callable.
    bool callable_failed = false;
    // The callable `current_callable` names, so that a poll needs no lookup in the map that owns
    // it. Set and cleared together with `current_callable`.
    Callable* current_ptr = nullptr;
    // Where the context's memory is counted (none for a context made outside an interpreter), and
    // the bytes charged there for its own storage: itself, its stack's and lists' capacities.
    // The strings on its stack are counted apart, and all of it is given back when it dies.
    Meter* meter = nullptr;
    std::size_t charged = 0;

    void clear_current_callable() {
        current_callable.reset();
        current_ptr = nullptr;
        callable_failed = false;
    }

    std::size_t stack_offset() const { return call_stack.empty() ? 0 : call_stack.back().stack_offset; }
    void make_sequential() { dependency_type = GroupKind::Sequence; }
    void make_parallel() { dependency_type = GroupKind::Parallel; }
    void make_race() { dependency_type = GroupKind::Race; }
    void finalize() { active = false; }
    void set_native_proxy() { native_proxy = true; }
    void add_dependency(std::unique_ptr<ExecutionContext> child);
};

enum class ExecutionState : std::uint8_t { Continue, Yield, ThreadsAdded, CallEnd, Stop };
enum class InterpreterState : std::uint8_t { Yield, Stop };
enum class InternalState : std::uint8_t { Unstarted, Suspended, Active, Ending, Finished };

class Interpreter {
public:
    // An interpreter over `program` with empty registries, state Unstarted.
    explicit Interpreter(std::vector<Op> program);
    static Interpreter from_program(Program program);
    static Result<Interpreter> from_ir(std::string_view text);

    Interpreter(Interpreter&&) noexcept;
    // The old contexts give their bytes back to the old meter: destroyed first, then replaced.
    Interpreter& operator=(Interpreter&&) noexcept;
    ~Interpreter();

    // The address of every Label; a name labelling several instructions maps to the last.
    static std::unordered_map<std::string, std::size_t> scan_groups(const std::vector<Op>& program);

    // Allowed only while Unstarted. A native action may not share its name with a group.
    Status register_callable(std::string name, std::unique_ptr<CallableGenerator> generator);
    Status register_property(std::string name, std::unique_ptr<Prop> prop);

    // Checks every property and callable name against the registrations, in address order.
    std::vector<Error> verify_externals() const;

    // One pass.
    Result<InterpreterState> step();
    // Executes one instruction of `context`.
    Result<ExecutionState> step_with(ExecutionContext& context);
    // Stops the run: terminates the native calls in progress, then runs the end sequence.
    Status end();
    // The end sequence: runs the group "__end" if the program defines one.
    Status run_end();
    // Prepares another run with the same registrations.
    Status reset();

    // Replaces both limits. Refused (InterpreterActive) during a call of step() or end(), that is
    // from a host object the running pass called. A call of step() or end() that reaches a limit
    // fails with StepLimit or MemoryLimit, at the address of the instruction it stopped at (which
    // runs again if the host runs on); end() starts with a fresh step budget.
    Status set_limits(Limits limits);
    const Limits& limits() const { return limits_; }
    // The bytes the run-time data holds now, which the memory limit bounds: the contexts, their
    // stacks, frames and branch lists, the strings on the stacks, the bookkeeping of running
    // native calls, and the interpreter's work lists. Every growth is checked before it is made,
    // except two counted only once made, which are the slack past the limit: a value a property
    // hands in (as large as the host makes it) and a hash table's bucket array (8 bytes per
    // running native call). Not counted: the program and registrations, fixed once running, and
    // whatever the host's objects hold. Readable from any thread.
    std::size_t memory() const { return meter_->bytes.load(std::memory_order_relaxed); }
    // Asks the running pass, or the next one, to end at its next check with Interrupted. Safe
    // from any thread and from a signal handler: one lock-free atomic store.
    void interrupt() noexcept { meter_->interrupt.store(true, std::memory_order_relaxed); }

    // A host's chance to interrupt a pass that loops without yielding (a user pressing Ctrl-C):
    // called every `kInterruptPeriod` backward jumps, group calls or branch starts (recursion
    // loops too), and between two passes of the end sequence; an error it returns ends the pass
    // (or the end sequence). The same checks serve interrupt().
    using InterruptCheck = Status (*)(void* data);
    static constexpr std::uint32_t kInterruptPeriod = 1024;
    void set_interrupt_check(InterruptCheck check, void* data) {
        interrupt_check_ = check;
        interrupt_data_ = data;
    }

    InternalState state() const;
    const std::vector<Op>& program() const { return program_; }
    const ExecutionContext& root_context() const { return *root_; }
    ExecutionContext& root_context() { return *root_; }
    std::size_t active_callable_count() const { return active_callables_.size(); }
    std::uint32_t callable_index() const { return callable_index_; }
    const std::unordered_map<std::string, std::size_t>& groups() const { return groups_; }

private:
    struct Decoded;
    enum class Pause : std::uint8_t;

    template <bool Single, bool Counted>
    Pause run_context(ExecutionContext& ctx);
    Pause call_instruction(ExecutionContext& ctx, const Decoded& in, std::size_t address);
    Pause native_call(ExecutionContext& ctx, CallableGenerator& gen, std::uint64_t arity, std::size_t address);
    Pause poll(ExecutionContext& ctx, std::size_t address);
    Pause group_call(ExecutionContext& ctx, std::size_t target, std::uint64_t arity, std::size_t address);
    Pause start_branches(ExecutionContext& ctx, const Decoded& in, std::size_t address);
    Pause fail_with(Error e);
    bool interrupted(std::size_t address);

    // Memory accounting: whether `bytes` more fit under the limit; the same, parking a
    // MemoryLimit error at `address` when they do not.
    bool affordable(std::size_t bytes) const;
    bool afford(std::size_t bytes, std::size_t address);
    void forget(const Value& v) { meter_->sub(heap_bytes(v)); }
    bool grow_stack(ExecutionContext& ctx, std::size_t address);
    bool copy_string(Value* to, const Value& from, std::size_t address);
    bool append_string(Value& left, const Value& right, std::size_t address);
    template <class T>
    bool reserve(std::vector<T>& list, std::size_t extra, std::size_t& charged, std::size_t address);
    std::unique_ptr<ExecutionContext> new_context(std::size_t start);
    bool count_poll(const ExecutionContext& ctx);
    void recharge_callables();
    void recharge_walk();

    Error take_pending();
    Status release_all(bool give_up);
    Status abandon_end(Error e);
    class CallScope;

    Result<InterpreterState> advance();
    Result<InterpreterState> pass();
    Status tidy(ExecutionContext& ctx);
    Status cut_branches(ExecutionContext& ctx);
    Status release_callable(ExecutionContext& ctx, bool terminate_it);
    void ensure_decoded();
    void fuse();
    void discard(std::vector<std::unique_ptr<ExecutionContext>>& branches);
    Status set_state(InternalState s);
    Result<InternalState> read_state() const;

    std::vector<Op> program_;
    // Before everything it counts: the contexts give their bytes back to it when they die.
    std::unique_ptr<Meter> meter_ = std::make_unique<Meter>();
    std::unique_ptr<ExecutionContext> root_;
    PropMap props_;
    CallableMap callables_;
    std::unordered_map<std::uint32_t, std::unique_ptr<Callable>> active_callables_;
    std::uint32_t callable_index_ = 0;
    std::unordered_map<std::string, std::size_t> groups_;
    mutable std::unique_ptr<std::mutex> state_mutex_ = std::make_unique<std::mutex>();
    InternalState state_ = InternalState::Unstarted;

    // The pre-decoded program: one entry per instruction (so addresses are shared), with jump
    // targets made absolute and names resolved to the registered objects or group addresses.
    // Rebuilt when registrations change, which only happens while Unstarted.
    std::vector<Decoded> decoded_;
    std::vector<std::vector<std::size_t>> branch_targets_;
    bool decoded_stale_ = true;
    std::optional<Error> pending_error_;
    InterruptCheck interrupt_check_ = nullptr;
    void* interrupt_data_ = nullptr;
    std::uint32_t interrupt_countdown_ = kInterruptPeriod;
    // Branches discarded during a pass stay alive (inactive) until the pass ends, so a pointer
    // still in the visit queue never dangles.
    std::vector<std::unique_ptr<ExecutionContext>> graveyard_;
    // The visit queue's storage, kept between passes so that a pass allocates nothing.
    std::vector<ExecutionContext*> queue_storage_;
    // The work list of the walks over a tree of contexts (stopping, deciding a race), kept for
    // the same reason; and the bytes charged for the interpreter's own lists.
    std::vector<ExecutionContext*> walk_storage_;
    std::size_t lists_charged_ = 0;  // the visit queue and the graveyard
    std::size_t walk_charged_ = 0;
    std::size_t callables_charged_ = 0;

    Limits limits_;
    std::size_t memory_cap_ = SIZE_MAX;  // the memory limit, or no limit
    std::uint64_t steps_left_ = UINT64_MAX;  // in the running call of step() or end()
    bool in_call_ = false;  // inside step() or end(), where the limits may not change
};

}  // namespace vesk
