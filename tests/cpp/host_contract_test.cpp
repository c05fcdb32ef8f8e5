// What a host can do to the interpreter from inside its own objects, and what the interpreter
// owes a host whatever those objects do: re-entry is refused, a C++ exception becomes an error,
// null registrations are refused, and the limits hold on every road.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>
#include <stdexcept>

#include "host_fakes.h"
#include "interpreter/internals.h"
#include "vesk/interpreter.h"

using namespace vesk;
using namespace vesk::testing;

namespace {

// An action whose methods run whatever the test gives them.
struct Hooks {
    std::function<Result<bool>()> call = [] { return Result<bool>(false); };
    std::function<Status()> terminate = [] { return Status(); };
    std::function<Result<std::unique_ptr<Callable>>()> generate;
};

class HookCallable final : public Callable {
public:
    explicit HookCallable(Hooks* h) : h_(h) {}
    Result<bool> call() override { return h_->call(); }
    Status terminate() override { return h_->terminate(); }

private:
    Hooks* h_;
};

class HookGenerator final : public CallableGenerator {
public:
    explicit HookGenerator(Hooks* h) : h_(h) {}
    Result<std::unique_ptr<Callable>> generate(std::vector<Value>) override {
        if (h_->generate) return h_->generate();
        return std::make_unique<HookCallable>(h_);
    }
    Status check_syntax(std::vector<Arg>) const override { return {}; }

private:
    Hooks* h_;
};

class HookProp final : public Prop {
public:
    std::function<Result<Value>()> get_hook = [] { return Result<Value>(Value(1.0)); };
    std::function<Status(Value)> set_hook = [](Value) { return Status(); };
    Result<Value> get() const override { return get_hook(); }
    Status set(Value v) override { return set_hook(std::move(v)); }
    Result<bool> settable() const override { return true; }
};

Interpreter load(std::string_view ir) {
    auto interp = Interpreter::from_ir(ir);
    EXPECT_TRUE(interp) << interp.error().to_string();
    return std::move(*interp);
}

std::string outcome(const Status& s) { return s ? "ok" : std::string(kind_name(s.error().kind())); }
template <class T>
std::string outcome(const Result<T>& r) {
    return r ? "ok" : std::string(kind_name(r.error().kind()));
}

// Every entry point that runs, ends or changes the interpreter, called from inside each kind of
// host object during a pass: each is refused, and the pass it interrupted goes on unharmed.
using Entry = std::function<std::string(Interpreter&)>;
// Every entry point that runs, ends, changes or reads the interpreter's strands.
std::vector<std::pair<const char*, Entry>> entry_points() {
    return {
        {"step", [](Interpreter& i) { return outcome(i.step()); }},
        {"step_with", [](Interpreter& i) { return outcome(internals(i).step_with(internals(i).root_context())); }},
        {"end", [](Interpreter& i) { return outcome(i.end()); }},
        {"run_end", [](Interpreter& i) { return outcome(internals(i).run_end()); }},
        {"reset", [](Interpreter& i) { return outcome(i.reset()); }},
        {"save", [](Interpreter& i) { return outcome(i.save()); }},
        {"set_limits", [](Interpreter& i) { return outcome(i.set_limits(Limits{})); }},
        {"register", [](Interpreter& i) { return outcome(i.register_property("late", std::make_unique<HookProp>())); }},
    };
}

TEST(Reentry, EveryEntryPointIsRefusedFromInsideAHostObject) {
    const auto entries = entry_points();
    enum class Where { Nowhere, Call, Generate, Get, Set, Trace, Terminate };
    int baseline = 0;  // the passes of the run when no host object calls back
    for (const auto& [name, entry] : entries) {
        for (Where where : {Where::Nowhere, Where::Call, Where::Generate, Where::Get, Where::Set, Where::Trace, Where::Terminate}) {
            // Five passes of a loop that reads and writes a property and polls an action twice.
            Interpreter interp = load(
                "push 0\nloop:\nget \"p\"\nset \"p\"\ncall \"act\" 0\nyield\nload 0\npush 1\nadd\nstore 0\n"
                "load 0\npush 5\nlt\njump_if -11\nreturn\n");
            Hooks hooks;
            std::vector<std::string> seen;
            const auto probe = [&] { seen.push_back(entry(interp)); };
            int polls = 0;
            hooks.call = [&] {
                if (where == Where::Call) probe();
                return Result<bool>(++polls % 2 == 0);
            };
            hooks.generate = [&]() -> Result<std::unique_ptr<Callable>> {
                if (where == Where::Generate) probe();
                return std::make_unique<HookCallable>(&hooks);
            };
            hooks.terminate = [&] {
                if (where == Where::Terminate) probe();
                return Status();
            };
            auto prop = std::make_unique<HookProp>();
            prop->get_hook = [&] {
                if (where == Where::Get) probe();
                return Result<Value>(Value(1.0));
            };
            prop->set_hook = [&](Value) {
                if (where == Where::Set) probe();
                return Status();
            };
            ASSERT_TRUE(interp.register_callable("act", std::make_unique<HookGenerator>(&hooks)));
            ASSERT_TRUE(interp.register_property("p", std::move(prop)));
            const auto trace = [](void* data, const TraceEvent&) -> Status {
                (*static_cast<std::function<void()>*>(data))();
                return {};
            };
            std::function<void()> on_trace = [&] {
                if (where == Where::Trace) probe();
            };
            interp.set_trace(trace, &on_trace, false);
            int passes = 0;
            for (;;) {
                auto r = interp.step();
                ASSERT_TRUE(r) << name << ": " << r.error().to_string();
                ++passes;
                if (*r == InterpreterState::Stop) break;
                if (where == Where::Terminate && passes == 1) {
                    ASSERT_TRUE(interp.end());  // terminates the running action
                    break;
                }
            }
            if (where == Where::Nowhere) {
                baseline = passes;
                continue;
            }
            if (where != Where::Terminate) {
                EXPECT_EQ(passes, baseline) << name;
            }
            ASSERT_FALSE(seen.empty()) << name;
            for (const std::string& s : seen) EXPECT_EQ(s, "InterpreterActive") << name;
        }
    }
}

// One thread at a time: a second thread that calls in while a pass runs is turned away at once
// with ThreadingError, whatever the moment (here: while the pass waits inside a poll), and the
// pass goes on unharmed.
TEST(Threads, ASecondThreadIsTurnedAwayDuringAPass) {
    Interpreter interp = load("call \"act\" 0\nreturn\n");
    Hooks hooks;
    std::promise<void> inside;
    std::promise<void> probed;
    std::shared_future<void> release = probed.get_future().share();
    hooks.call = [&] {
        inside.set_value();
        release.wait();
        return Result<bool>(true);
    };
    ASSERT_TRUE(interp.register_callable("act", std::make_unique<HookGenerator>(&hooks)));
    std::thread runner([&] {
        auto r = interp.step();
        EXPECT_TRUE(r) << r.error().to_string();
    });
    inside.get_future().wait();
    for (const auto& [name, entry] : entry_points()) EXPECT_EQ(entry(interp), "ThreadingError") << name;
    EXPECT_EQ(outcome(interp.strands()), "ThreadingError");
    probed.set_value();
    runner.join();
    EXPECT_EQ(outcome(interp.save()), "ok");  // the interpreter is free again, for any thread
    auto last = interp.step();
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, InterpreterState::Stop);
}

