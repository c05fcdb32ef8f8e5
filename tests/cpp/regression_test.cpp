// One small test per fault that fuzzing found, each with the smallest input that showed it.
#include <gtest/gtest.h>

#include "interpreter/context.h"
#include "interpreter/internals.h"
#include "ir_load.h"
#include "vesk/interpreter.h"

using namespace vesk;
using vesk::testing::load;

namespace {

// The host's interrupt hook, refusing every time it is asked; counts the questions.
struct Refuse {
    int asked = 0;
    static Status check(void* self) {
        ++static_cast<Refuse*>(self)->asked;
        return fail(Error::foreign("interrupted"));
    }
};

// Found by fuzzing IR: a group that calls itself, or starts itself as a branch, grew frames or
// contexts within one pass without any backward jump, so the host's interrupt was never asked
// and the pass ran until memory ran out.
TEST(Regression, EndlessRecursionAndSelfSpawningBranchesReachTheInterrupt) {
    const struct {
        const char* what;
        const char* ir;
    } cases[] = {
        {"recursive group", "call \"g\" 0\nreturn\ng:\ncall \"g\" 0"},
        {"recursion with an argument", "push 1\ncall \"g\" 1\nreturn\ng:\nload 0\ncall \"g\" 1"},
        {"parallel branch starting itself", "call_parallel \"g\" 0\nreturn\ng:\ncall_parallel \"g\" 0\nreturn"},
        {"race branch starting itself", "call_race \"g\" 0 \"g\" 0\nreturn\ng:\ncall_race \"g\" 0\nreturn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Interpreter interp = load(c.ir);
        Refuse refuse;
        interp.set_interrupt_check(&Refuse::check, &refuse);
        auto r = interp.step();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error::foreign("interrupted"));
        EXPECT_EQ(refuse.asked, 1);
    }
}

// The interrupted call is made when the host runs the program again: nothing is skipped.
TEST(Regression, InterruptedRecursionResumesAtTheCall) {
    Interpreter interp = load("call \"g\" 0\nreturn\ng:\ncall \"g\" 0");
    Refuse refuse;
    interp.set_interrupt_check(&Refuse::check, &refuse);
    // The first call is forward; the next 1023 are counted, and the 1024th is interrupted.
    ASSERT_FALSE(interp.step());
    EXPECT_EQ(internals(interp).root_context().call_stack.size(), Interpreter::kInterruptPeriod);
    EXPECT_EQ(internals(interp).root_context().ip, 3u);
    // Resumed, the interrupted call is the first of the next 1024 counted ones.
    ASSERT_FALSE(interp.step());
    EXPECT_EQ(internals(interp).root_context().call_stack.size(), 2 * Interpreter::kInterruptPeriod - 1);
    EXPECT_EQ(internals(interp).root_context().ip, 3u);
    EXPECT_EQ(refuse.asked, 2);
}

// Found while reducing a fuzzing timeout: a branch list naming its own group several times
// started that many branches per counted instruction, so a pass could create contexts many times faster than the
// interrupt was asked. Each branch counts now.
TEST(Regression, WideSelfSpawningListsCountEveryBranch) {
    Interpreter interp = load("call_parallel \"g\" 0\nreturn\ng:\ncall_parallel \"g\" 0 \"g\" 0 \"g\" 0 \"g\" 0\nreturn");
    Refuse refuse;
    interp.set_interrupt_check(&Refuse::check, &refuse);
    ASSERT_FALSE(interp.step());
    std::size_t contexts = 0;
    std::vector<const ExecutionContext*> work{&internals(interp).root_context()};
    while (!work.empty()) {
        const ExecutionContext* c = work.back();
        work.pop_back();
        ++contexts;
        for (const auto& d : c->dependencies) work.push_back(d.get());
    }
    // The root, its first branch, and fewer than one period of counted branches.
    EXPECT_LE(contexts, Interpreter::kInterruptPeriod + 1);
}

// An action that never finishes, but gives up (fails) after many polls, so that a run that
// should have been interrupted long before ends rather than hangs.
class Endless final : public CallableGenerator {
public:
    struct Run final : Callable {
        int polls = 0;
        Result<bool> call() override {
            if (++polls == 100'000) return fail(Error::foreign("never interrupted"));
            return false;
        }
        Status terminate() override { return {}; }
    };
    Result<std::unique_ptr<Callable>> generate(std::vector<Value>) override { return std::make_unique<Run>(); }
    Status check_syntax(std::vector<Arg>) const override { return {}; }
};

// Found by fuzzing IR (a timeout): the end sequence runs pass after pass inside one stop, and
// one that never ends was only interrupted through its backward jumps; one that waits on an
// action that never finishes makes none, so the host's interrupt was never asked and the stop
// never returned.
TEST(Regression, EndSequenceThatNeverEndsReachesTheInterrupt) {
    Interpreter interp = load("return\n__end:\ncall \"hang\" 0\nreturn");
    ASSERT_TRUE(interp.register_callable("hang", std::make_unique<Endless>()));
    Refuse refuse;
    interp.set_interrupt_check(&Refuse::check, &refuse);
    // The program's own end runs the sequence too.
    auto r = interp.step();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::foreign("interrupted"));
    EXPECT_EQ(refuse.asked, 1);
    // The end sequence is given up, and the interpreter can be used again.
    EXPECT_EQ(internals(interp).state(), InternalState::Finished);
    EXPECT_TRUE(interp.reset());
}

}  // namespace
