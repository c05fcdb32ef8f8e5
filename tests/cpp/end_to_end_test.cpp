// Scripts compiled from source text, packaged with fake host objects and run on the interpreter
// to the end; what the host saw, pass by pass, is the result.
#include <gtest/gtest.h>

#include "compiler/internals.h"
#include "interpreter/internals.h"
#include "compiler/codegen.h"
#include "frontend/parser.h"
#include "host_fakes.h"
#include "vesk/compiler.h"
#include "vesk/interpreter.h"

using namespace vesk;
using namespace vesk::testing;

namespace {

class EndToEnd : public ::testing::Test {
protected:
    std::shared_ptr<Log> log = std::make_shared<Log>();
    VeskCompiler vc;

    void SetUp() override {
        property("out", Value());
        property("speed", Value(5.0));
        for (const char* name : {"move", "say"}) action(name);
    }
    void action(const std::string& name, CallableScript script = {}) {
        ASSERT_TRUE(vc.register_callable(name, std::make_unique<FakeGenerator>(log, name, script)));
    }
    void property(const std::string& name, Value v) {
        ASSERT_TRUE(vc.register_property(name, std::make_unique<FakeProp>(log, name, std::move(v))));
    }

    // Compiles without consuming vc's registrations, so a failure leaves them in place. On error,
    // every message is reported in one non-fatal failure and an interpreter over empty code is
    // returned, so the test goes on and its own comparison fails.
    Interpreter build(std::string_view source) {
        auto code = vesk::compile_nonconsuming(vc, source);
        if (!code) {
            std::string all;
            for (const auto& e : code.error()) all += e.to_string() + "\n";
            ADD_FAILURE() << all;
            return InterpreterInternals::from_code({});
        }
        log->clear();  // the compile-time checks are not part of the run
        // package_program moves the code together with vc's host objects into the program; the
        // result of from_program is dereferenced without a check.
        return *InterpreterInternals::from_program(vesk::package_program(vc, std::move(*code)));
    }

    // The events of each pass joined by "; ", the passes by " | ", until the program is over.
    std::string passes(Interpreter& interp, int limit = 50) {
        std::string out;
        for (int i = 0; i < limit; ++i) {
            log->clear();
            auto r = interp.step();
            // The separator comes before every pass after the first, so a pass with no events
            // shows as empty text between bars. In the yield case the third pass logs nothing and
            // stops, which leaves the trailing " | " in "set out=1 | set out=2 | ".
            if (i > 0) out += " | ";
            std::string events;
            for (const auto& e : *log) events += (events.empty() ? "" : "; ") + e;
            out += events;
            // A failed step still shows the events of its pass, followed by the error text.
            if (!r) return out + " | error " + r.error().to_string();
            if (*r == InterpreterState::Stop) return out;
        }
        // Reached only when limit passes ran and none of them returned Stop.
        return out + " | (still running)";
    }

