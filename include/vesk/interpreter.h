// The stack machine. Strands of execution (contexts) are interleaved in cooperative passes: one
// `step()` is one pass, in which every runnable context executes until it yields, waits on a
// native action, starts branches or stops. There are no threads and no timers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vesk/error.h"
#include "vesk/host.h"
#include "vesk/op.h"
#include "vesk/program.h"

namespace vesk {

// One strand of execution; its fields are the interpreter's own (src/interpreter/context.h).
class ExecutionContext;
// What the run-time data holds and the host's interrupt request (src/interpreter/context.h).
struct Meter;

// The bounds a host sets on a run; nullopt means no bound.
struct Limits {
    // The most instructions one step() or end() may execute, over all strands and passes; each
    // poll of a running native call counts as one (it executes its Call again).
    std::optional<std::uint64_t> steps = std::nullopt;
    // The most bytes the run-time data may hold (see Interpreter::memory()).
    std::optional<std::uint64_t> memory = std::nullopt;
};

enum class ExecutionState : std::uint8_t { Continue, Yield, ThreadsAdded, CallEnd, Stop };
enum class InterpreterState : std::uint8_t { Yield, Stop };
enum class InternalState : std::uint8_t { Unstarted, Suspended, Active, Ending, Finished };

// What a strand does with the branches it started: nothing (it has none), wait for all, or for the
// first.
enum class StrandMode : std::uint8_t { Sequence, Parallel, Race };
// Between two passes: ready to run, paused by a yield, waiting on a native action, or waiting on
// its branches.
enum class StrandStatus : std::uint8_t { Runnable, Yielded, Waiting, Joining };

// A snapshot of one live strand, for a host that wants to see a running script.
struct Strand {
    std::uint64_t id = 0;                // stable for the strand's life
    std::optional<std::uint64_t> parent;
    std::vector<std::uint64_t> children;  // the live branches it waits on
    StrandMode mode = StrandMode::Sequence;
    StrandStatus status = StrandStatus::Runnable;
    std::size_t address = 0;  // the instruction it stands at (the yield or branch call that paused it)
    Span span;                // of that instruction; unknown for a program without a source
    std::vector<Frame> frames;  // the group calls that led there, innermost first
    std::optional<std::string> action;  // the native action it waits on
    std::vector<Value> args;            // the values that action was started with
    // The innermost frame's slots, named as in the source (or "#0", "#1", ... when unknown).
    std::vector<std::pair<std::string, Value>> variables;
};

std::string_view strand_mode_name(StrandMode mode);
std::string_view strand_status_name(StrandStatus status);

// What a trace hook is told. `address` is the instruction the event happened at.
enum class TraceKind : std::uint8_t { Start, Finish, Fail, Terminate, Branch, Join, Yield, Get, Set, End, Line };
std::string_view trace_kind_name(TraceKind kind);

struct TraceEvent {
    TraceKind kind;
    const ExecutionContext* strand;
    std::size_t address;
    std::string_view name;          // the action (Start, Finish, Fail, Terminate) or property (Get, Set)
    std::span<const Value> values;  // Start: the arguments; Get, Set: the value
    const Error* error = nullptr;   // Fail
    std::uint32_t line = 0;         // Line
};

class Interpreter {
public:
    // An interpreter over `program` with empty registries, state Unstarted. The constructor
    // throws std::bad_alloc when memory runs out; `from_program` and `from_ir` report that as
    // an OutOfMemory error instead, like every other operation below.
    explicit Interpreter(std::vector<Op> program);
    static Result<Interpreter> from_program(Program program);
    // Takes `program` (its code, line table and registrations) into this interpreter, which must
    // be as `from_program(Program{})` made it. When memory runs out, the OutOfMemory error comes
    // back and `program` is left as it was, so that whoever owns it can try again.
    Status adopt(Program& program);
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

    // The host's loop in the words of the Python module: `run()` is one pass, true while the
    // program has more to do and false once it is complete; `stop()` is end().
    Result<bool> run() {
        Result<InterpreterState> state = step();
        if (!state) return fail(std::move(state.error()));
        return *state == InterpreterState::Yield;
    }
    Status stop() { return end(); }

    // Replaces both limits. Refused (InterpreterActive) during a call of step() or end(), that is
    // from a host object the running pass called. A call of step() or end() that reaches a limit
    // fails with StepLimit or MemoryLimit, at the address of the instruction it stopped at (which
    // runs again if the host runs on); end() starts with a fresh step budget.
    Status set_limits(Limits limits);
    const Limits& limits() const { return limits_; }
    // The bytes the run-time data holds now, which the memory limit bounds: the contexts, their
    // stacks, frames and branch lists, the strings on the stacks, the bookkeeping of running
    // native calls, and the interpreter's work lists. Every growth is checked before it is made,
    // except three counted only once made, which are the slack past the limit: a string a
    // property hands in (as large as the host made it), a hash table's bucket array (8 bytes per
    // running native call) and the list of strands walked to stop a run or decide a race (8 bytes
    // per strand). Not counted: the program and registrations, fixed once running, and what
    // the host's objects hold. Readable from any thread.
    std::size_t memory() const;
    // Asks the running pass, or the next one, to end at its next check with Interrupted (reset()
    // forgets a request no pass took). Safe from any thread and from a signal handler: one
    // lock-free atomic store.
    void interrupt() noexcept;

