// Native actions, properties, group calls, parallel and race branches, and the interpreter's
// lifecycle, observed through fake host objects that log every request in order.
#include <gtest/gtest.h>

#include "host_fakes.h"
#include "interpreter/context.h"
#include "interpreter/internals.h"
#include "vesk/interpreter.h"

using namespace vesk;
using namespace vesk::testing;

namespace {

// Fixture for the host tests: every FakeGenerator and FakeProp registered through its helpers
// writes to one shared log, and pass and stop turn one step or one end into a single string,
// outcome first and then the host events in the order they happened, so a whole pass is checked
// with one comparison.
class Host : public ::testing::Test {
protected:
    // Shared with every fake the helpers create; pass and stop clear it first, so each string
    // holds only the events of that one call.
    std::shared_ptr<Log> log = std::make_shared<Log>();

    // A parse failure is reported with its error text through EXPECT_TRUE rather than ending the
    // test at this point.
    Interpreter load(std::string_view ir) {
        auto interp = Interpreter::from_ir(ir);
        EXPECT_TRUE(interp) << interp.error().to_string();
        return std::move(*interp);
    }
    // The script sets how the fake behaves: in these tests an empty script finishes at the first
    // poll, while polls_to_finish of 0 leaves the call running until it is terminated.
    void action(Interpreter& interp, const std::string& name, CallableScript script = {}) {
        ASSERT_TRUE(interp.register_callable(name, std::make_unique<FakeGenerator>(log, name, script)));
    }
    // With settable false the property can still be read, but verification rejects any set of it,
    // as the lifecycle tests show.
    void property(Interpreter& interp, const std::string& name, Value v, bool settable = true) {
        ASSERT_TRUE(interp.register_property(name, std::make_unique<FakeProp>(log, name, std::move(v), settable)));
    }
    // One pass; returns its outcome and the host events it caused, joined by "; ".
    std::string pass(Interpreter& interp) {
        log->clear();
        auto r = interp.step();
        // A failed step reads "error " plus its message, followed by whatever the host logged
        // before the failure.
        std::string s = !r ? "error " + r.error().to_string() : *r == InterpreterState::Yield ? "yield" : "stop";
        for (const auto& e : *log) s += "; " + e;
        return s;
    }
    // Same shape as pass but drives end(), which terminates live calls and runs the end sequence;
    // success reads "stopped".
    std::string stop(Interpreter& interp) {
        log->clear();
        auto r = interp.end();
        std::string s = r ? "stopped" : "error " + r.error().to_string();
        for (const auto& e : *log) s += "; " + e;
        return s;
    }
};

// Words compare byte for byte: case and a trailing space both break the match, and a value
// argument matches no word at all.
TEST(ArgTest, MatchesWordComparesBytes) {
    EXPECT_TRUE(Arg::word("to").matches_word("to"));
    EXPECT_TRUE(Arg::word("").matches_word(""));
    EXPECT_FALSE(Arg::word("to").matches_word("To"));
    EXPECT_FALSE(Arg::word("to").matches_word("to "));
    EXPECT_FALSE(Arg::value().matches_word(""));  // a value is no word, not even the empty one
}

TEST_F(Host, PropertiesAreReadAndWritten) {
    // Trace: get pushes 5, push 7 follows, and set takes the 7 off, so the first pass leaves only
    // 5 and the host sees "set speed=7". The second pass pops the 5, leaving the set at address 5
    // nothing to take.
    Interpreter interp = load("get \"speed\"\npush 7\nset \"speed\"\nyield\npop\nset \"speed\"");
    property(interp, "speed", Value(5.0));
    EXPECT_EQ(pass(interp), "yield; get speed; set speed=7");
    EXPECT_EQ(internals(interp).root_context().stack.back(), Value(5.0));  // the set took its value off
    EXPECT_EQ(internals(interp).root_context().stack.size(), 1u);
    EXPECT_EQ(pass(interp), "error [address 5] Stack underflow");
}

TEST_F(Host, NativeCallIsGeneratedOnceAndPolledOncePerPass) {
    // move takes its two values when it is generated and then needs three polls; each pass polls
    // it once and yields while it is unfinished.
    Interpreter interp = load("push 1\npush 2\ncall \"move\" 2\npush \"after\"\nyield");
    action(interp, "move", {.polls_to_finish = 3});
    EXPECT_EQ(pass(interp), "yield; generate move(1,2); poll move");
    EXPECT_EQ(pass(interp), "yield; poll move");
    EXPECT_EQ(pass(interp), "yield; poll move; drop move");
    // Both values went into the generate, and push "after" still waits: the pass that finished the
    // call ended there.
    EXPECT_TRUE(internals(interp).root_context().stack.empty());  // the Call's turn ended with the call
    EXPECT_EQ(pass(interp), "yield");
    EXPECT_EQ(internals(interp).root_context().stack.back(), Value("after"));
    // One call has been generated since the start; reset brings this count back to 0, as a later
    // test shows.
    EXPECT_EQ(internals(interp).callable_index(), 1u);
}

TEST_F(Host, CallsWithoutValuesGenerateWithAnEmptyList) {
    Interpreter interp = load("call \"beep\" 0");
    action(interp, "beep");
    // beep finishes on its first poll, yet this pass still yields; only the next pass finds the
    // end of the program and stops.
    EXPECT_EQ(pass(interp), "yield; generate beep(); poll beep; drop beep");
    EXPECT_EQ(pass(interp), "stop");
}

TEST_F(Host, GroupCallsUseFramesOverTheCallersStack) {
    // main: push 1, push 2, call g 2, yield; g: load 0, load 1, sub, return.
    Interpreter interp = load("push 1\npush 2\ncall \"g\" 2\nyield\ng:\nload 0\nload 1\nsub\nreturn");
    // g's slots 0 and 1 are the caller's 1 and 2, so sub leaves 1 - 2 = -1 above them.
    EXPECT_EQ(pass(interp), "yield");
    const auto& st = internals(interp).root_context().stack;
    ASSERT_EQ(st.size(), 3u);
    EXPECT_EQ(st[2], Value(-1.0));  // the arguments stay: compiled groups pop them themselves
}

TEST_F(Host, RecursiveGroupsNestFrames) {
    // fact(n): if n < 1 push 1 else n * fact(n - 1); slots start at each frame's own offset.
    Interpreter interp = load(R"(push 5
call "fact" 1
yield
fact:
load 0
push 1
lt
jump_unless 4
push 1
store 0
return
load 0
load 0
push 1
sub
call "fact" 1
mul
store 0
return)");
    // Each call's slot 0 is the value its caller pushed; the base case stores 1 there and every
    // level stores n times its callee's result, so 5 becomes 5·4·3·2·1·1 = 120 in the slot main
    // pushed.
    EXPECT_EQ(pass(interp), "yield");
    EXPECT_EQ(internals(interp).root_context().stack.back(), Value(120.0));
}

TEST_F(Host, GroupCallWithTooFewValuesUnderflows) {
    Interpreter interp = load("push 1\ncall \"g\" 2\ng:\nreturn");
    // The call sits at address 1, and the single value cannot fill the two slots g asks for.
    EXPECT_EQ(pass(interp), "error [address 1] Stack underflow");
}

TEST_F(Host, AFailedCallIsAbandonedByTheNextNativeCall) {
    Interpreter interp = load("call \"bad\" 0\ncall \"move\" 0\nyield");
    action(interp, "bad", {.fail_call = true});
    action(interp, "move", {.polls_to_finish = 0});
    // bad's failure comes back as the step's error, after its generate and its poll were logged.
    EXPECT_EQ(pass(interp), "error call failed: bad; generate bad(); poll bad");
    // The context went on after the failed Call: the next native Call starts afresh.
    EXPECT_EQ(pass(interp), "yield; drop bad; generate move(); poll move");
    // Only move is alive now: bad was dropped when the next native call started.
    EXPECT_EQ(internals(interp).active_callable_count(), 1u);
    // move never finishes on its own, so end terminates it; bad is not touched again.
    EXPECT_EQ(stop(interp), "stopped; terminate move; drop move");
}

TEST_F(Host, StopTerminatesAFailedCallThatIsStillCurrent) {
    Interpreter interp = load("call \"bad\" 0\nyield");
    action(interp, "bad", {.fail_call = true});
    EXPECT_EQ(pass(interp), "error call failed: bad; generate bad(); poll bad");
    // No later native call abandoned it, so the failed call is still the context's current one and
    // end terminates and drops it.
    EXPECT_EQ(stop(interp), "stopped; terminate bad; drop bad");
}

TEST_F(Host, ParallelBranchesInterleaveWithinPasses) {
    // Two groups that yield three times each; main continues the pass after both stopped.
    Interpreter interp = load(R"(call_parallel "a" 0 "b" 0
push "done"
yield
a:
call "ta" 0
yield
call "ta" 0
yield
call "ta" 0
return
b:
call "tb" 0
yield
call "tb" 0
yield
call "tb" 0
return)");
    action(interp, "ta");
    action(interp, "tb");
    // Each branch's call finishes on its first poll, yet that ends the branch's turn, so the
    // yields after the calls run only next pass; a's events always come before b's.
    EXPECT_EQ(pass(interp), "yield; generate ta(); poll ta; drop ta; generate tb(); poll tb; drop tb");
    EXPECT_EQ(pass(interp), "yield");  // both at their yields
    EXPECT_EQ(pass(interp), "yield; generate ta(); poll ta; drop ta; generate tb(); poll tb; drop tb");
    EXPECT_EQ(pass(interp), "yield");
    EXPECT_EQ(pass(interp), "yield; generate ta(); poll ta; drop ta; generate tb(); poll tb; drop tb");
    EXPECT_TRUE(internals(interp).root_context().stack.empty());
    EXPECT_EQ(pass(interp), "yield");  // both branches return; main waits for its next visit
    EXPECT_TRUE(internals(interp).root_context().stack.empty());
    // Only now does main run past call_parallel, pushing "done" before its yield.
    EXPECT_EQ(pass(interp), "yield");
    EXPECT_EQ(internals(interp).root_context().stack.back(), Value("done"));
}

TEST_F(Host, BranchArgumentsTakeTheTopmostValuesFirst) {
    // With 1, 2, 3 on the stack, g takes its two values from the top, slot 0 = 3 and slot 1 = 2,
    // and h gets the 1 left below them.
    Interpreter interp = load("push 1\npush 2\npush 3\ncall_parallel \"g\" 2 \"h\" 1\nyield\ng:\nload 0\nload 1\ncall \"show\" 2\nreturn\nh:\nload 0\ncall \"show\" 1\nreturn");
    action(interp, "show");
    EXPECT_EQ(pass(interp), "yield; generate show(3,2); poll show; drop show; generate show(1); poll show; drop show");
}

TEST_F(Host, RaceDecidedByAGroupTerminatesTheNativeBranchInTheSamePass) {
    Interpreter interp = load("call_race \"#wait\" 0 \"quick\" 0\npush \"after\"\nyield\n#wait:\ncall \"wait\" 0\nreturn\nquick:\nreturn");
    action(interp, "wait", {.polls_to_finish = 0});
    // quick returns in the same pass that started wait and so decides the race; wait, which never
    // finishes by itself, is terminated and dropped at once, and main pushes "after" and yields,
    // all within one step.
    EXPECT_EQ(pass(interp), "yield; generate wait(); poll wait; terminate wait; drop wait");
    EXPECT_EQ(internals(interp).root_context().stack.back(), Value("after"));
    EXPECT_EQ(internals(interp).active_callable_count(), 0u);
}

TEST_F(Host, RaceDecidedBeforeALaterBranchRunsNeverStartsIt) {
    // quick comes first and returns before #wait is reached, so wait is never generated and
    // nothing is logged.
    Interpreter interp = load("call_race \"quick\" 0 \"#wait\" 0\npush \"after\"\nyield\n#wait:\ncall \"wait\" 0\nreturn\nquick:\nreturn");
    action(interp, "wait", {.polls_to_finish = 0});
    EXPECT_EQ(pass(interp), "yield");
    EXPECT_EQ(internals(interp).root_context().stack.back(), Value("after"));
}

TEST_F(Host, RaceOfTwoNativeProxies) {
    Interpreter interp = load("call_race \"#fast\" 0 \"#slow\" 0\npush \"after\"\nyield\n#fast:\ncall \"fast\" 0\npush \"never\"\nreturn\n#slow:\ncall \"slow\" 0\nreturn");
    action(interp, "fast", {.polls_to_finish = 2});
    action(interp, "slow", {.polls_to_finish = 0});
    // Neither finishes in the first pass: fast needs two polls and slow never finishes on its own.
    EXPECT_EQ(pass(interp), "yield; generate fast(); poll fast; generate slow(); poll slow");
    // fast finishes: its branch ends at once; slow is terminated; main goes on next pass.
    EXPECT_EQ(pass(interp), "yield; poll fast; drop fast; terminate slow; drop slow");
    // push "never" did not run, and main has not pushed "after" yet.
    EXPECT_TRUE(internals(interp).root_context().stack.empty());
    EXPECT_EQ(pass(interp), "yield");
    EXPECT_EQ(internals(interp).root_context().stack.back(), Value("after"));
}

TEST_F(Host, DecidedRaceTerminatesCallsDeepInsideLosingBranches) {
    // The losing branch runs a parallel group of two native calls; a queued descendant of the
    // losing branch never runs once the race is decided.
    Interpreter interp = load(R"(call_race "deep" 0 "quick" 0
push "after"
yield
deep:
call_parallel "#m1" 0 "#m2" 0
return
#m1:
call "m1" 0
return
#m2:
call "m2" 0
return
quick:
yield
return)");
    action(interp, "m1", {.polls_to_finish = 0});
    action(interp, "m2", {.polls_to_finish = 0});
    // quick yields in the first pass, so the race is still open while deep's two branches start m1
    // and m2.
    EXPECT_EQ(pass(interp), "yield; generate m1(); poll m1; generate m2(); poll m2");
    // quick returns on the second pass and decides the race; both calls inside deep's parallel
    // group are terminated, m1 before m2, and main goes on to push "after" in the same pass.
    EXPECT_EQ(pass(interp), "yield; terminate m1; drop m1; terminate m2; drop m2");
    EXPECT_EQ(internals(interp).root_context().stack.back(), Value("after"));
    EXPECT_EQ(internals(interp).active_callable_count(), 0u);
}

TEST_F(Host, BranchStartFailures) {
    // With no branches the statement finishes at once and main goes on within the same pass.
    Interpreter empty = load("call_parallel\npush 1\nyield");
    EXPECT_EQ(pass(empty), "yield");
    EXPECT_EQ(internals(empty).root_context().stack.back(), Value(1.0));

    Interpreter native = load("call_parallel \"move\" 0");
    action(native, "move");
    // A native callable named directly as a branch is refused when the instruction runs; compiled
    // code wraps native calls in "#"-named groups for parallel and race.
    EXPECT_EQ(pass(native), "error [address 0] Only built-in callables can be called in parallel");

    Interpreter underflow = load("call_race \"g\" 1\ng:\nreturn");
    // The race's single branch needs one value and the stack is empty.
    EXPECT_EQ(pass(underflow), "error [address 0] Stack underflow");
}

// ---- lifecycle -------------------------------------------------------------------------

TEST_F(Host, VerificationReportsTheEarliestProblemAndWaitsForRegistrations) {
    Interpreter interp = load("push 1\ncall \"move\" 0\nyield\nget \"speed\"\nset \"speed\"");
    // Verification on the first step reports only the earliest problem, and the program stays
    // Unstarted, so a registration afterwards is accepted and the next step verifies again.
    EXPECT_EQ(pass(interp), "error [address 1] 'move' is not a registered callable");
    EXPECT_EQ(internals(interp).state(), InternalState::Unstarted);
    action(interp, "move");
    EXPECT_EQ(pass(interp), "error [address 3] 'speed' is not a registered property");
    property(interp, "speed", Value(1.0), false);
    // Registered read-only, speed now passes the get at address 3 and fails only at the set at
    // address 4.
    EXPECT_EQ(pass(interp), "error [address 4] 'speed' is not a settable property");
}

TEST_F(Host, VerificationReportsEachNameOnce) {
    Interpreter interp = load("get \"p\"\nset \"p\"\ncall \"p\" 0\ncall_race \"q\" 0 \"move\" 0");
    action(interp, "move");
    // verify_externals returns every problem at once, but each name counts once: p is reported for
    // its get at address 0, not for its set or call; q has no callable, while move does.
    auto errors = interp.verify_externals();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].to_string(), "[address 0] 'p' is not a registered property");
    EXPECT_EQ(errors[1].to_string(), "[address 3] 'q' is not a registered callable");
}

