// The interpreter's machinery behind vesk::Interpreter (include/vesk/interpreter.h), which holds
// one Machine on the heap and forwards each of its public calls here (api.cpp): the decoded
// program, the strands and every piece of bookkeeping stay out of the public header. The
// comments of the public header hold for the operations of the same name.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "common/host_objects.h"
#include "common/op.h"
#include "common/polled_callable.h"
#include "common/program.h"
#include "interpreter/context.h"
#include "vesk/interpreter.h"

namespace vesk {

// What one instruction did to its strand.
enum class ExecutionState : std::uint8_t { Continue, Yield, ThreadsAdded, CallEnd, Stop };
// The interpreter's state machine, between and during passes.
enum class InternalState : std::uint8_t { Unstarted, Suspended, Active, Ending, Finished };

class Machine {
public:
    // Throws std::bad_alloc when memory runs out; the factories report that as OutOfMemory.
    explicit Machine(std::vector<Op> program);
    static Result<Machine> from_program(Program program);
    Status adopt(Program& program);
    static Result<Machine> from_ir(std::string_view text);

    Machine(Machine&&) noexcept;
    // The old contexts give their bytes back to the old meter: destroyed first, then replaced.
    Machine& operator=(Machine&&) noexcept;
    // The contexts go first, each with its native call: the callables die before the generators
    // and host objects they may refer to, as they did when the interpreter held them apart.
    ~Machine();

    static std::unordered_map<std::string, std::size_t> scan_groups(const std::vector<Op>& program);

    Status register_callable(std::string name, std::shared_ptr<CallableGenerator> generator);
    Status register_property(std::string name, std::shared_ptr<Prop> prop);
    std::vector<Error> verify_externals() const;

    Result<InterpreterState> step();
    Result<ExecutionState> step_with(ExecutionContext& context);
    Status end();
    Status run_end();
    Status reset();

    Status set_limits(Limits limits);
    const Limits& limits() const { return limits_; }
    std::size_t memory() const;
    void interrupt() noexcept;

    using InterruptCheck = vesk::InterruptCheck;
    static constexpr std::uint32_t kInterruptPeriod = Interpreter::kInterruptPeriod;
    void set_interrupt_check(InterruptCheck check, void* data) {
        interrupt_check_ = check;
        interrupt_data_ = data;
    }

    Result<std::string> save();
    static Result<Machine> restore(std::string_view data, std::size_t memory_limit = 0);
    int visit_host_objects(HostObjectVisitor& visit) const;
    Result<std::vector<Strand>> strands() const;
    Strand describe(const ExecutionContext& ctx, std::size_t address = static_cast<std::size_t>(-1)) const;

    using TraceHook = Interpreter::TraceHook;
    void set_trace(TraceHook hook, void* data, bool lines) {
        trace_hook_ = hook;
        trace_data_ = hook ? data : nullptr;
        trace_lines_ = hook && lines;
        // The lines last reported stay while lines are traced (a restored run's came from the
        // saved one); untraced, they would go stale.
        if (!trace_lines_) traced_lines_.clear();
    }

    // The strand a trace event is about, while the hook runs (null otherwise): the event itself
    // names the strand by id only, so that hosts see plain records.
    const ExecutionContext* tracing() const { return tracing_; }

    InternalState state() const;
    const std::vector<Op>& program() const { return program_; }
    const LineTable& lines() const { return lines_; }
    const ExecutionContext& root_context() const { return *root_; }
    ExecutionContext& root_context() { return *root_; }
    std::size_t active_callable_count() const;
    std::uint32_t callable_index() const { return callable_index_; }
    const std::unordered_map<std::string, std::size_t>& groups() const { return groups_; }

private:
    struct Decoded;
    using Outcome = ExecutionState;
    // A native call of a restored interpreter that waits for its callable: its context holds
    // the call (state Pending, with its key and start values); this, what the host's save gave.
    struct PendingCall {
        ExecutionContext* context;
        std::uint32_t key;
        Value saved;
    };

