// Saving an interpreter and restoring it: a restored run goes on exactly as the saved one would
// have, and no damaged input gets past the reader.
#include <gtest/gtest.h>

#include "compiler/internals.h"
#include "interpreter/internals.h"
#include "host_fakes.h"
#include "vesk/compiler.h"
#include "vesk/interpreter.h"

using namespace vesk;
using namespace vesk::testing;

namespace {

// An action that takes as many polls as its first argument says and can save its progress.
class Steps final : public Callable {
public:
    // done_ is the count of polls already made: 0 for a fresh start, the saved count on resume.
    // needed_ is the count of polls at which the action finishes.
    Steps(std::shared_ptr<Log> log, std::string name, int needed, int done)
        : log_(std::move(log)), name_(std::move(name)), needed_(needed), done_(done) {}
    // Pre-increments before comparing. With needed 2 and done 0, the first poll gives 1 < 2 and
    // returns false; the second gives 2, logs "finish" and returns true. With needed 1, the first
    // poll finishes.
    Result<bool> call() override {
        if (++done_ < needed_) return false;
        log_->push_back("finish " + name_);
        return true;
    }
    // Logs the name, so tests can compare which actions were ended and in what order.
    Status terminate() override {
        log_->push_back("terminate " + name_);
        return {};
    }
    // Progress is saved as a number, which StepsGenerator::resume reads back.
    Result<Value> save() override { return Value(static_cast<double>(done_)); }

private:
    std::shared_ptr<Log> log_;
    std::string name_;
    int needed_, done_;
};

// Builds Steps actions. With resumes false, resume falls back to generate, so a restored action
// starts over from its first poll.
class StepsGenerator final : public CallableGenerator {
public:
    StepsGenerator(std::shared_ptr<Log> log, bool resumes) : log_(std::move(log)), resumes_(resumes) {}
    // Only fresh starts log "start", so a resumed run's log adds no entry that the saving run
    // already wrote.
    Result<std::unique_ptr<Callable>> generate(std::vector<Value> args) override {
        log_->push_back("start " + join_values(args));
        return make(args, 0);
    }
    Result<std::unique_ptr<Callable>> resume(std::vector<Value> args, Value saved) override {
        if (!resumes_) return generate(std::move(args));
        // A saved value that is not a number gives done -1000, so that action needs needed + 1000
        // more polls.
        return make(args, saved.is_number() ? static_cast<int>(saved.number()) : -1000);
    }
    Status check_syntax(std::vector<Arg>) const override { return {}; }

private:
    // needed defaults to 1 when the first argument is missing or not a number. The name joins all
    // arguments, as in the log entry "start 5,\"timer\"".
    std::unique_ptr<Callable> make(const std::vector<Value>& args, int done) {
        const int needed = args.empty() || !args[0].is_number() ? 1 : static_cast<int>(args[0].number());
        return std::make_unique<Steps>(log_, join_values(args), needed, done);
    }
    std::shared_ptr<Log> log_;
    bool resumes_;
};

// Covers a race, a parallel block holding a nested race, loops that poll actions and yield, writes
// to a property, and an __end group, so saves land in many different interpreter states.
constexpr std::string_view kScript = R"(
use $out;
group walk $n $tag {
    $i = 0;
    while $i < $n { act 2 $tag $i; $i += 1; $out = $i; }
}
group pair { race { act 2 "c"; walk 1 "d"; } }
group __end { act 1 "end"; }
race { walk 3 "r"; act 5 "timer"; }
parallel { walk 2 "a"; act 3 "b"; pair; }
$s = "x";
while $s != "xxxx" { $s = $s + "x"; yield; $out = $s; }
act 2 $s;
)";

// Each test rebuilds its interpreters from the same script, with a shared log of every action
// start, finish, termination and property write.
class SavedState : public ::testing::Test {
protected:
    // A fresh host: the log and every registration, as a restarted process would make them.
    std::shared_ptr<Log> log = std::make_shared<Log>();

    // A restored interpreter is given these registrations again after restore. The fresh generator
    // and property objects stand in for a restarted host.
    void attach(Interpreter& interp, bool resumes) {
        ASSERT_TRUE(interp.register_callable("act", std::make_unique<StepsGenerator>(log, resumes)));
        ASSERT_TRUE(interp.register_property("out", std::make_unique<FakeProp>(log, "out", Value())));
    }

    // The compiler's own registrations serve checking only. The packaged program is stripped of
    // them, so the interpreter runs with just what attach gives it, as a restored one does. The
    // log is cleared so that entries made while compiling are not counted.
    Interpreter build() {
        VeskCompiler vc;
        EXPECT_TRUE(vc.register_callable("act", std::make_unique<StepsGenerator>(log, true)));
        EXPECT_TRUE(vc.register_property("out", std::make_unique<FakeProp>(log, "out", Value())));
        auto code = vesk::compile_nonconsuming(vc, kScript);
        EXPECT_TRUE(code) << (code ? "" : code.error().front().to_string());
        Program p = vesk::package_program(vc, std::move(*code), vesk::take_lines(vc));
        p.callables.clear();
        p.props.clear();
        Interpreter interp = *InterpreterInternals::from_program(std::move(p));
        attach(interp, true);
        log->clear();
        return interp;
    }