TEST_F(Host, RegistrationRules) {
    Interpreter interp = load("g:\nyield");
    // The IR's label g already holds the name, so a host callable named g is refused.
    auto dup_group = interp.register_callable("g", std::make_unique<FakeGenerator>(log, "g"));
    EXPECT_EQ(dup_group.error().to_string(), "A callable named 'g' is already registered");
    action(interp, "move");
    EXPECT_EQ(interp.register_callable("move", std::make_unique<FakeGenerator>(log, "move")).error().to_string(),
              "A callable named 'move' is already registered");
    property(interp, "p", Value(1.0));
    EXPECT_EQ(interp.register_property("p", std::make_unique<FakeProp>(log, "p", Value(1.0))).error().to_string(),
              "A property named 'p' is already registered");
    // This pass starts the program; after it, registration fails with InterpreterActive rather
    // than a name clash.
    EXPECT_EQ(pass(interp), "yield");
    EXPECT_EQ(interp.register_property("q", std::make_unique<FakeProp>(log, "q", Value(1.0))).error().kind(),
              ErrorKind::InterpreterActive);
}

TEST_F(Host, EndGroupRunsWithinTheRunThatSeesTheEnd) {
    // main finishes after one call, and the __end group holds the end sequence.
    Interpreter interp = load("call \"main\" 0\nreturn\n__end:\ncall \"bye\" 0\nyield\ncall \"bye\" 0\nreturn");
    action(interp, "main");
    action(interp, "bye");
    EXPECT_EQ(pass(interp), "yield; generate main(); poll main; drop main");
    // main's return ends the program, and the whole __end group, its yield included, runs inside
    // this same step: both bye calls appear and the step reports stop.
    EXPECT_EQ(pass(interp),
              "stop; generate bye(); poll bye; drop bye; generate bye(); poll bye; drop bye");
    EXPECT_EQ(internals(interp).state(), InternalState::Finished);
}

