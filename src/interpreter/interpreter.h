// The stack machine. Strands of execution (contexts) are interleaved in cooperative passes: one
// `step()` is one pass, in which every runnable context executes until it yields, waits on a
// native action, starts branches or stops. There are no threads and no timers.
#pragma once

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

struct StackFrame {
    std::size_t return_addr;   // where the caller resumes
    std::size_t stack_offset;  // stack position of the callee's slot 0
};

// One strand of execution. A context owns its branches (`dependencies`); a branch's `parent` is
// a non-owning link, valid because branches are heap-allocated and die before their parent.
class ExecutionContext {
public:
    explicit ExecutionContext(std::size_t start) : ip(start) {}
    ~ExecutionContext();  // iterative: a deep tree of branches must not recurse per level
    ExecutionContext(const ExecutionContext&) = delete;
    ExecutionContext& operator=(const ExecutionContext&) = delete;

    std::vector<StackFrame> call_stack;
    ValueStack stack;  // the top is the back
    std::size_t ip;
    std::vector<std::unique_ptr<ExecutionContext>> dependencies;
    bool active = true;
    GroupKind dependency_type = GroupKind::Sequence;
    ExecutionContext* parent = nullptr;
    // For a branch: the address of the parallel or race call that started it in the parent, and
    // its place in that call's list; an error names the group calls that led to it from these.
    std::size_t origin = static_cast<std::size_t>(-1);
    std::size_t branch = 0;
    bool native_proxy = false;
    std::optional<std::uint32_t> current_callable;
    // Set when the current callable's poll failed: the context then went on past its Call, so
    // the next native Call it reaches must start afresh rather than poll that old callable.
    bool callable_failed = false;
    // The callable `current_callable` names, so that a poll needs no lookup in the map that owns
    // it. Set and cleared together with `current_callable`.
    Callable* current_ptr = nullptr;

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

    // A host's chance to interrupt a pass that loops without yielding (a user pressing Ctrl-C):
    // called every `kInterruptPeriod` backward jumps, group calls or branch starts (recursion
    // loops too), and between two passes of the end sequence; an error it returns ends the pass
    // (or the end sequence).
    using InterruptCheck = Status (*)(void* data);
    static constexpr std::uint32_t kInterruptPeriod = 1024;
    void set_interrupt_check(InterruptCheck check, void* data) {
        interrupt_check_ = check;
        interrupt_data_ = data;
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
    enum class Pause : std::uint8_t;

    template <bool Single>
    Pause run_context(ExecutionContext& ctx);
    Pause call_instruction(ExecutionContext& ctx, const Decoded& in, std::size_t address);
    Pause native_call(ExecutionContext& ctx, CallableGenerator& gen, std::uint64_t arity, std::size_t address);
    Pause poll(ExecutionContext& ctx, std::size_t address);
    Pause group_call(ExecutionContext& ctx, std::size_t target, std::uint64_t arity, std::size_t address);
    Pause start_branches(ExecutionContext& ctx, const Decoded& in, std::size_t address);
    Pause fail_with(Error e, std::size_t address);
    bool interrupted(std::size_t address);
    // Gives a run-time error its place: the failing instruction `address` (when the error did
    // not say, the one it carries or where `ctx` stands), that instruction's span, and the group
    // calls of `ctx` and its parents that led there, innermost first. Only failures pay for it.
    void locate(Error& e, const ExecutionContext& ctx, std::size_t address) const;
    Error take_pending_error(const ExecutionContext& ctx);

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
    LineTable lines_;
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
    std::size_t failed_at_ = static_cast<std::size_t>(-1);  // the instruction of pending_error_
    InterruptCheck interrupt_check_ = nullptr;
    void* interrupt_data_ = nullptr;
    std::uint32_t interrupt_countdown_ = kInterruptPeriod;
    // Branches discarded during a pass stay alive (inactive) until the pass ends, so a pointer
    // still in the visit queue never dangles.
    std::vector<std::unique_ptr<ExecutionContext>> graveyard_;
    // The visit queue's storage, kept between passes so that a pass allocates nothing.
    std::vector<ExecutionContext*> queue_storage_;
};

}  // namespace vesk