TEST(Registration, NullObjectsAreRefused) {
    Interpreter interp = load("call \"ghost\" 0\nget \"p\"\n");
    auto c = interp.register_callable("ghost", nullptr);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().to_string(), "Cannot register 'ghost': the generator is null");
    auto p = interp.register_property("p", nullptr);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().to_string(), "Cannot register 'p': the property is null");
    // Nothing was registered: the names are still missing, and can still be registered.
    EXPECT_EQ(outcome(interp.step()), "UnregisteredCallable");
    Hooks hooks;
    EXPECT_TRUE(interp.register_callable("ghost", std::make_unique<HookGenerator>(&hooks)));
}

// A host method that throws: the pass ends with a Foreign error naming the object and method,
// the process goes on, and the instruction is left as a failure of the host's would leave it.
TEST(HostExceptions, BecomeErrorsNamingTheObjectAndMethod) {
    struct Case {
        const char* where;
        const char* ir;
        const char* message;
    };
    const Case cases[] = {
        {"generate", "push 2\ncall \"act\" 1\n", "'generate' of action 'act' threw std::runtime_error: boom"},
        {"call", "call \"act\" 0\n", "'call' of action 'act' threw std::runtime_error: boom"},
        {"get", "get \"p\"\n", "'get' of property 'p' threw std::runtime_error: boom"},
        {"set", "push 3\nset \"p\"\n", "'set' of property 'p' threw std::runtime_error: boom"},
        {"terminate", "call_race \"#a\" 0 \"#b\" 0\nreturn\n#a:\ncall \"act\" 0\nreturn\n#b:\ncall \"quick\" 0\nreturn\n",
         "'terminate' of action 'act' threw std::runtime_error: boom"},
        {"trace", "yield\n", "the trace hook threw std::runtime_error: boom"},
        {"unknown", "call \"act\" 0\n", "'call' of action 'act' threw int"},
    };
    for (const Case& c : cases) {
        const std::string where = c.where;
        Interpreter interp = load(c.ir);
        Hooks hooks, quick;
        const auto boom = [] { throw std::runtime_error("boom"); };
        if (where == "generate") hooks.generate = [&]() -> Result<std::unique_ptr<Callable>> { boom(); return nullptr; };
        if (where == "call") hooks.call = [&]() -> Result<bool> { boom(); return false; };
        if (where == "unknown") hooks.call = []() -> Result<bool> { throw 7; };
        if (where == "terminate") hooks.terminate = [&]() -> Status { boom(); return {}; };
        quick.call = [] { return Result<bool>(true); };
        auto prop = std::make_unique<HookProp>();
        if (where == "get") prop->get_hook = [&]() -> Result<Value> { boom(); return Value(); };
        if (where == "set") prop->set_hook = [&](Value) -> Status { boom(); return {}; };
        ASSERT_TRUE(interp.register_callable("act", std::make_unique<HookGenerator>(&hooks)));
        ASSERT_TRUE(interp.register_callable("quick", std::make_unique<HookGenerator>(&quick)));
        ASSERT_TRUE(interp.register_property("p", std::move(prop)));
        if (where == "trace")
            interp.set_trace([](void*, const TraceEvent&) -> Status { throw std::runtime_error("boom"); }, nullptr, false);
        auto r = interp.step();
        ASSERT_FALSE(r) << where;
        EXPECT_EQ(r.error().kind(), ErrorKind::Foreign) << where;
        EXPECT_EQ(r.error().to_string(), c.message) << where;
        // The run can still be stopped and reset.
        interp.set_trace(nullptr, nullptr, false);
        hooks.terminate = [] { return Status(); };
        (void)interp.end();
        EXPECT_TRUE(interp.reset()) << where;
    }
}