TEST_F(Host, FinishedProgramsNeverRunAgainUntilReset) {
    Interpreter interp = load("call \"move\" 0\n__end:\ncall \"bye\" 0\nreturn");
    action(interp, "move");
    action(interp, "bye");
    EXPECT_EQ(pass(interp), "yield; generate move(); poll move; drop move");
    // With no return before the label, main runs on into __end's code as ordinary instructions,
    // and the finished bye call ends its turn.
    EXPECT_EQ(pass(interp), "yield; generate bye(); poll bye; drop bye");  // main falls into __end
    // Now main reaches the return, the program ends, and __end runs once more as the end sequence.
    EXPECT_EQ(pass(interp), "stop; generate bye(); poll bye; drop bye");
    // Once Finished, further steps and end do nothing and log nothing.
    EXPECT_EQ(pass(interp), "stop");
    EXPECT_EQ(stop(interp), "stopped");
    ASSERT_TRUE(interp.reset());
    // reset makes the program runnable again from its first instruction.
    EXPECT_EQ(pass(interp), "yield; generate move(); poll move; drop move");
}

TEST_F(Host, StopTerminatesRunningCallsThenRunsEnd) {
    Interpreter interp = load("call_parallel \"#a\" 0 \"#b\" 0\n#a:\ncall \"a\" 0\nreturn\n#b:\ncall \"b\" 0\nreturn\n__end:\ncall \"bye\" 0\nreturn");
    action(interp, "a", {.polls_to_finish = 0});
    action(interp, "b", {.polls_to_finish = 0});
    action(interp, "bye");
    // Neither call finishes on its own, so both are live when the stop comes.
    EXPECT_EQ(pass(interp), "yield; generate a(); poll a; generate b(); poll b");
    // Depth first, last branch first.
    EXPECT_EQ(stop(interp), "stopped; terminate b; drop b; terminate a; drop a; generate bye(); poll bye; drop bye");
    // After the end sequence has run the state is Finished.
    EXPECT_EQ(internals(interp).state(), InternalState::Finished);
}