    template <bool Single, bool Counted>
    Outcome run_context(ExecutionContext& ctx);
    Outcome call_instruction(ExecutionContext& ctx, const Decoded& in, std::size_t address);
    Result<Value> get_property(const Prop& prop, std::size_t address);
    Status set_property(Prop& prop, const Value& value, std::size_t address);
    Outcome native_call(ExecutionContext& ctx, CallableGenerator& gen, std::uint64_t arity, std::size_t address);
    std::size_t branch_target(std::size_t index, const CallTarget& call) const;
    Outcome poll(ExecutionContext& ctx, std::size_t address);
    Outcome poll_waiting(ExecutionContext& ctx);
    Outcome poll_polled(ExecutionContext& ctx);
    using Branch = PolledCallable::Branch;
    using PolledRun = PolledCallable::BranchRun;
    PolledRun poll_branches(const Branch* at, const Branch* stop, ExecutionContext*& current);
    Outcome polled_end(ExecutionContext& ctx, PolledCallable::Answer answer);
    Outcome poll_threw(ExecutionContext& ctx);
    Outcome poll_ended(ExecutionContext& ctx, std::size_t address, Result<bool>& done);
    Outcome group_call(ExecutionContext& ctx, std::size_t target, std::uint64_t arity, std::size_t address);
    Outcome start_branches(ExecutionContext& ctx, const Decoded& in, std::size_t address);
    // Every error of a pass waits here until the pass returns it: `park` keeps the error and
    // the instruction it was raised at; `fail_at` also leaves `ctx` standing on that instruction,
    // which is what every failing instruction does (it changes nothing, and the next pass meets
    // the same failure again).
    Outcome park(Error e, std::size_t address);
    Outcome fail_at(ExecutionContext& ctx, Error e, std::size_t address);
    // Calls the trace hook; when it fails, parks its error (raised at `address`) and returns false.
    bool notify(const ExecutionContext& ctx, const TraceEvent& event);
    // Calls the hook about `ctx`, which tracing() names for the hook's duration.
    Status call_trace(const ExecutionContext& ctx, const TraceEvent& event);
    template <bool Counted>
    Outcome run_lines(ExecutionContext& ctx);
    Outcome traced_end(ExecutionContext& ctx, std::size_t address, Error* error);
    // A native call whose generate() failed: `ctx` stays on its Call, its values from `first` up.
    Outcome failed_start(ExecutionContext& ctx, Error e, std::size_t address, std::size_t first);
    // Tells the trace hook of `e`, located, which ends the pass (or the stop): the "fail" of
    // `ctx` at `address` (by default the failing instruction, else where `ctx` stands). `name`
    // and `values` name the native action when the failure is its own. The hook hears of each
    // such error once; when it raises, its own error is the one that goes on. Returns the error.
    Error tell_failure(const ExecutionContext& ctx, Error e, std::size_t address = static_cast<std::size_t>(-1),
                       std::string_view name = {}, std::span<const Value> values = {});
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
    template <class List>
    bool reserve(List& list, std::size_t extra, std::size_t& charged, std::size_t address);
    std::unique_ptr<ExecutionContext> new_context(std::size_t start);
    // A context's own storage as the meter counts it: itself, the room of its stack and lists,
    // and its native call's start values (not the strings on its stack, counted apart).
    static std::size_t own_bytes(const ExecutionContext& ctx);
    // Charges the meter for what `ctx` holds now, refunding what it held before.
    void recharge(ExecutionContext& ctx);
    // The moves of a context's native call, which charge and refund its start values.
    void start_call(ExecutionContext& ctx, std::unique_ptr<Callable> callable, StartValues args, std::uint32_t key);
    void resume_call(ExecutionContext& ctx, std::unique_ptr<Callable> callable);
    CallState running_state(const Callable& c);
    void classify(const Callable& c, const std::type_info* type);
    // The root context made new for another run or the end sequence: the old tree goes first,
    // so that this needs no memory (the run may have used it all).
    void renew_root(std::size_t start);
    bool count_poll(const ExecutionContext& ctx);
    template <class F>
    int each_context(F&& f) const;
    bool key_in_use(std::uint32_t key) const;
    void clear_graveyard();
    void recharge_walk();
    Status release_all(bool give_up);
    Status abandon_end(Error e);
    class CallScope;

    Result<InterpreterState> advance();
    // Refuses (InterpreterActive) a call that would run or end code, or change what a running
    // pass relies on, from inside a host object that the interpreter is calling.
    Status refuse_reentry(std::string_view what = {}) const;
    template <bool Counted>
    Result<InterpreterState> pass();
    Result<ExecutionState> step_with_unguarded(ExecutionContext& context);
    Status end_unguarded();
    Result<std::string> save_unguarded();
    static Result<Machine> restore_unguarded(std::string_view data, std::size_t memory_limit);
    Status run_end_unguarded();
    Status add_callable(std::string name, std::shared_ptr<CallableGenerator> generator);
    Status add_property(std::string name, std::shared_ptr<Prop> prop);
    Status tidy(ExecutionContext& ctx);
    Status cut_branches(ExecutionContext& ctx);
    Status release_callable(ExecutionContext& ctx, bool terminate_it);
    void end_call(ExecutionContext& ctx);
    // Restored native calls get their callables from the host (saved_state.cpp).
    Status resume_calls(bool for_end);
    void ensure_decoded();
    void fuse();
    void discard(SmallList<std::unique_ptr<ExecutionContext>>& branches);
    Status set_state(InternalState s);
    Result<InternalState> read_state() const;

