// Source to a running interpreter in one call, and several programs compiled against the same
// registered host objects.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "interpreter/internals.h"
#include "host_fakes.h"
#include "vesk/vesk.h"

using namespace vesk;
using namespace vesk::testing;

namespace {

class Embedding : public ::testing::Test {
protected:
    std::shared_ptr<Log> log = std::make_shared<Log>();
    VeskCompiler vc;

    void SetUp() override {
        ASSERT_TRUE(vc.register_callable("move", std::make_unique<FakeGenerator>(log, "move")));
        ASSERT_TRUE(vc.register_property("speed", std::make_unique<FakeProp>(log, "speed", Value(1))));
    }

    static Status run_to_end(Interpreter& interp) {
        for (int pass = 0; pass < 100; ++pass) {
            auto more = interp.run();
            if (!more) return fail(std::move(more.error()));
            if (!*more) return {};
        }
        return fail(Error::foreign("still running"));
    }
};

// Forgetting the line table used to cost run-time errors their positions without a word.
TEST_F(Embedding, BuiltInterpreterKnowsWhereItsErrorsAre) {
    for (bool share : {true, false}) {
        SCOPED_TRACE(share ? "build_interpreter" : "into_interpreter");
        VeskCompiler fresh;
        auto interp = share ? fresh.build_interpreter("$a = 1;\n$b = $a + \"s\";") : fresh.into_interpreter("$a = 1;\n$b = $a + \"s\";");
        ASSERT_TRUE(interp);
        EXPECT_FALSE(internals(*interp).lines().empty());
        auto r = interp->run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Type);
        EXPECT_EQ(r.error().span().line, 2u);
    }
}

TEST_F(Embedding, CompileErrorsComeBackAllTogether) {
    auto interp = vc.build_interpreter("$a = $nope;\nfly;");
    ASSERT_FALSE(interp);
    ASSERT_EQ(interp.error().size(), 2u);
    EXPECT_EQ(interp.error()[0].kind(), ErrorKind::Compile);
    EXPECT_EQ(interp.error()[1].kind(), ErrorKind::UnknownCallable);
}

// Two programs, one set of host objects: what the first writes, the second reads, and both
// outlive the compiler that registered them.
TEST_F(Embedding, ProgramsShareTheCompilersHostObjects) {
    auto writer = vc.build_interpreter("use $speed;\n$speed = 5;");
    auto reader = vc.build_interpreter("use $speed;\nmove $speed;");
    ASSERT_TRUE(writer);
    ASSERT_TRUE(reader);
    vc = VeskCompiler();
    ASSERT_TRUE(run_to_end(*writer));
    ASSERT_TRUE(run_to_end(*reader));
    EXPECT_EQ(*log, (Log{"check move(a value)", "set speed=5", "get speed", "generate move(5)", "poll move", "drop move"}));
}

TEST_F(Embedding, IntoInterpreterTakesTheRegistrationsOnlyWhenItSucceeds) {
    ASSERT_FALSE(vc.into_interpreter("move 1 +;"));
    auto interp = vc.into_interpreter("move 1;");  // the failure above left them here
    ASSERT_TRUE(interp);
    auto again = vc.build_interpreter("move 1;");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().front().kind(), ErrorKind::UnknownCallable);
    ASSERT_TRUE(run_to_end(*interp));
    EXPECT_EQ(log->back(), "drop move");
}

// One object registered on two compilers is the same object in both of their programs.
TEST_F(Embedding, HostMayShareOneObjectBetweenCompilers) {
    auto speed = std::make_shared<FakeProp>(log, "speed", Value(2));
    VeskCompiler a, b;
    ASSERT_TRUE(a.register_property("speed", speed));
    ASSERT_TRUE(b.register_property("speed", speed));
    auto first = a.into_interpreter("use $speed;\n$speed = 7;");
    ASSERT_TRUE(first);
    ASSERT_TRUE(run_to_end(*first));
    auto second = b.build_interpreter("use $speed;\n$speed = $speed + 1;");
    ASSERT_TRUE(second);
    ASSERT_TRUE(run_to_end(*second));
    EXPECT_EQ(speed->get(), Value(8));
}

}  // namespace