// The same order through nested branches, and again after a stop that had a terminate() fail:
// each walk finds every strand.
TEST_F(Host, StopWalksNestedBranchesDepthFirst) {
    Interpreter interp = load("call_parallel \"g\" 0 \"#b\" 0\nreturn\ng:\ncall_parallel \"#c\" 0 \"#d\" 0\nreturn\n"
                              "#b:\ncall \"b\" 0\nreturn\n#c:\ncall \"c\" 0\nreturn\n#d:\ncall \"d\" 0\nreturn");
    action(interp, "b", {.polls_to_finish = 0});
    action(interp, "c", {.polls_to_finish = 0});
    action(interp, "d", {.polls_to_finish = 0, .fail_terminate = true});
    EXPECT_EQ(pass(interp), "yield; generate b(); poll b; generate c(); poll c; generate d(); poll d");
    // The walk takes main's last branch #b first, then g's branches from the last: d's terminate
    // fails, which aborts this stop before c is reached.
    EXPECT_EQ(stop(interp), "error terminate failed: d; terminate b; drop b; terminate d");
    // The second walk terminates only c.
    EXPECT_EQ(stop(interp), "stopped; terminate c; drop c");
}

// A program that does not verify runs nothing, its end sequence included: stopping it reports
// the verification error and touches no host object.
TEST_F(Host, StopOfAProgramThatDoesNotVerifyRunsNothing) {
    // Each case has an end sequence that fails verification; fixed is registered read-only for
    // both.
    struct Case {
        const char* ir;
        const char* error;
    };
    for (const Case& c : {
             Case{"__end:\nget \"nobody\"\nreturn", "error [address 1] 'nobody' is not a registered property"},
             Case{"__end:\npush 1\nset \"fixed\"\nreturn", "error [address 2] 'fixed' is not a settable property"},
         }) {
        Interpreter interp = load(c.ir);
        property(interp, "fixed", Value(1.0), false);
        EXPECT_EQ(stop(interp), c.error) << c.ir;
        // A failed verification changes nothing, so a second stop reports the same error and the
        // state stays Unstarted.
        EXPECT_EQ(stop(interp), c.error) << c.ir;
        EXPECT_EQ(internals(interp).state(), InternalState::Unstarted);
        // reset is accepted here since nothing ever ran.
        EXPECT_TRUE(interp.reset());
    }
}