    // Runs to the end; the number of passes it took.
    int finish(Interpreter& interp) {
        // The cap of 199 passes turns a run that never stops into a test failure. An error also
        // returns its pass number, after EXPECT_TRUE has already reported it.
        for (int pass = 1; pass < 200; ++pass) {
            auto r = interp.step();
            EXPECT_TRUE(r) << r.error().to_string();
            if (!r || *r == InterpreterState::Stop) return pass;
        }
        ADD_FAILURE() << "never finished";
        return 0;
    }

    // Returns an empty string if the save fails, after reporting the failure.
    std::string saved_after(int passes) {
        Interpreter interp = build();
        for (int i = 0; i < passes; ++i) EXPECT_TRUE(interp.step());
        auto data = interp.save();
        EXPECT_TRUE(data) << data.error().to_string();
        return data ? *data : std::string();
    }
};

// Saves after every pass count k from 0 up to the full count; k equal to passes saves a run that
// has already stopped. The log before the save, joined with the restored run's log, must match the
// run that was never stopped.
TEST_F(SavedState, RestoredRunsGoOnAsIfNeverStopped) {
    Interpreter whole = build();
    const int passes = finish(whole);
    const Log expected = *log;
    ASSERT_GT(passes, 10);
    for (int k = 0; k <= passes; ++k) {
        log->clear();
        Interpreter first = build();
        for (int i = 0; i < k; ++i) ASSERT_TRUE(first.step());
        auto data = first.save();
        ASSERT_TRUE(data) << data.error().to_string();
        const Log before = *log;
        log->clear();
        auto restored = Interpreter::restore(*data);
        ASSERT_TRUE(restored) << restored.error().to_string();
        attach(*restored, true);
        finish(*restored);
        Log all = before;
        all.insert(all.end(), log->begin(), log->end());
        EXPECT_EQ(all, expected) << "saved after pass " << k;
        // The restored interpreter saves the same state again before it runs.
        if (k < passes) {
            // Restoring and saving again with no pass between must give the same bytes.
            auto again = Interpreter::restore(*data);
            attach(*again, true);
            EXPECT_EQ(again->save(), data) << "saved after pass " << k;
        }
    }
}

TEST_F(SavedState, WithoutResumeTheRunningActionsStartOver) {
    const std::string data = saved_after(3);  // waiting on "r",0 (walk) and the timer
    auto restored = Interpreter::restore(data);
    ASSERT_TRUE(restored);
    // resumes false makes each action that was running when the state was saved call generate
    // again.
    attach(*restored, false);
    log->clear();
    ASSERT_TRUE(restored->step());
    // In the order they first started: the timer before the walk's second step.
    EXPECT_EQ(*log, (Log{"start 5,\"timer\"", "start 2,\"r\",1"}));
}

// save() must fail with InterpreterActive while called from inside an action's poll, in the main
// pass and in the __end sequence alike.
TEST_F(SavedState, RefusedDuringAPassAndWhileEnding) {
    // Each poll asks for a save: once inside the main pass, once inside __end.
    struct Saver final : public Callable {
        Interpreter* interp;
        std::vector<std::string>* seen;
        Result<bool> call() override {
            auto r = interp->save();
            seen->push_back(r ? "saved" : std::string(kind_name(r.error().kind())));
            return true;
        }
        Status terminate() override { return {}; }
    };
    struct SaverGen final : public CallableGenerator {
        Interpreter* interp = nullptr;
        std::vector<std::string> seen;
        Result<std::unique_ptr<Callable>> generate(std::vector<Value>) override {
            auto s = std::make_unique<Saver>();
            s->interp = interp;
            s->seen = &seen;
            return s;
        }
        Status check_syntax(std::vector<Arg>) const override { return {}; }
    };
    // Both the main code and __end call probe once. Its poll finishes at once, which ends the
    // turn, so the first step yields and the second runs __end and stops.
    auto interp = Interpreter::from_ir("call \"probe\" 0\nreturn\n__end:\ncall \"probe\" 0\nreturn\n");
    ASSERT_TRUE(interp);
    auto gen = std::make_unique<SaverGen>();
    SaverGen* g = gen.get();
    g->interp = &*interp;
    ASSERT_TRUE(interp->register_callable("probe", std::move(gen)));
    ASSERT_EQ(interp->step(), InterpreterState::Yield);
    ASSERT_EQ(interp->step(), InterpreterState::Stop);
    EXPECT_EQ(g->seen, (std::vector<std::string>{"InterpreterActive", "InterpreterActive"}));
    EXPECT_TRUE(interp->save());  // between passes: Finished
}

