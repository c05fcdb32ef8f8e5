// The host's bounds on a run: step and memory limits, interrupt(), and the interpreter staying
// usable after each. Every allocation of this binary is measured (the operators below), so that
// "nothing is allocated past the memory limit" is checked against the allocator itself.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "host_fakes.h"
#include "ir_load.h"
#include "interpreter/context.h"
#include "interpreter/internals.h"
#include "vesk/interpreter.h"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void* counted(void* p) {
    if (!p) throw std::bad_alloc();
    const std::size_t now = live_bytes.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    std::size_t peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {}
    return p;
}

void uncounted(void* p) noexcept {
    if (!p) return;
    live_bytes.fetch_sub(malloc_usable_size(p));
    std::free(p);
}

void* aligned(std::size_t n, std::align_val_t a) {
    void* p = nullptr;
    if (posix_memalign(&p, std::max(sizeof(void*), static_cast<std::size_t>(a)), n ? n : 1) != 0) p = nullptr;
    return counted(p);
}

void* replaced_new(std::size_t n, std::size_t align) {
    return align ? aligned(n, std::align_val_t{align}) : counted(std::malloc(n ? n : 1));
}
void replaced_delete(void* p) noexcept { uncounted(p); }

}  // namespace

#include "replaced_allocator.h"

using namespace vesk;
using namespace vesk::testing;

namespace {

constexpr std::uint64_t kMemoryLimit = 64ull << 20;
constexpr std::uint64_t kStepLimit = 10'000'000;

// 40 groups, each starting the next twice side by side: 2^40 strands if nothing stops it.
std::string parallel_bomb() {
    std::string ir = "call \"g0\" 0\nreturn\n";
    for (int i = 0; i < 40; ++i) {
        const std::string next = "g" + std::to_string(i + 1);
        ir += "g" + std::to_string(i) + ":\ncall_parallel \"" + next + "\" 0 \"" + next + "\" 0\nreturn\n";
    }
    return ir + "g40:\nyield\nreturn\n";
}

// The counting loop of the benchmark, to 100: push 0, then 9 instructions per round, the last
// test (4) and the yield. The sequences load/push/lt/jump_unless and load/push/add/store run
// fused, so this checks that fused instructions count one by one.
constexpr std::string_view kCountTo100 =
    "push 0\nload 0\npush 100\nlt\njump_unless 6\nload 0\npush 1\nadd\nstore 0\njump -8\nyield";
constexpr std::uint64_t kCountTo100Steps = 1 + 9 * 100 + 4 + 1;

TEST(StepLimit, CountsEveryInstructionExactly) {
    const struct {
        std::string_view ir;
        std::uint64_t steps;
    } cases[] = {
        {"push 1\npop\npush 2\npop\npush 3\npop", 6},
        {kCountTo100, kCountTo100Steps},
        // A group call and its return: 3 instructions outside, the label, push, pop and return.
        {"call \"g\" 0\nyield\nreturn\ng:\npush 1\npop\nreturn", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ir);
        Interpreter enough = load(c.ir);
        ASSERT_TRUE(enough.set_limits({.steps = c.steps}));
        EXPECT_TRUE(enough.step());
        Interpreter short_one = load(c.ir);
        ASSERT_TRUE(short_one.set_limits({.steps = c.steps - 1}));
        auto r = short_one.step();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::StepLimit);
        EXPECT_EQ(r.error().to_string(), "[address " + std::to_string(r.error().address()) + "] Step limit of " +
                                             std::to_string(c.steps - 1) + " instructions reached");
    }
}

TEST(StepLimit, StopsAtTheInstructionItWouldRunAndResumesThere) {
    Interpreter interp = load("push 1\npush 2\nadd\nyield");
    ASSERT_TRUE(interp.set_limits({.steps = 2}));
    auto r = interp.step();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "[address 2] Step limit of 2 instructions reached");
    // Each call has a budget of its own: the next one runs the add and the yield.
    EXPECT_EQ(interp.step(), InterpreterState::Yield);
    EXPECT_EQ(internals(interp).root_context().stack.back(), Value(3.0));
}

TEST(StepLimit, PollsCountAndEachCallOfRunHasItsOwnBudget) {
    auto log = std::make_shared<Log>();
    Interpreter interp = load("call \"wait\" 0");
    ASSERT_TRUE(interp.register_callable("wait", std::make_unique<FakeGenerator>(log, "wait", CallableScript{.polls_to_finish = 0})));
    ASSERT_TRUE(interp.set_limits({.steps = 1}));
    for (int pass = 0; pass < 5; ++pass) EXPECT_EQ(interp.step(), InterpreterState::Yield);
}