// An interrupted poll (the user pressed Ctrl-C while the host's call ran) is not a failed one:
// the context stays on its call, the next pass polls the same callable again, and a stop
// terminates it.
TEST_F(Host, AnInterruptedPollStaysOnItsCall) {
    Interpreter interp = load("call \"move\" 0\npush \"after\"\nyield");
    // The first interrupted_polls polls report an interruption; those polls still count toward the
    // three, as the second case below shows.
    action(interp, "move", {.polls_to_finish = 3, .interrupted_polls = 1});
    EXPECT_EQ(pass(interp), "error interrupted: move; generate move(); poll move");
    // The second poll, still short of three, keeps the context on the same call with no new
    // generate.
    EXPECT_EQ(pass(interp), "yield; poll move");
    EXPECT_TRUE(internals(interp).root_context().stack.empty());  // still on the call
    EXPECT_EQ(stop(interp), "stopped; terminate move; drop move");

    Interpreter again = load("call \"move\" 0\npush \"after\"\nyield");
    action(again, "move", {.polls_to_finish = 3, .interrupted_polls = 2});
    EXPECT_EQ(pass(again), "error interrupted: move; generate move(); poll move");
    // Each interrupted pass polls the same call again; the third poll finishes it.
    EXPECT_EQ(pass(again), "error interrupted: move; poll move");
    EXPECT_EQ(pass(again), "yield; poll move; drop move");
    EXPECT_EQ(pass(again), "yield");  // the finishing poll ended the turn; now it goes on
    ASSERT_EQ(internals(again).root_context().stack.size(), 1u);
    EXPECT_EQ(internals(again).root_context().stack.back(), Value("after"));
}