// A failed generate() leaves the Call and its values where they were: the next pass asks again,
// with the same values.
TEST(FailedInstructions, AFailedGenerateIsAskedAgainWithTheSameValues) {
    Interpreter interp = load("push \"B1\"\npush 20\ncall \"dispense\" 2\n");
    std::vector<std::string> asked;
    struct Gen final : CallableGenerator {
        std::vector<std::string>* asked;
        Result<std::unique_ptr<Callable>> generate(std::vector<Value> args) override {
            asked->push_back(join_values(args));
            return fail(Error::foreign("not ready"));
        }
        Status check_syntax(std::vector<Arg>) const override { return {}; }
    };
    auto gen = std::make_unique<Gen>();
    gen->asked = &asked;
    ASSERT_TRUE(interp.register_callable("dispense", std::move(gen)));
    for (int pass = 0; pass < 3; ++pass) {
        auto r = interp.step();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "not ready");
        EXPECT_EQ(r.error().instruction(), std::optional<std::uint64_t>(2));
    }
    EXPECT_EQ(asked, (std::vector<std::string>(3, "\"B1\",20")));
}

// A step limit holds whatever watches the run: traced line by line, a loop that never yields
// still ends with StepLimit.
TEST(StepLimit, HoldsWhileLinesAreTraced) {
    Interpreter interp = load("loop:\njump -1\n");
    ASSERT_TRUE(interp.set_limits(Limits{1000, std::nullopt}));
    interp.set_trace([](void*, const TraceEvent&) -> Status { return {}; }, nullptr, true);
    auto r = interp.step();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::StepLimit);
}

// A host's watchdog that fires between run() and its cancel: the interrupt is still pending when
// the host stops the run, and must not cost the end sequence.
TEST(Interrupt, APendingInterruptNeverSkipsTheEndSequence) {
    auto log = std::make_shared<Log>();
    Interpreter interp = load("yield\nreturn\n__end:\ncall \"cleanup\" 0\nreturn\n");
    ASSERT_TRUE(interp.register_callable("cleanup", std::make_unique<FakeGenerator>(log, "cleanup")));
    ASSERT_TRUE(interp.step());
    interp.interrupt();
    ASSERT_TRUE(interp.end());
    EXPECT_EQ(*log, (Log{"generate cleanup()", "poll cleanup", "drop cleanup"}));
    EXPECT_EQ(internals(interp).state(), InternalState::Finished);
}

#ifndef NDEBUG
TEST(ReentryDeathTest, DestroyingTheInterpreterFromItsOwnActionIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto* interp = new Interpreter(load("call \"act\" 0\n"));
            Hooks hooks;
            hooks.call = [&] {
                delete interp;
                return Result<bool>(true);
            };
            (void)interp->register_callable("act", std::make_unique<HookGenerator>(&hooks));
            (void)interp->step();
        },
        "destroyed from inside one of its own host objects");
}
#endif

}  // namespace
