// Programs at the scale a long-running host reaches: very many branches, deep nesting of
// branches and of group frames, and a very long run. Each must finish in seconds, with every
// context, frame and native call released when it is done, so that memory stays bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "compiler/internals.h"
#include "frontend/ast.h"
#include "frontend/lexer.h"
#include "frontend/parser.h"
#include "interpreter/context.h"
#include "interpreter/internals.h"
#include "vesk/compiler.h"
#include "thread_caches.h"
#include "vesk/interpreter.h"

// Live heap blocks of the whole test binary: a run that keeps growing its data structures shows
// up as a count that keeps climbing, whatever the allocator does with the memory freed.
namespace {
std::atomic<long> live_blocks{0};
}
void* operator new(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (!p) throw std::bad_alloc();
    live_blocks.fetch_add(1, std::memory_order_relaxed);
    return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
    if (!p) return;
    live_blocks.fetch_sub(1, std::memory_order_relaxed);
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

using namespace vesk;

namespace {

// A native action that finishes after `polls` polls (never with 0), counting what the core asked.
struct Counts {
    long generated = 0, polled = 0, terminated = 0, dropped = 0;
};

class CountingCallable final : public Callable {
public:
    CountingCallable(Counts& c, int polls) : c_(c), left_(polls) {}
    ~CountingCallable() override { ++c_.dropped; }
    Result<bool> call() override {
        ++c_.polled;
        return left_ != 0 && --left_ == 0;
    }
    Status terminate() override {
        ++c_.terminated;
        return {};
    }

private:
    Counts& c_;
    int left_;
};

class CountingGenerator final : public CallableGenerator {
public:
    CountingGenerator(Counts& c, int polls) : c_(c), polls_(polls) {}
    Result<std::unique_ptr<Callable>> generate(std::vector<Value>) override {
        ++c_.generated;
        return std::make_unique<CountingCallable>(c_, polls_);
    }
    Status check_syntax(std::vector<Arg>) const override { return {}; }

private:
    Counts& c_;
    int polls_;
};

class Cell final : public Prop {
public:
    explicit Cell(Value& v) : v_(v) {}
    Result<Value> get() const override { return v_; }
    Status set(Value v) override {
        v_ = std::move(v);
        return {};
    }
    Result<bool> settable() const override { return true; }

private:
    Value& v_;
};

// The text libraries keep a few blocks for good once first used; the counts start after that.
void warm_up() {
    VeskCompiler vc;
    (void)vesk::compile_nonconsuming(vc, "$a = \"x\" + \"y\"; group g { yield; } parallel { g; g; }");
    (void)Interpreter::from_ir("push \"a b\"\ncall_parallel \"g\" 0\ng:\nreturn\n");
}

Interpreter load(const std::string& ir) {
    auto interp = Interpreter::from_ir(ir);
    if (!interp) {
        ADD_FAILURE() << interp.error().to_string();
        return InterpreterInternals::from_code({});
    }
    return std::move(*interp);
}

// Runs passes until the program is over; returns how many passes it took, or -1 on an error.
long run_to_end(Interpreter& interp, long limit) {
    for (long pass = 1; pass <= limit; ++pass) {
        auto r = interp.step();
        if (!r) {
            ADD_FAILURE() << "pass " << pass << ": " << r.error().to_string();
            return -1;
        }
        if (*r == InterpreterState::Stop) return pass;
    }
    ADD_FAILURE() << "still running after " << limit << " passes";
    return -1;
}

TEST(Stress, HundredThousandParallelBranchesFromSource) {
    constexpr int kBranches = 100'000;
    Value out;
    Counts counts;
    std::string source = "group step $n { tick $n; yield; $out = $n; } parallel {";
    for (int i = 0; i < kBranches; ++i) source += " step " + std::to_string(i) + ";";
    source += " } $out = \"done\";";

    warm_up();
    drop_thread_caches();  // what the core keeps for its next tree and strands is no leak
    const long before = live_blocks.load();
    {
        VeskCompiler vc;
        ASSERT_TRUE(vc.register_callable("tick", std::make_unique<CountingGenerator>(counts, 2)));
        ASSERT_TRUE(vc.register_property("out", std::make_unique<Cell>(out)));
        auto code = vesk::compile_nonconsuming(vc, source);
        ASSERT_TRUE(code) << code.error().front().to_string();
        Interpreter interp = *InterpreterInternals::from_program(vesk::package_program(vc, std::move(*code)));

        // Every branch polls its action twice (the finishing poll ends its turn), yields once,
        // and sets the property as it ends: four passes; in the fifth the main program finds
        // every branch over and goes on.
        EXPECT_EQ(run_to_end(interp, 10), 5);
        EXPECT_EQ(out, Value("done"));
        EXPECT_EQ(counts.generated, kBranches);
        EXPECT_EQ(counts.polled, 2 * kBranches);
        EXPECT_EQ(counts.dropped, kBranches);
        EXPECT_EQ(counts.terminated, 0);
        EXPECT_TRUE(internals(interp).root_context().dependencies.empty());
        EXPECT_EQ(internals(interp).active_callable_count(), 0u);
    }
    out = Value();  // the property's own string
    drop_thread_caches();  // what the core keeps for its next tree and strands is no leak
    EXPECT_EQ(live_blocks.load(), before);  // the compiler and interpreter left nothing behind
}

// What `work` leaves a thread for its next time: more than 512 blocks and at most 1024, which
// the same work again takes and keeps again, which another thread gives back as it ends, and
// which are gone once dropped.
template <class Work>
void expect_kept_for_the_thread(const Work& work) {
    warm_up();
    drop_thread_caches();
    const long before = live_blocks.load();
    work();
    const long kept = live_blocks.load() - before;
    EXPECT_GT(kept, 512);
    EXPECT_LE(kept, 1024);
    work();
    EXPECT_EQ(live_blocks.load() - before, kept);  // taken and kept again: nothing new
    std::thread other(work);
    other.join();
    EXPECT_EQ(live_blocks.load() - before, kept);  // the other thread's went back as it ended
    drop_thread_caches();
    EXPECT_EQ(live_blocks.load(), before);
}

// The blocks of a freed tree serve the thread's next one, up to 16 MiB of 16 KiB blocks, and go
// back to the system when the thread ends. The script's tree (about 20 MiB) is larger than that.
TEST(Stress, AFreedTreeServesTheNextOneAndLeavesWithItsThread) {
    std::string source;
    for (int i = 0; i < 30000; ++i) source += "$a" + std::to_string(i % 50) + " = (1 + 2) * 3;\n";
    expect_kept_for_the_thread([&source] {
        Parser parser{Lexer(source)};
        EXPECT_TRUE(parser.parse().has_value());
    });
}

// The blocks of ended strands serve the thread's next ones, up to 1024, and go back to the
// system when the thread ends. The block has more branches than are kept.
TEST(Stress, EndedStrandsServeTheNextOnesAndLeaveWithTheirThread) {
    std::string ir = "call_parallel";
    for (int i = 0; i < 3000; ++i) ir += " \"#b\" 0";
    ir += "\nreturn\n#b:\nyield\nreturn\n";
    expect_kept_for_the_thread([&ir] {
        Interpreter interp = load(ir);
        EXPECT_EQ(run_to_end(interp, 10), 3);
    });
}

// A compilation drops its tree whole, without freeing node by node: every node and list of it,
// a `use`, a group's parameters, an else ladder's links and a list too large for a block among
// them, must be the arena's, or it leaks. Also when the compilation stops half-way, and when the
// text does not parse.
TEST(Stress, ACompiledTreeIsDroppedWholeAndLeavesNothing) {
    std::string source = "use $out; group g to $n { tick $n; }\n";
    for (int i = 0; i < 200; ++i) {
        source += "if $out == 1 { tick 1; } else if $out == 2 { g to 2; } else unless $out { $out = -$out; } "
                  "else { while $out < 3 { $out += 1; } }\n";
    }
    source += "parallel {";
    for (int i = 0; i < 3000; ++i) source += " g to " + std::to_string(i) + ";";  // ~100 KiB of calls
    source += " }\n";
    ASSERT_LT(source.size(), std::size_t{1} << 20);  // compiled from one tree, not statement by statement

    Value out;
    Counts counts;
    warm_up();
    enum class Ending { Whole, Stopped, Unparsable };
    for (const Ending ending : {Ending::Whole, Ending::Stopped, Ending::Unparsable}) {
        const bool interrupted = ending == Ending::Stopped;
        drop_thread_caches();
        const long before = live_blocks.load();
        {
            VeskCompiler vc;
            ASSERT_TRUE(vc.register_callable("tick", std::make_unique<CountingGenerator>(counts, 1)));
            ASSERT_TRUE(vc.register_property("out", std::make_unique<Cell>(out)));
            // Stops the code generator (not the parser) at its first check, a thousand statements
            // in: the statements it has not reached are freed, the others were abandoned.
            if (interrupted) {
                vc.set_interrupt_check(
                    [](void* data) -> Status {
                        const auto* c = VeskCompilerInternals::compiler(*static_cast<VeskCompiler*>(data));
                        return c && c->is_in_progress() ? fail(Error::call("stopped")) : Status{};
                    },
                    &vc);
            }
            auto code = vesk::compile_nonconsuming(vc, ending == Ending::Unparsable ? source + "} $x = ;" : source);
            if (ending == Ending::Whole) {
                EXPECT_TRUE(code) << code.error().front().to_string();
            } else {
                ASSERT_FALSE(code);
                if (interrupted) {
                    EXPECT_EQ(code.error().front().to_string(), "stopped");
                }
            }
        }
        drop_thread_caches();
        EXPECT_EQ(live_blocks.load(), before) << static_cast<int>(ending);
    }
}

// A race whose one branch starts a chain of nested parallel groups, 100,000 deep, whose
// innermost group waits on an action that never finishes; the other branch is a quick action.
// Deciding the race must end the whole chain (terminating the innermost action) without
// recursing once per level, and the main program goes on.
TEST(Stress, RaceDecidedWhileDeepBranchesAreQueued) {
    constexpr int kDepth = 100'000;
    std::string ir = "call_race \"#quick\" 0 \"d0\" 0\npush \"over\"\nset \"out\"\nreturn\n"
                     "#quick:\ncall \"quick\" 0\nreturn\n";
    for (int i = 0; i < kDepth; ++i)
        ir += "d" + std::to_string(i) + ":\ncall_parallel \"d" + std::to_string(i + 1) + "\" 0\nreturn\n";
    ir += "d" + std::to_string(kDepth) + ":\ncall \"hold\" 0\nreturn\n";

    Value out;
    Counts quick, hold;
    warm_up();
    drop_thread_caches();  // what the core keeps for its next tree and strands is no leak
    const long before = live_blocks.load();
    {
        Interpreter interp = load(ir);
        ASSERT_TRUE(interp.register_callable("quick", std::make_unique<CountingGenerator>(quick, 3)));
        ASSERT_TRUE(interp.register_callable("hold", std::make_unique<CountingGenerator>(hold, 0)));
        ASSERT_TRUE(interp.register_property("out", std::make_unique<Cell>(out)));

        // The first pass builds the whole chain; the third poll of quick decides the race.
        ASSERT_EQ(interp.step(), InterpreterState::Yield);
        EXPECT_EQ(hold.generated, 1);
        EXPECT_EQ(internals(interp).active_callable_count(), 2u);  // found at both ends of the chain
        EXPECT_EQ(run_to_end(interp, 10), 3);
        EXPECT_EQ(out, Value("over"));
        EXPECT_EQ(quick.polled, 3);
        EXPECT_EQ(hold.terminated, 1);
        EXPECT_EQ(hold.dropped, 1);
        EXPECT_EQ(internals(interp).active_callable_count(), 0u);
        EXPECT_TRUE(internals(interp).root_context().dependencies.empty());

        // The same chain again, stopped by the host while it waits: stop ends every level too.
        ASSERT_TRUE(interp.reset());
        ASSERT_EQ(interp.step(), InterpreterState::Yield);
        ASSERT_TRUE(interp.end());
        EXPECT_EQ(hold.terminated, 2);
        EXPECT_EQ(internals(interp).active_callable_count(), 0u);
    }
    out = Value();  // the property's own string
    drop_thread_caches();  // what the core keeps for its next tree and strands is no leak
    EXPECT_EQ(live_blocks.load(), before);
}

// A group that calls itself 20,000 deep; the bottom level yields, so every frame is live
// between two passes; on the way back each level above the bottom adds one to a property.
TEST(Stress, GroupRecursionTwentyThousandFramesDeep) {
    constexpr int kDepth = 20'000;
    const std::string ir = "push " + std::to_string(kDepth) + R"(
call "r" 1
return
r:
load 0
jump_unless 11
load 0
push 1
sub
call "r" 1
get "count"
push 1
add
set "count"
pop
return
yield
jump -3
)";
    Value count(0.0);
    Interpreter interp = load(ir);
    ASSERT_TRUE(interp.register_property("count", std::make_unique<Cell>(count)));

    ASSERT_EQ(interp.step(), InterpreterState::Yield);
    EXPECT_EQ(internals(interp).root_context().call_stack.size(), static_cast<std::size_t>(kDepth) + 1);
    EXPECT_EQ(internals(interp).root_context().stack.size(), static_cast<std::size_t>(kDepth) + 1);  // a slot per level
    EXPECT_EQ(count, Value(0.0));

    EXPECT_EQ(run_to_end(interp, 5), 1);
    EXPECT_EQ(count, Value(static_cast<double>(kDepth)));
    EXPECT_TRUE(internals(interp).root_context().call_stack.empty());
}

// A million passes of a loop that counts, calls an action that finishes at its first poll (which
// ends the turn) and yields: one round every two passes.
// Nothing may grow from pass to pass: not the stack, not the frames, not the native calls kept,
// not the heap.
TEST(Stress, MillionPassesOfAYieldingLoop) {
    constexpr long kPasses = 1'000'000;
    Counts counts;
    Interpreter interp = load(R"(push 0
load 0
push 1
add
store 0
call "beat" 0
yield
jump -6
)");
    ASSERT_TRUE(interp.register_callable("beat", std::make_unique<CountingGenerator>(counts, 1)));

    long settled = 0;
    for (long pass = 1; pass <= kPasses; ++pass) {
        auto r = interp.step();
        ASSERT_TRUE(r) << r.error().to_string();
        ASSERT_EQ(*r, InterpreterState::Yield);
        if (pass == 1000) settled = live_blocks.load();
    }
    EXPECT_EQ(live_blocks.load(), settled);
    EXPECT_EQ(internals(interp).root_context().stack.size(), 1u);
    EXPECT_EQ(internals(interp).root_context().stack.back(), Value(static_cast<double>(kPasses / 2)));
    EXPECT_TRUE(internals(interp).root_context().call_stack.empty());
    EXPECT_EQ(internals(interp).active_callable_count(), 0u);
    EXPECT_EQ(counts.generated, kPasses / 2);
    EXPECT_EQ(counts.dropped, kPasses / 2);
}

}  // namespace