TEST_F(Host, FailedTerminateAbortsTheStop) {
    Interpreter interp = load("call \"stuck\" 0");
    // stuck never finishes on its own and its terminate fails.
    action(interp, "stuck", {.polls_to_finish = 0, .fail_terminate = true});
    EXPECT_EQ(pass(interp), "yield; generate stuck(); poll stuck");
    EXPECT_EQ(stop(interp), "error terminate failed: stuck; terminate stuck");
    // The failed terminate aborts end: the state stays Suspended and the call remains live.
    EXPECT_EQ(internals(interp).state(), InternalState::Suspended);
    EXPECT_EQ(internals(interp).active_callable_count(), 1u);
}

TEST_F(Host, ResetReleasesCallsWithoutTerminateAndRestartsKeys) {
    Interpreter interp = load("call \"move\" 0");
    action(interp, "move", {.polls_to_finish = 0});
    EXPECT_EQ(pass(interp), "yield; generate move(); poll move");
    log->clear();
    // reset drops live calls without terminating them, returns the state to Unstarted and restarts
    // the callable count at 0.
    ASSERT_TRUE(interp.reset());
    EXPECT_EQ(*log, (Log{"drop move"}));
    EXPECT_EQ(internals(interp).callable_index(), 0u);
    EXPECT_EQ(internals(interp).state(), InternalState::Unstarted);
    // The rerun generates move again and the count becomes 1.
    EXPECT_EQ(pass(interp), "yield; generate move(); poll move");
    EXPECT_EQ(internals(interp).callable_index(), 1u);
}

