// The stack machine. Strands of execution (contexts) are interleaved in cooperative passes: one
// `step()` is one pass, in which every runnable context executes until it yields, waits on a
// native action, starts branches or stops. There are no threads and no timers.
#pragma once

#include "vesk/version.h"  // first: it refuses a standard older than C++23

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vesk/error.h"
#include "vesk/host.h"

namespace vesk {

// The interpreter's machinery: its program as decoded, its strands and bookkeeping
// (src/interpreter/machine.h).
class Machine;

// The bounds a host sets on a run; nullopt means no bound.
struct Limits {
    // The most instructions one step() or end() may execute, over all strands and passes; each
    // poll of a running native call counts as one (it executes its Call again).
    std::optional<std::uint64_t> steps = std::nullopt;
    // The most bytes the run-time data may hold (see Interpreter::memory()).
    std::optional<std::uint64_t> memory = std::nullopt;
};

// What a pass left: more to do (Yield), or the program complete (Stop).
enum class InterpreterState : std::uint8_t { Yield, Stop };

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

// Fail is told of every error that ends a pass (or a stop), once, for the strand that met it:
// a native action's failure (generate, call, terminate or resume raised) names the action and
// its values; any other error (of the script, a limit, an interrupt) names none, and the strand
// stands where it stopped. An error the hook itself raised is not told back to it.
// The event lives as long as the hook's call: `name`, `values` and `error` are views into the
// interpreter, to be copied by a hook that keeps them.
struct TraceEvent {
    TraceKind kind;
    std::uint64_t strand;  // the strand's id, as Strand::id
    std::size_t address;
    std::string_view name;          // the action (Start, Finish, Fail, Terminate) or property (Get, Set)
    std::span<const Value> values;  // Start, Fail: the action's values; Get, Set: the value
    const Error* error = nullptr;   // Fail: located, as the pass returns it
    std::uint32_t line = 0;         // Line
};

// Threads and re-entry. An interpreter belongs to one thread at a time: the host may hand it from
// thread to thread between calls, but never call it from two at once. The exceptions are
// interrupt() and memory(), which any thread (and a signal handler, for interrupt()) may call
// during a pass. Nothing here waits on a lock: an overlapping call that is caught fails at once
// with ThreadingError, but catching it is not promised; a host that shares an interpreter
// between threads serialises the calls itself. Re-entry from the host's own objects is always
// caught: a callable, generator, property, trace hook or interrupt check that calls step(),
// end(), reset(), save(), set_limits() or a registration of the interpreter calling it gets
// InterpreterActive, and the pass goes on. Destroying an interpreter terminates nothing:
// native calls in progress are destroyed without terminate(), and "__end" does not run; call
// stop() first for that.
class Interpreter {
public:
    // An interpreter over a program written as IR text (docs/ir.md), with empty registries,
    // ready for the host's registrations. A host compiling source text gets its interpreter
    // from VeskCompiler::build_interpreter instead.
    static Result<Interpreter> from_ir(std::string_view text);

    // A moved-from interpreter may only be assigned to or destroyed. An interpreter may not be
    // destroyed or assigned to from inside one of its own host objects (a callable, generator,
    // property, trace hook or interrupt check it is calling): the call would return into freed
    // memory. Debug builds assert it.
    Interpreter(Interpreter&&) noexcept;
    Interpreter& operator=(Interpreter&&) noexcept;
    ~Interpreter();

    // Allowed only while Unstarted. A native action may not share its name with a group.
    // Shared, as on VeskCompiler: the object lives as long as its last holder.
    Status register_callable(std::string name, std::shared_ptr<CallableGenerator> generator);
    Status register_property(std::string name, std::shared_ptr<Prop> prop);
    // The same for an object the host hands over (OutOfMemory when its control block cannot be
    // allocated, never a throw).
    template <std::derived_from<CallableGenerator> G>
    Status register_callable(std::string name, std::unique_ptr<G> generator) {
        return register_owned_callable(std::move(name), std::unique_ptr<CallableGenerator>(std::move(generator)));
    }
    template <std::derived_from<Prop> P>
    Status register_property(std::string name, std::unique_ptr<P> prop) {
        return register_owned_property(std::move(name), std::unique_ptr<Prop>(std::move(prop)));
    }