    std::vector<Op> program_;
    LineTable lines_;
    // Before everything it counts: the contexts give their bytes back to it when they die.
    std::unique_ptr<Meter> meter_;
    std::unique_ptr<ExecutionContext> root_;
    PropMap props_;
    CallableMap callables_;
    // The native calls are held by the contexts that wait on them; these are the callables whose
    // terminate() failed, kept (as they were started) until the run is reset.
    std::vector<std::unique_ptr<Callable>> orphans_;
    std::uint32_t callable_index_ = 0;
    bool keys_wrapped_ = false;  // the call count went round: a new key may still be in use
    std::unordered_map<std::string, std::size_t> groups_;
    mutable std::unique_ptr<std::mutex> state_mutex_ = std::make_unique<std::mutex>();
    InternalState state_ = InternalState::Unstarted;

    // The pre-decoded program: one entry per instruction (so addresses are shared), with jump
    // targets made absolute and names resolved to the registered objects or group addresses.
    // Rebuilt when registrations change, which only happens while Unstarted.
    std::vector<Decoded> decoded_;
    // The group addresses of the branches of every parallel and race call, one list after
    // another (a call's Decoded operand is where its list starts): kNoTarget for a group that
    // does not exist or lies past 32 bits.
    static constexpr std::uint32_t kNoTarget = UINT32_MAX;
    std::vector<std::uint32_t> branch_targets_;
    bool decoded_stale_ = true;
    // The registrations were found to cover the program (verify_externals), and finding it
    // again would ask the host nothing: the program sets no property, whose settable() is
    // asked at every start. Forgotten whenever the program is decoded again, which every
    // registration makes it be.
    bool verified_ = false;
    bool sets_properties_ = false;
    std::optional<Error> pending_error_;
    std::size_t failed_at_ = static_cast<std::size_t>(-1);  // the instruction of pending_error_
    InterruptCheck interrupt_check_ = nullptr;
    void* interrupt_data_ = nullptr;
    std::uint32_t interrupt_countdown_ = kInterruptPeriod;
    TraceHook trace_hook_ = nullptr;
    void* trace_data_ = nullptr;
    const ExecutionContext* tracing_ = nullptr;
    std::size_t tracing_address_ = 0;  // the address of the event being told
    bool trace_lines_ = false;
    // The hook has heard of the error ending this pass or stop: it was told where the error
    // happened, or it raised the error itself.
    bool failure_told_ = false;
    std::unordered_map<std::uint64_t, std::uint32_t> traced_lines_;  // by strand: the line last reported
    std::uint64_t last_strand_id_ = 0;
    // Branches discarded during a pass stay alive (inactive) until the pass ends, so a pointer
    // still in the visit queue never dangles.
    std::vector<std::unique_ptr<ExecutionContext>> graveyard_;
    // The visit queue's storage (see pass()), kept between passes so that a pass allocates nothing.
    std::vector<std::uintptr_t> queue_storage_;
    // Of a restored interpreter until its first pass: the native calls to resume, and the state
    // the saved run was in (a finished run stays finished rather than running again).
    std::vector<PendingCall> pending_calls_;
    // The classes of callable last found to be, and not to be, a PolledCallable (running_state);
    // and the first class found with a loop of its own, its callables' state Looped, with its loop.
    const std::type_info* polled_type_ = nullptr;
    const std::type_info* unpolled_type_ = nullptr;
    const std::type_info* looped_type_ = nullptr;
    PolledCallable::BranchLoop branch_loop_ = nullptr;
    InternalState restored_state_ = InternalState::Unstarted;
    // The work list of the walks over a tree of contexts (stopping, deciding a race), kept for
    // the same reason; and the bytes charged for the interpreter's own lists.
    std::vector<ExecutionContext*> walk_storage_;
    std::size_t lists_charged_ = 0;  // the visit queue and the graveyard
    std::size_t walk_charged_ = 0;

    Limits limits_;
    std::size_t memory_cap_ = SIZE_MAX;  // the memory limit, or no limit
    std::uint64_t steps_left_ = UINT64_MAX;  // in the running call of step() or end()
    // Inside step(), step_with(), end() or run_end(): a host object these call cannot run, end,
    // reset, save or change the interpreter.
    // The thread inside step(), end(), reset() or step_with(); none between calls, which is the
    // only time a machine is moved, so a move starts the new one unclaimed.
    struct Claim {
        std::atomic<std::thread::id> id{};
        Claim() = default;
        Claim(Claim&&) noexcept {}
        Claim& operator=(Claim&&) noexcept { return *this; }
    };
    Claim holder_;
};


}  // namespace vesk