    // A host's chance to interrupt a pass that loops without yielding (a user pressing Ctrl-C):
    // called every `kInterruptPeriod` backward jumps, group calls or branch starts (recursion
    // loops too), and between two passes of the end sequence; an error it returns ends the pass
    // (or the end sequence). The same checks serve interrupt().
    using InterruptCheck = vesk::InterruptCheck;
    static constexpr std::uint32_t kInterruptPeriod = 1024;
    void set_interrupt_check(InterruptCheck check, void* data) {
        interrupt_check_ = check;
        interrupt_data_ = data;
    }

    // The whole state between passes (Unstarted, Suspended, Finished, or Active after a failed
    // pass): the program, every strand and every running native call with what its callable
    // saves. Refused (InterpreterActive) during a pass and while Ending. The format is described
    // in docs/saved-state.md.
    Result<std::string> save();
    // An interpreter that continues where a saved one stood. It starts Unstarted, so that the
    // host registers its actions and properties on it; the first pass verifies them, resumes the
    // native calls that were running (CallableGenerator::resume) and goes on from the saved pass.
    // A damaged, truncated or newer saved state is an error saying so. The restored strands count
    // in memory() at once. `memory_limit` (0: none) bounds the bytes they may take, and becomes
    // the restored interpreter's memory limit (set_limits), so that the run goes on under it.
    static Result<Interpreter> restore(std::string_view data, std::size_t memory_limit = 0);
    // The registered generators and properties and the native calls in progress.
    int visit_host_objects(HostObjectVisitor& visit) const;
    // Every live strand, root first, then breadth first. Refused during a pass.
    Result<std::vector<Strand>> strands() const;
    // One strand as it is now; `address` (when given) is where it stands instead of its own.
    Strand describe(const ExecutionContext& ctx, std::size_t address = static_cast<std::size_t>(-1)) const;

    // Tells `hook` what the strands do, as it happens (and, with `lines`, each new source line a
    // strand reaches); an error it returns ends the pass like a host error. Null turns it off: the
    // dispatch loop then pays one untaken branch at each place an event could happen, and lines
    // cost nothing since they are traced by a separate, single-stepping loop.
    using TraceHook = Status (*)(void* data, const TraceEvent& event);
    void set_trace(TraceHook hook, void* data, bool lines) {
        trace_hook_ = hook;
        trace_data_ = hook ? data : nullptr;
        trace_lines_ = hook && lines;
        traced_lines_.clear();
    }

    InternalState state() const;
    const std::vector<Op>& program() const { return program_; }
    // Where the instructions came from; empty for a program read from IR text.
    const LineTable& lines() const { return lines_; }
    const ExecutionContext& root_context() const { return *root_; }
    ExecutionContext& root_context() { return *root_; }
    std::size_t active_callable_count() const { return active_callables_.size(); }
    std::uint32_t callable_index() const { return callable_index_; }
    const std::unordered_map<std::string, std::size_t>& groups() const { return groups_; }

private:
    struct Decoded;
    enum class Outcome : std::uint8_t;
    // A running native call: its callable and the values it was started with (a saved state
    // records them, so that the call can be resumed).
    struct ActiveCall {
        // The values, in an array of exactly their number: with many calls waiting, each entry
        // of the table is a sixth smaller than with a vector.
        class Args {
        public:
            Args() = default;
            // Room for `n` values, all nil; may throw std::bad_alloc.
            explicit Args(std::size_t n)
                : data_(n == 0 ? nullptr : new Value[n]), size_(static_cast<std::uint32_t>(n)) {}
            explicit Args(std::vector<Value>&& values) : Args(values.size()) {
                std::move(values.begin(), values.end(), data_.get());
            }
            Value* data() { return data_.get(); }
            const Value* begin() const { return data_.get(); }
            const Value* end() const { return data_.get() + size_; }
            std::size_t size() const { return size_; }
            operator std::span<const Value>() const { return {begin(), end()}; }

        private:
            std::unique_ptr<Value[]> data_;
            std::uint32_t size_ = 0;
        };

        std::unique_ptr<Callable> callable;
        Args args;
    };
    // A native call of a restored interpreter that waits for its callable.
    struct PendingCall {
        ExecutionContext* context;
        std::uint32_t key;
        std::vector<Value> args;
        Value saved;
    };