// A hostile end sequence, with each kind of end: a step limit, a memory limit, an interrupt.
// The end sequence is given up, its action terminated, and the interpreter is Finished.
TEST(Limits, AFailingEndSequenceLeavesTheInterpreterFinished) {
    const struct {
        const char* what;
        const char* ir;
        Limits limits;
        ErrorKind kind;
    } cases[] = {
        {"yields forever", "return\n__end:\nyield\njump -1", {.steps = 100'000}, ErrorKind::StepLimit},
        {"waits forever", "return\n__end:\ncall \"hang\" 0\nreturn", {.steps = 100'000}, ErrorKind::StepLimit},
        {"grows a string", "return\n__end:\npush \"ab\"\ndup\nadd\njump -2", {.memory = kMemoryLimit}, ErrorKind::MemoryLimit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto log = std::make_shared<Log>();
        Interpreter interp = load(c.ir);
        ASSERT_TRUE(interp.register_callable("hang", std::make_unique<FakeGenerator>(log, "hang", CallableScript{.polls_to_finish = 0})));
        ASSERT_TRUE(interp.set_limits(c.limits));
        // At the program's own end, inside run(), then again through stop() after a reset.
        for (int round = 0; round < 2; ++round) {
            Error e = Error::foreign("no error");
            if (round == 0) {
                if (auto r = interp.step(); !r) e = r.error();
            } else if (auto s = interp.end(); !s) {
                e = s.error();
            }
            EXPECT_EQ(e.kind(), c.kind) << e.to_string();
            EXPECT_EQ(internals(interp).state(), InternalState::Finished);
            EXPECT_TRUE(interp.end());  // nothing more to stop
            ASSERT_TRUE(interp.reset());
        }
        if (std::string(c.what) == "waits forever") {
            EXPECT_EQ(std::count(log->begin(), log->end(), "terminate hang"), 2);
        }
    }
}

// Each hostile script ends with its limit, the allocator never held more than the limit (and a
// small slack) for the run, the count returns to where it started once reset, and the same
// interpreter then runs a program normally.
TEST(Limits, HostileScriptsEndWithTheirLimitAndNoMore) {
    const struct {
        const char* what;
        std::string ir;
        ErrorKind kind;
    } cases[] = {
        {"string doubling", "push \"x\"\nload 0\nload 0\nadd\nstore 0\njump -4", ErrorKind::MemoryLimit},
        {"40-deep parallel nesting", parallel_bomb(), ErrorKind::MemoryLimit},
        {"recursion pushing strings", "call \"g\" 0\nreturn\ng:\npush \"a string too long for the object\"\ncall \"g\" 0",
         ErrorKind::MemoryLimit},
        {"a loop that never yields", "jump 0", ErrorKind::StepLimit},
        {"self-spawning races", "call_race \"g\" 0\nreturn\ng:\ncall_race \"g\" 0 \"g\" 0\nreturn", ErrorKind::MemoryLimit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Interpreter interp = load(c.ir);
        ASSERT_TRUE(interp.set_limits({.steps = kStepLimit, .memory = kMemoryLimit}));
        const std::size_t counted_before = interp.memory();
        const std::size_t live_before = live_bytes.load();
        peak_bytes.store(live_before);
        auto r = interp.step();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().to_string();
        EXPECT_LE(interp.memory(), kMemoryLimit);
        EXPECT_LE(peak_bytes.load() - live_before, kMemoryLimit + (64u << 10));
        ASSERT_TRUE(interp.end());
        ASSERT_TRUE(interp.reset());
        EXPECT_EQ(interp.memory(), counted_before);
        ASSERT_TRUE(interp.set_limits({}));
    }
    Interpreter interp = load("push 0\nload 0\npush 1\nadd\nstore 0\nyield");
    ASSERT_TRUE(interp.set_limits({.steps = kStepLimit, .memory = kMemoryLimit}));
    EXPECT_EQ(interp.step(), InterpreterState::Yield);
}

// Whatever a run did, the count comes back to its start once the data is gone: every charge has
// its refund. Strings of every length pass through every instruction that makes or drops one.
TEST(Memory, EveryChargeIsGivenBack) {
    auto log = std::make_shared<Log>();
    const std::string longer(100, 'y');
    Interpreter interp = load(
        "push \"short\"\npush \"" + longer + "\"\nadd\ndup\nload 0\neq\nnot\npop\ndup\nset \"p\"\nget \"p\"\n"
        "push 5\ncall \"act\" 2\npush \"" + longer + "\"\npush \"x\"\ncall_parallel \"g\" 1 \"g\" 1\n"
        "call_race \"#act\" 0 \"g\" 0\nstore 0\npush \"" + longer + "\"\nstore 0\nyield\nreturn\n"
        "g:\npush \"" + longer + "\"\nload 0\nadd\ncall \"act\" 1\nyield\nreturn\n#act:\ncall \"act\" 0\nreturn");
    ASSERT_TRUE(interp.register_callable("act", std::make_unique<FakeGenerator>(log, "act", CallableScript{.polls_to_finish = 2})));
    ASSERT_TRUE(interp.register_property("p", std::make_unique<FakeProp>(log, "p", Value("v"))));
    const std::size_t fresh = interp.memory();
    std::size_t most = fresh;
    for (int pass = 0; pass < 10 && internals(interp).state() != InternalState::Finished; ++pass) {
        auto r = interp.step();
        ASSERT_TRUE(r) << r.error().to_string();
        most = std::max(most, interp.memory());
    }
    EXPECT_GT(most, fresh + 4 * longer.size());
    ASSERT_TRUE(interp.end());
    ASSERT_TRUE(interp.reset());
    EXPECT_EQ(interp.memory(), fresh);
}

TEST(Memory, ALimitStopsTheInstructionBeforeItsEffectAndALargerOneLetsItRun) {
    Interpreter interp = load("push \"" + std::string(1000, 'z') + "\"\ndup\nadd\nyield");
    ASSERT_TRUE(interp.set_limits({.memory = interp.memory() + 2000}));
    auto r = interp.step();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "[address 1] Memory limit of " + std::to_string(*interp.limits().memory) + " bytes reached");
    EXPECT_EQ(internals(interp).root_context().stack.size(), 1u);  // the dup did not happen
    ASSERT_TRUE(interp.set_limits({.memory = interp.memory() + 10000}));
    EXPECT_EQ(interp.step(), InterpreterState::Yield);
    EXPECT_EQ(internals(interp).root_context().stack.back().string().size(), 2000u);
}

// A property whose read tells another thread that the pass reading it has begun.
class PassStarted final : public Prop {
public:
    explicit PassStarted(std::atomic<bool>& started) : started_(started) {}
    Result<Value> get() const override {
        started_.store(true);
        return Value();
    }
    Status set(Value) override { return {}; }
    Result<bool> settable() const override { return false; }

private:
    std::atomic<bool>& started_;
};

TEST(Interrupt, FromAnotherThreadEndsAPassThatNeverYields) {
    // The pass reads the property once, then counts for ever: the interrupt, sent once the read
    // has happened, lands inside the loop, whenever the other thread gets to send it.
    Interpreter interp = load("get \"started\"\npop\npush 0\nload 0\npush 1\nadd\nstore 0\njump -4");
    std::atomic<bool> started{false};
    ASSERT_TRUE(interp.register_property("started", std::make_unique<PassStarted>(started)));
    std::thread stopper([&] {
        while (!started.load()) std::this_thread::yield();
        interp.interrupt();
    });
    auto r = interp.step();
    started.store(true);  // a pass that failed before its read must not leave the stopper waiting
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Interrupted);
    EXPECT_EQ(r.error().to_string(), "[address 7] Interrupted by the host");  // at the backward jump
    ASSERT_FALSE(internals(interp).root_context().stack.empty());
    EXPECT_GT(internals(interp).root_context().stack.front().number(), 0.0);
    ASSERT_TRUE(interp.end());
    ASSERT_TRUE(interp.reset());
}

TEST(Interrupt, BetweenPassesEndsTheNextPassOnly) {
    Interpreter interp = load("push 1\nyield\njump -2");
    interp.interrupt();
    auto r = interp.step();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "[address 0] Interrupted by the host");
    EXPECT_EQ(interp.step(), InterpreterState::Yield);
    EXPECT_EQ(interp.step(), InterpreterState::Yield);
}

// A host object that tries to change the limits from inside the pass that called it.
class Meddler final : public CallableGenerator {
public:
    explicit Meddler(Interpreter*& interp) : interp_(interp) {}
    Result<std::unique_ptr<Callable>> generate(std::vector<Value>) override {
        if (auto s = interp_->set_limits({.steps = 1}); !s) return fail(s.error());
        return fail(Error::foreign("the limits changed during a pass"));
    }
    Status check_syntax(std::vector<Arg>) const override { return {}; }

private:
    Interpreter*& interp_;
};

TEST(Limits, CannotChangeDuringAPass) {
    Interpreter* self = nullptr;
    Interpreter interp = load("call \"meddle\" 0");
    self = &interp;
    ASSERT_TRUE(interp.register_callable("meddle", std::make_unique<Meddler>(self)));
    auto r = interp.step();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InterpreterActive);
    EXPECT_FALSE(interp.limits().steps);
}

}  // namespace