    // Checks every property and callable name against the registrations, in address order.
    std::vector<Error> verify_externals() const;

    // One pass. An instruction that fails changes nothing: its strand stays on it, and the next
    // pass meets the same error again (a native action whose generate() failed is asked again,
    // with the same values). The one failure a strand goes past is a poll whose call() failed:
    // that action is over. A host stops the run with end() after an error it cannot mend.
    //
    // step(), end(), reset(), save(), set_limits() and the registrations are refused
    // (InterpreterActive) from inside a host object that the interpreter is calling.
    Result<InterpreterState> step();
    // Stops the run: terminates the native calls in progress, then runs the end sequence (the
    // group "__end", if the program defines one). An interrupt still pending from the run is
    // dropped: it never costs the end sequence.
    Status end();
    // Prepares another run with the same registrations. Neither this nor end() needs memory that
    // the run used up: the run's strands are freed first.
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
    const Limits& limits() const;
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
    void set_interrupt_check(InterruptCheck check, void* data);

    // The whole state between passes (Unstarted, Suspended, Finished, or Active after a failed
    // pass): the program, every strand and every running native call with what its callable
    // saves. Refused (InterpreterActive) during a pass and while Ending. The format is described
    // in docs/saved-state.md.
    Result<std::string> save();
    // An interpreter that continues where a saved one stood. It starts Unstarted, so that the
    // host registers its actions and properties on it; the first pass verifies them, resumes the
    // native calls that were running (CallableGenerator::resume) and goes on from the saved pass.
    // A damaged, truncated or newer saved state is a SavedState error saying so. The restored
    // strands count in memory() at once. `memory_limit` (0: none) bounds the bytes they may take
    // (SavedState when they do not fit), and becomes the restored interpreter's memory limit
    // (set_limits), so that the run goes on under it.
    static Result<Interpreter> restore(std::string_view data, std::size_t memory_limit = 0);
    // Every live strand, root first, then breadth first. Refused (InterpreterActive) during a pass,
    // except from the trace hook on the pass's own thread: there the strands are shown as they
    // stand at the event (a debugger stopped at a line sees every strand), the traced one at the
    // event's address.
    Result<std::vector<Strand>> strands() const;

    // Tells `hook` what the strands do, as it happens (and, with `lines`, each new source line a
    // strand reaches); an error it returns ends the pass like a host error. Null turns it off: the
    // dispatch loop then pays one untaken branch at each place an event could happen, and lines
    // cost nothing since they are traced by a separate, single-stepping loop.
    using TraceHook = Status (*)(void* data, const TraceEvent& event);
    void set_trace(TraceHook hook, void* data, bool lines);

private:
    // The core's own tests, benchmarks and the Python module reach the machine through it
    // (src/interpreter/internals.h): building from instructions, single instructions, the
    // strands themselves, the state machine.
    friend struct InterpreterInternals;

    Status register_owned_callable(std::string name, std::unique_ptr<CallableGenerator> generator);
    Status register_owned_property(std::string name, std::unique_ptr<Prop> prop);

    struct Adopting {};  // keeps this constructor out of the way of Interpreter({})
    Interpreter(Adopting, std::unique_ptr<Machine> machine) noexcept;
    // Moves a built machine onto the heap; OutOfMemory when there is no room for it.
    static Result<Interpreter> on_heap(Result<Machine> machine);

    // Everything the interpreter holds, behind one pointer: a public call costs one indirection,
    // and the passes run entirely inside the machine.
    std::unique_ptr<Machine> machine_;
};

}  // namespace vesk