    std::string run(std::string_view source) {
        Interpreter interp = build(source);
        return passes(interp);
    }
};

// Each case pairs a source with the host log it must produce from start to end.
TEST_F(EndToEnd, StatementForms) {
    struct Case {
        const char* what;
        const char* source;
        const char* events;
    };
    // Worked numbers for the first case: a=2, b=2*3+1=7, a=|2-7|=5, then out = 7 - 5^2%4 = 7 -
    // 25%4 = 7 - 1 = 6. Only the final write to out reaches the host, as "set out=6".
    const Case cases[] = {
        {"assignments and expressions", "$a = 2; $b = $a * 3 + 1; $a = |$a - $b|; $out = $b - $a ^ 2 % 4;",
         "set out=6"},
        {"short-circuit keeps the deciding value", "$out = nil and 1; $out = \"k\" or nil; $out = 0 or \"x\"; $out = 2 and 3;",
         "set out=nil; set out=\"k\"; set out=true; set out=true"},
        {"use admits reads anywhere, before it too", "$out = $speed + 1; use $speed;", "get speed; set out=6"},
        {"if, else if, unless, else",
         "$x = 3; if $x == 1 { $out = 1; } else if $x == 3 { $out = 3; } else { $out = 0; }"
         " unless $x > 2 { $out = \"then\"; } else { $out = \"else\"; }",
         "set out=3; set out=\"else\""},
        {"while and until, compound assignment",
         "$i = 0; while $i < 3 { $out = $i; $i += 1; } until $i == 0 { $i -= 1; } $out = $i;"
         " while false { $out = \"never\"; }",
         "set out=0; set out=1; set out=2; set out=0"},
        {"nested loops with break",
         "$i = 0; while true { $j = 0; while true { if $j == 2 { break; } $out = $i * 10 + $j; $j += 1; }"
         " $i += 1; if $i == 2 { break; } } $out = \"done\";",
         "set out=0; set out=1; set out=10; set out=11; set out=\"done\""},
        {"yield ends the pass", "$out = 1; yield; $out = 2; yield;", "set out=1 | set out=2 | "},
        {"return ends the main program", "$out = 1; return; $out = 2;", "set out=1"},
        {"return skips a group's pops", "group g $p { $out = $p; return; } $a = 7; g 5; $out = $a;",
         "set out=5; set out=7"},
        {"native calls, with words left out",
         "move to 1 2; say hello;", "generate move(1,2); poll move; drop move | generate say(); poll say; drop say | "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each run took the registrations away with its program; the same facade takes new ones.
        if (&c != cases) SetUp();
        // Every case builds a fresh interpreter from vc, so state from earlier cases cannot leak
        // into its log.
        EXPECT_EQ(run(c.source), c.events);
    }
}

// $twice = 4*2 = 8, so the first call sends move(3,8). The native call fills one pass, and the
// assignment to $out after it lands in the next pass. $keep is left untouched by both group calls,
// so the last write is "mine".
TEST_F(EndToEnd, GroupsWithWordAndValueParameters) {
    EXPECT_EQ(run("group drive to $target at $pace { $twice = $pace * 2; move $target $twice; $out = $twice; }"
                  " $keep = \"mine\"; drive to 3 at 4; drive to \"x\" at 1; $out = $keep;"),
              "generate move(3,8); poll move; drop move"
              " | set out=8; generate move(\"x\",2); poll move; drop move"
              " | set out=2; set out=\"mine\"");
}

// In the expected log, wait never finishes on its own. It is polled each pass and terminated when
// the group wins the race, and the statement after the race runs in that same pass.
TEST_F(EndToEnd, ParallelAndRaceOfGroupsAndNativeActions) {
    action("wait", {.polls_to_finish = 0});
    EXPECT_EQ(run("group twice $n { say $n; say $n + 1; }"
                  " parallel { twice 1; move 5 6; }"
                  " race { wait 9; twice 10; }"
                  " $out = \"over\";"),
              "generate say(1); poll say; drop say; generate move(5,6); poll move; drop move"
              " | generate say(2); poll say; drop say"
              " | "
              " | generate wait(9); poll wait; generate say(10); poll say; drop say"
              " | poll wait; generate say(11); poll say; drop say"
              // the group's return decides the race, and its waiting context goes on at once
              " | poll wait; terminate wait; drop wait; set out=\"over\"");
}

// With two polls to finish, wait loses the first race to move 2 3 and is terminated. In the last
// parallel it is polled once more in the following pass and then dropped. Each call logs its own
// argument list: move(1), move(2,3), move(6).
TEST_F(EndToEnd, EachArityOfANativeCallGetsItsOwnArguments) {
    action("wait", {.polls_to_finish = 2});
    EXPECT_EQ(run("parallel { move 1; } race { wait 4; move 2 3; } parallel { wait 5; move 6; }"),
              "generate move(1); poll move; drop move"
              " | generate wait(4); poll wait; generate move(2,3); poll move; drop move; terminate wait; drop wait"
              " | generate wait(5); poll wait; generate move(6); poll move; drop move"
              " | poll wait; drop wait"
              " | ");
}

// The program goes through its printed IR text and back. The text carries no host objects, so the
// callables are registered on the interpreter itself before running.
TEST_F(EndToEnd, WrapperNamesSurviveTheIrText) {
    auto code = vesk::compile_nonconsuming(vc, "race { move 1; } parallel { move 2 3; say 4; }");
    ASSERT_TRUE(code);
    auto interp = Interpreter::from_ir(print_program(*code));
    ASSERT_TRUE(interp) << interp.error().to_string();
    for (const char* name : {"move", "say"}) {
        ASSERT_TRUE(interp->register_callable(name, std::make_unique<FakeGenerator>(log, name)));
    }
    EXPECT_EQ(passes(*interp), "generate move(1); poll move; drop move"
                               " | generate move(2,3); poll move; drop move; generate say(4); poll say; drop say"
                               " | ");
}

// The __end group runs in the pass where the program finishes. It also runs when end() is called
// on a program still mid-run.
TEST_F(EndToEnd, EndGroupRunsWhenTheProgramIsOverOrStopped) {
    const char* source = "group __end { say \"bye\"; } $out = 1; yield; $out = 2;";
    EXPECT_EQ(run(source), "set out=1 | set out=2; generate say(\"bye\"); poll say; drop say");

    SetUp();
    Interpreter interp = build(source);
    // A limit of one pass stops after the yield, before the program is over.
    EXPECT_EQ(passes(interp, 1), "set out=1 | (still running)");
    log->clear();
    ASSERT_TRUE(interp.end());
    EXPECT_EQ(*log, (Log{"generate say(\"bye\")", "poll say", "drop say"}));
}

// The first compilation's result is discarded. The run below compiles again from the same facade,
// and its program must still work on its own stack.
TEST_F(EndToEnd, ASecondCompilationRunsOnItsOwn) {
    ASSERT_TRUE(vesk::compile_nonconsuming(vc, "$a = 1; $b = 2; group g { yield; } use $speed;"));
    // Slots start again at 0, so a fresh interpreter's stack has every slot the program uses.
    EXPECT_EQ(run("$c = 5; $out = $c;"), "set out=5");
}

// A script past VeskCompilerInternals::kStreamFrom is parsed twice and compiled statement by statement
// without its whole tree. It must come out as the whole tree compiles: the same program, line
// table and host checks in the same order; a `use` at the end still admits the reads before it;
// any syntax error still means no code generation at all (no host check).
TEST(LargeScripts, CompileStatementByStatementAsAWhole) {
    // Statements are appended until the body is 1000 bytes past the streaming threshold. The six
    // statement kinds cycle, so the streamed path meets every one many times.
    std::string body;
    for (int i = 0; body.size() < VeskCompilerInternals::kStreamFrom + 1000; ++i) {
        const std::string k = std::to_string(i);
        switch (i % 6) {
            case 0: body += "$v" + k + " = $speed * 3 + ($a - 2) / 4 ^ 2 - |$a|;\n"; break;
            case 1: body += "if $a > 10 and not $b { move left $a; } else { say 1.5; }\n"; break;
            case 2: body += "while $a < 100 { $a += 1; yield; }\n"; break;
            // Groups are named g0, g6, g12 and so on; g3 is defined at i=3 before its first call
            // at i=4.
            case 3: body += "group g" + k + " to $p { move to $p * 2; return; }\n"; break;
            case 4: body += "parallel { move x 1; say 2; g3 to 4; }\n"; break;
            default: body += "race {\n  say 'long'; move   y $speed;\n}\n"; break;
        }
    }
    // The head assigns $a and $b, which every body statement reads.
    const std::string head = "$a = 1; $b = false;\n";
    // Four endings share one body: a valid script; a syntax error, which allows no code
    // generation; errors found only during generation, an unknown callable and a write to speed;
    // and an unterminated string at the very end.
    const struct {
        const char* what;
        std::string source;
        bool compiles;
    } cases[] = {
        {"valid, use at the end", head + body + "use $speed;\n", true},
        {"a syntax error near the end", head + body + "$x = ;\nuse $speed;\n", false},
        {"generation errors", head + body + "nosuch 1;\n$speed = 2;\nuse $speed;\n", false},
        {"an unterminated string", head + body + "use $speed; say 'open", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // This guarantees each case takes the statement-by-statement path.
        ASSERT_GE(c.source.size(), VeskCompilerInternals::kStreamFrom);
        // Separate logs let the host checks of each compiler be compared in order.
        auto streamed_log = std::make_shared<Log>(), whole_log = std::make_shared<Log>();

        VeskCompiler vc;
        ASSERT_TRUE(vc.register_property("speed", std::make_unique<FakeProp>(streamed_log, "speed", Value(1.0), false)));
        // The reference compiles the whole parsed tree at once with its own copies of the same
        // host objects.
        Compiler whole;
        ASSERT_TRUE(whole.register_property("speed", std::make_unique<FakeProp>(whole_log, "speed", Value(1.0), false)));
        for (const char* name : {"move", "say"}) {
            ASSERT_TRUE(vc.register_callable(name, std::make_unique<FakeGenerator>(streamed_log, name)));
            ASSERT_TRUE(whole.register_callable(name, std::make_unique<FakeGenerator>(whole_log, name)));
        }

        auto streamed = vesk::compile_nonconsuming(vc, c.source);
        Parser parser{Lexer(c.source)};
        auto tree = parser.parse();
        // A parse error becomes the expected error list directly, so the reference compiler makes
        // no host check at all.
        CompileResult expected = tree ? whole.compile_nonconsuming(*tree) : std::unexpected(tree.error());

        ASSERT_EQ(expected.has_value(), c.compiles);
        ASSERT_EQ(streamed.has_value(), expected.has_value());
        // The logs must match even when compilation fails: the same checks, in the same order.
        EXPECT_EQ(*streamed_log, *whole_log);
        if (!expected) {
            ASSERT_EQ(streamed.error().size(), expected.error().size());
            for (std::size_t i = 0; i < expected.error().size(); ++i) {
                EXPECT_EQ(streamed.error()[i].to_string(), expected.error()[i].to_string());
                EXPECT_EQ(streamed.error()[i].span(), expected.error()[i].span());
            }
            // After a syntax error, the streamed compile must not have reached any host object.
            if (!tree) {
                EXPECT_TRUE(streamed_log->empty());
            }
            continue;
        }
        // The two programs are compared through their printed IR text.
        EXPECT_EQ(print_program(*streamed), print_program(*expected));
        // Line entries are compared for each action, and for each call inside it, against the
        // reference compiler's table.
        const LineTable lines = vesk::take_lines(vc);
        for (std::size_t a = 0; a < expected->size(); ++a) {
            ASSERT_EQ(lines.at(a), whole.lines.at(a)) << a;
            const auto& calls = (*expected)[a].calls();
            for (std::size_t i = 0; i < calls.size(); ++i) ASSERT_EQ(lines.entry(a, i), whole.lines.entry(a, i));
        }
    }
}

}  // namespace