    template <bool Single, bool Counted>
    Outcome run_context(ExecutionContext& ctx);
    Outcome call_instruction(ExecutionContext& ctx, const Decoded& in, std::size_t address);
    Outcome native_call(ExecutionContext& ctx, CallableGenerator& gen, std::uint64_t arity, std::size_t address);
    Outcome poll(ExecutionContext& ctx, std::size_t address);
    Outcome poll_ended(ExecutionContext& ctx, std::size_t address, Result<bool>& done);
    Outcome group_call(ExecutionContext& ctx, std::size_t target, std::uint64_t arity, std::size_t address);
    Outcome start_branches(ExecutionContext& ctx, const Decoded& in, std::size_t address);
    Outcome fail_with(Error e, std::size_t address);
    // Calls the trace hook; when it fails, parks its error (raised at `address`) and returns false.
    bool notify(const TraceEvent& event);
    Outcome run_lines(ExecutionContext& ctx);
    Outcome traced_end(ExecutionContext& ctx, std::size_t address, Error* error);
    std::vector<Frame> frames_of(const ExecutionContext& ctx, Span* span) const;
    Status notify_end(const ExecutionContext& ctx);
    bool interrupted(std::size_t address);
    // Gives a run-time error its place: the failing instruction `address` (when the error did
    // not say, the one it carries or where `ctx` stands), that instruction's span, and the group
    // calls of `ctx` and its parents that led there, innermost first. Only failures pay for it.
    void locate(Error& e, const ExecutionContext& ctx, std::size_t address) const;
    Error take_pending_error(const ExecutionContext& ctx);

    // Memory accounting: whether `bytes` more fit under the limit; the same, parking a
    // MemoryLimit error at `address` when they do not.
    bool affordable(std::size_t bytes) const;
    bool afford(std::size_t bytes, std::size_t address);
    void forget(const Value& v);
    bool grow_stack(ExecutionContext& ctx, std::size_t address);
    void grow_counted(ExecutionContext& ctx);
    bool copy_string(Value* to, const Value& from, std::size_t address);
    bool append_string(Value& left, const Value& right, std::size_t address);
    template <class T>
    bool reserve(std::vector<T>& list, std::size_t extra, std::size_t& charged, std::size_t address);
    std::unique_ptr<ExecutionContext> new_context(std::size_t start);
    bool count_poll(const ExecutionContext& ctx);
    void recharge_callables();
    void recharge_walk();
    Status release_all(bool give_up);
    Status abandon_end(Error e);
    class CallScope;

    Result<InterpreterState> advance();
    template <bool Counted>
    Result<InterpreterState> pass();
    Result<ExecutionState> step_with_unguarded(ExecutionContext& context);
    Status end_unguarded();
    Result<std::string> save_unguarded();
    static Result<Interpreter> restore_unguarded(std::string_view data, std::size_t memory_limit);
    Status run_end_unguarded();
    Status add_callable(std::string name, std::unique_ptr<CallableGenerator> generator);
    Status add_property(std::string name, std::unique_ptr<Prop> prop);
    Status tidy(ExecutionContext& ctx);
    Status cut_branches(ExecutionContext& ctx);
    Status release_callable(ExecutionContext& ctx, bool terminate_it);
    // Restored native calls get their callables from the host (saved_state.cpp).
    Status resume_calls(bool for_end);
    void ensure_decoded();
    void fuse();
    void discard(std::vector<std::unique_ptr<ExecutionContext>>& branches);
    Status set_state(InternalState s);
    Result<InternalState> read_state() const;

    std::vector<Op> program_;
    LineTable lines_;
    // Before everything it counts: the contexts give their bytes back to it when they die.
    std::unique_ptr<Meter> meter_;
    std::unique_ptr<ExecutionContext> root_;
    PropMap props_;
    CallableMap callables_;
    std::unordered_map<std::uint32_t, ActiveCall> active_callables_;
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
    std::size_t failed_at_ = static_cast<std::size_t>(-1);  // the instruction of pending_error_
    InterruptCheck interrupt_check_ = nullptr;
    void* interrupt_data_ = nullptr;
    std::uint32_t interrupt_countdown_ = kInterruptPeriod;
    TraceHook trace_hook_ = nullptr;
    void* trace_data_ = nullptr;
    bool trace_lines_ = false;
    std::unordered_map<std::uint64_t, std::uint32_t> traced_lines_;  // by strand: the line last reported
    std::uint64_t last_strand_id_ = 0;
    // Branches discarded during a pass stay alive (inactive) until the pass ends, so a pointer
    // still in the visit queue never dangles.
    std::vector<std::unique_ptr<ExecutionContext>> graveyard_;
    // The visit queue's storage, kept between passes so that a pass allocates nothing.
    std::vector<ExecutionContext*> queue_storage_;
    // Set while step() runs a pass: a host object the pass called cannot save the interpreter.
    bool in_pass_ = false;
    // Of a restored interpreter until its first pass: the native calls to resume, and the state
    // the saved run was in (a finished run stays finished rather than running again).
    std::vector<PendingCall> pending_calls_;
    InternalState restored_state_ = InternalState::Unstarted;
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