// Found by the restore fuzz target: after a failed pass a frame can begin above the top of its
// stack, and the state is still one the interpreter runs on (and so must save and restore).
TEST_F(SavedState, AStateAfterAFailedPassRestores) {
    // Every pass of this IR fails. Each round saves the failed state, restores it, checks that
    // saving again gives the same bytes, then keeps the restored copy, so the next failing pass
    // starts from restored state.
    auto interp = Interpreter::from_ir(
        "push 5\ncall \"fact\" 1\nyield\nfact:\nload 0\npush 1\nlt\njump_unless 4\npush 1\nstore 0\nreturn\n"
        "load 0\nload 0\npush 1\nsub\ncall \"fact\" 0\nmul\nstore 0\nreturn\n");
    ASSERT_TRUE(interp);
    for (int failures = 0; failures < 3; ++failures) {
        EXPECT_FALSE(interp->step());
        auto data = interp->save();
        ASSERT_TRUE(data);
        auto restored = Interpreter::restore(*data);
        ASSERT_TRUE(restored) << restored.error().to_string();
        EXPECT_EQ(restored->save(), data);
        *interp = std::move(*restored);
    }
}

TEST_F(SavedState, AFinishedRunStaysFinished) {
    Interpreter whole = build();
    finish(whole);
    auto data = whole.save();
    ASSERT_TRUE(data);
    // Covers both ways a host can end a restored run that had already stopped: another step, or
    // end().
    for (bool stop : {false, true}) {
        auto restored = Interpreter::restore(*data);
        ASSERT_TRUE(restored);
        attach(*restored, true);
        log->clear();
        if (stop) ASSERT_TRUE(restored->end());
        else EXPECT_EQ(restored->step(), InterpreterState::Stop);
        EXPECT_EQ(internals(*restored).state(), InternalState::Finished);
        // Neither way may run __end again or start any action.
        EXPECT_TRUE(log->empty());  // __end ran once, in the first process
    }
}

// The reference is what ending the saving interpreter logs after 3 passes; the timer is terminated
// first.
TEST_F(SavedState, StopBeforeTheFirstPassTerminatesResumedActions) {
    Interpreter first = build();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(first.step());
    auto data = first.save();
    ASSERT_TRUE(data);
    log->clear();
    ASSERT_TRUE(first.end());
    const Log expected = *log;
    ASSERT_EQ(expected.front(), "terminate 5,\"timer\"");
    auto restored = Interpreter::restore(*data);
    ASSERT_TRUE(restored);
    attach(*restored, true);
    log->clear();
    // Resumed first, so that stop() terminates them as the saving process would have.
    ASSERT_TRUE(restored->end());
    EXPECT_EQ(*log, expected);
}

TEST_F(SavedState, DamageIsReportedNeverTrusted) {
    const std::string data = saved_after(4);
    // The data must be long enough for every check below: offset 36 and beyond for the checksum
    // loop, and byte 8 for the version.
    ASSERT_GT(data.size(), 60u);
    const auto message = [](std::string_view bytes) {
        auto r = Interpreter::restore(bytes);
        if (r) return std::string("restored");
        EXPECT_EQ(r.error().kind(), ErrorKind::SavedState) << r.error().to_string();
        return r.error().to_string();
    };
    // Every proper prefix, the empty one included, must be reported as truncated rather than read
    // as far as it goes.
    for (std::size_t n = 0; n < data.size(); ++n) {
        const std::string m = message(data.substr(0, n));
        EXPECT_TRUE(m == "Saved state is truncated") << n << ": " << m;
    }
    // Flipping bit 0x10 of any single byte from offset 36 onward must be caught by the checksum.
    for (std::size_t i = 36; i < data.size(); ++i) {
        std::string bad = data;
        bad[i] = static_cast<char>(bad[i] ^ 0x10);
        EXPECT_EQ(message(bad), "Saved state is damaged (checksum)") << i;
    }
    std::string newer = data;
    // As the expected message shows, the format version read from byte 8 is 4, above the newest
    // version this build reads.
    newer[8] = 4;
    EXPECT_EQ(message(newer), "Saved state is of a newer format (version 4; this build reads version 3 and older)");
    EXPECT_EQ(message("#!vesk\nmove 1;"), "Saved state is not a saved Vesk interpreter (magic number)");
    // One extra trailing byte must fail the length check.
    EXPECT_EQ(message(data + "x"), "Saved state is damaged (length)");
    EXPECT_EQ(message(data), "restored");
    // A 64-byte memory limit is too small for this state, so restore fails with a SavedState
    // error.
    auto small = Interpreter::restore(data, 64);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().to_string(), "Saved state needs more memory than the limit allows");
    EXPECT_EQ(small.error().kind(), ErrorKind::SavedState);
    // The limit stays with the restored run, and the restored strands are counted under it.
    auto limited = Interpreter::restore(data, 1 << 20);
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->limits().memory, std::optional<std::uint64_t>(1 << 20));
    // The restored strands count toward memory, so the total is more than that of an IR program
    // holding only a return.
    EXPECT_GT(limited->memory(), Interpreter::from_ir("return\n")->memory());
}

}  // namespace