TEST_F(Host, ResetIsRefusedAfterAFailedRunUntilStopped) {
    Interpreter interp = load("dup");
    // dup on an empty stack fails the first step.
    EXPECT_EQ(pass(interp), "error [address 0] Stack underflow");
    // After a failed step the interpreter still counts as running; only end makes reset possible.
    EXPECT_EQ(interp.reset().error().to_string(), "Cannot modify interpreter state while it's running");
    EXPECT_EQ(stop(interp), "stopped");
    EXPECT_TRUE(interp.reset());
}

TEST_F(Host, LaterLabelOfTheSameNameWins) {
    // The second g label replaces the first, so the call pushes 2.
    Interpreter interp = load("call \"g\" 0\nyield\ng:\npush 1\nreturn\ng:\npush 2\nreturn");
    EXPECT_EQ(pass(interp), "yield");
    EXPECT_EQ(internals(interp).root_context().stack.back(), Value(2.0));
}

TEST_F(Host, FromProgramCarriesTheRegistrations) {
    // A hand-built Program carries its own registrations, so no register call is needed.
    Program program;
    program.code = {Op::get("p"), Op::call("move", 1)};
    program.callables["move"] = std::make_unique<FakeGenerator>(log, "move");
    program.props["p"] = std::make_unique<FakeProp>(log, "p", Value("v"));
    Interpreter interp = *InterpreterInternals::from_program(std::move(program));
    // get p pushes "v", and that string is move's single value.
    EXPECT_EQ(pass(interp), "yield; get p; generate move(\"v\"); poll move; drop move");
}

}  // namespace

namespace {

TEST(Interrupts, AHostCheckEndsALoopThatNeverYields) {
    // The loop adds 1 to slot 0 forever and never yields, so only the interrupt check can end the
    // step.
    auto interp = Interpreter::from_ir("push 0\nload 0\npush 1\nadd\nstore 0\njump -4");
    ASSERT_TRUE(interp);
    int calls = 0;
    interp->set_interrupt_check(
        [](void* data) -> Status {
            int& n = *static_cast<int*>(data);
            // Passes on the first two calls and fails on the third with a foreign error.
            return ++n < 3 ? Status{} : fail(Error::foreign("KeyboardInterrupt()"));
        },
        &calls);
    auto r = interp->step();
    ASSERT_FALSE(r);
    // The check's error reaches the caller of step unchanged.
    EXPECT_EQ(r.error().to_string(), "KeyboardInterrupt()");
    EXPECT_EQ(calls, 3);
    // Here the check is asked once per kInterruptPeriod increments, so at its third, failing call
    // slot 0 holds 3 × kInterruptPeriod.
    EXPECT_EQ(internals(*interp).root_context().stack.front(), Value(3.0 * Interpreter::kInterruptPeriod));
}

}  // namespace
