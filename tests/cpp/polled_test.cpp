// Callables that the pass polls through PolledCallable::poll(), or through their class's own
// loop over the branches, behave exactly as plain callables giving the same answers: each
// scenario runs with plain callables, with polled ones, with looped ones and with a mix of all
// kinds, and every pass must end alike and ask the same of the host in the same order.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/polled_callable.h"
#include "host_fakes.h"
#include "interpreter/context.h"
#include "interpreter/internals.h"
#include "vesk/interpreter.h"

using namespace vesk;
using namespace vesk::testing;

namespace {

// How one action answers its polls, counted from 1.
struct Answers {
    int finish_at = 0;          // the poll that finishes it (0: never)
    int fail_at = 0;            // the poll that returns an error
    int interrupt_at = 0;       // the poll that reports the host interrupted
    int throw_at = 0;           // the poll that throws
    int slow_false_until = 0;   // polls up to this one answer false the long way (polled: through settle)
};

// Both kinds of callable share this: what poll number `n` answers.
Result<bool> answer(const Answers& a, const std::string& name, int n) {
    if (n == a.throw_at) throw std::runtime_error("boom");
    if (n == a.fail_at) return fail(Error::foreign("failed: " + name));
    if (n == a.interrupt_at) return fail(Error::interruption("interrupted: " + name));
    return a.finish_at != 0 && n >= a.finish_at;
}

// What both kinds of callable share: a log of their polls, drops and terminations, and the
// answers of their script.
template <class Base>
class Logged : public Base {
public:
    Logged(std::shared_ptr<Log> log, std::string name, Answers a) : log_(std::move(log)), name_(std::move(name)), a_(a) {}
    ~Logged() override { log_->push_back("drop " + name_); }
    Status terminate() override {
        log_->push_back("terminate " + name_);
        return {};
    }

protected:
    // Logs a poll and gives its answer.
    Result<bool> next_answer() {
        log_->push_back("poll " + name_);
        return answer(a_, name_, ++polls_);
    }

    std::shared_ptr<Log> log_;
    std::string name_;
    Answers a_;
    int polls_ = 0;
};

class Plain final : public Logged<Callable> {
public:
    using Logged::Logged;
    Result<bool> call() override { return next_answer(); }
};

// A polled callable. `Loop` >= 0: its class brings its own loop over the branches, which polls
// as the pass would and counts its polls; two such classes (0 and 1) are told apart, since an
// interpreter loops over the first class it meets only and polls the other through poll().
template <int Loop>
class PolledAs final : public Logged<PolledCallable> {
public:
    using Logged::Logged;
    static inline int loop_polls = 0;

    Answer poll() override {
        Result<bool> r = next_answer();
        if (r && polls_ > a_.slow_false_until) return *r ? kFinished : kRunning;
        held_ = std::move(r);
        return reinterpret_cast<Answer>(&held_);
    }
    Poll settle(Answer unsettled, std::optional<Error>& error) override {
        EXPECT_EQ(unsettled, reinterpret_cast<Answer>(&held_));
        if (held_) return *held_ ? Poll::Finished : Poll::Running;
        error.emplace(std::move(held_.error()));
        return Poll::Failed;
    }
    BranchLoop branch_loop() const override { return Loop >= 0 ? &loop : nullptr; }

private:
    static BranchRun loop(const Branch* at, const Branch* stop, ExecutionContext*& current) {
        try {
            for (; at != stop; ++at) {
                ExecutionContext& ctx = **at;
                if (ctx.call.state != CallState::Looped) break;
                ++loop_polls;
                const Answer answer = static_cast<PolledAs&>(*ctx.call.callable).PolledAs::poll();
                if (answer != kRunning) return {answer, at};
            }
        } catch (...) {
            current = at->get();
            throw;
        }
        return {kRunning, at};
    }

    Result<bool> held_ = false;
};
using Polled = PolledAs<-1>;
template <int N>
using Looped = PolledAs<N>;

enum class Kind { AllPlain, AllPolled, AllLooped, Mixed };

class Generator final : public CallableGenerator {
public:
    Generator(std::shared_ptr<Log> log, std::string name, Answers a, Kind kind)
        : log_(std::move(log)), name_(std::move(name)), a_(a), kind_(kind) {}
    Result<std::unique_ptr<Callable>> generate(std::vector<Value>) override {
        log_->push_back("generate " + name_);
        switch (kind_) {
            case Kind::AllPlain: return std::make_unique<Plain>(log_, name_, a_);
            case Kind::AllPolled: return std::make_unique<Polled>(log_, name_, a_);
            case Kind::AllLooped: return std::make_unique<Looped<0>>(log_, name_, a_);
            case Kind::Mixed: break;
        }
        // By the action's name: a looped class first (the one the interpreter loops over),
        // then every other kind, the second looped class last.
        switch ((name_[0] - 'a') % 4) {
            case 0: return std::make_unique<Looped<0>>(log_, name_, a_);
            case 1: return std::make_unique<Polled>(log_, name_, a_);
            case 2: return std::make_unique<Plain>(log_, name_, a_);
            default: return std::make_unique<Looped<1>>(log_, name_, a_);
        }
    }
    Status check_syntax(std::vector<Arg>) const override { return {}; }

private:
    std::shared_ptr<Log> log_;
    std::string name_;
    Answers a_;
    Kind kind_;
};

Status log_event(void* data, const TraceEvent& e) {
    static_cast<Log*>(data)->push_back(std::string(trace_kind_name(e.kind)) + " " + std::string(e.name));
    return {};
}

struct Scenario {
    const char* what;
    const char* ir;
    std::vector<std::pair<const char*, Answers>> actions;
    Limits limits = {};
    bool traced = false;
    int passes = 8;
    const char* must_see;  // a pass's text that the run must contain
};

// The passes of `s`, each as its outcome and the host events it caused. Also checks that the
// callables of each kind were told apart as such.
std::vector<std::string> run(const Scenario& s, Kind kind) {
    auto log = std::make_shared<Log>();
    auto interp = Interpreter::from_ir(s.ir);
    EXPECT_TRUE(interp) << interp.error().to_string();
    for (const auto& [name, a] : s.actions)
        EXPECT_TRUE(interp->register_callable(name, std::make_unique<Generator>(log, name, a, kind)));
    EXPECT_TRUE(interp->set_limits(s.limits));
    if (s.traced) interp->set_trace(log_event, log.get(), false);
    std::vector<std::string> passes;
    bool saw_polled = false;
    bool saw_looped = false;
    Looped<0>::loop_polls = Looped<1>::loop_polls = 0;
    for (int i = 0; i < s.passes; ++i) {
        log->clear();
        auto r = interp->step();
        std::string text = !r ? "error " + r.error().to_string() : *r == InterpreterState::Yield ? "yield" : "stop";
        for (const auto& e : *log) text += "; " + e;
        passes.push_back(text);
        for (const auto& b : internals(*interp).root_context().dependencies) {
            saw_polled = saw_polled || b->call.state == CallState::Polled;
            saw_looped = saw_looped || b->call.state == CallState::Looped;
        }
    }
    log->clear();
    auto stopped = interp->end();
    std::string text = stopped ? "stopped" : "error " + stopped.error().to_string();
    for (const auto& e : *log) text += "; " + e;
    passes.push_back(text);
    EXPECT_EQ(saw_polled, kind == Kind::AllPolled || kind == Kind::Mixed) << s.what;
    EXPECT_EQ(saw_looped, kind == Kind::AllLooped || kind == Kind::Mixed) << s.what;
    EXPECT_EQ(Looped<1>::loop_polls, 0) << s.what;
    // Polls under limits take their turns one by one, and so do the last two branches.
    if (kind == Kind::AllLooped && !s.limits.steps) {
        EXPECT_GT(Looped<0>::loop_polls, 0) << s.what;
    }
    return passes;
}

// Five native branches: three with two more after them (polled in the pass's own loop for
// polled callables) and the last two.
constexpr const char* kFive = R"(call_parallel "#a" 0 "#b" 0 "#c" 0 "#d" 0 "#e" 0
push "done"
yield
return
#a:
call "a" 0
return
#b:
call "b" 0
return
#c:
call "c" 0
return
#d:
call "d" 0
return
#e:
call "e" 0
return)";

// Native branches with a group between them that yields: a branch that is no poll.
constexpr const char* kMixed = R"(call_parallel "#a" 0 "g" 0 "#b" 0 "#c" 0 "#d" 0
push "done"
yield
return
#a:
call "a" 0
return
g:
yield
yield
return
#b:
call "b" 0
return
#c:
call "c" 0
return
#d:
call "d" 0
return)";

TEST(PolledCallables, AnswerEveryPassAsPlainCallables) {
    const Answers slow{.finish_at = 4};
    const std::vector<Scenario> scenarios = {
        {"each finishing at its own pass, first and last early",
         kFive, {{"a", {.finish_at = 1}}, {"b", {.finish_at = 3}}, {"c", {.finish_at = 2}}, {"d", slow}, {"e", {.finish_at = 2}}},
         {}, false, 8, "yield; poll b; poll c; drop c; poll d; poll e; drop e"},
        {"a failure in the middle ends the pass there",
         kFive, {{"a", slow}, {"b", slow}, {"c", {.finish_at = 4, .fail_at = 2}}, {"d", slow}, {"e", slow}},
         {}, false, 8, "error failed: c; poll a; poll b; poll c"},
        {"a failure in the last two",
         kFive, {{"a", slow}, {"b", slow}, {"c", slow}, {"d", slow}, {"e", {.finish_at = 4, .fail_at = 3}}},
         {}, false, 8, "error failed: e; poll a; poll b; poll c; poll d; poll e"},
        {"an interrupted poll stays on its call",
         kFive, {{"a", slow}, {"b", {.finish_at = 4, .interrupt_at = 2}}, {"c", slow}, {"d", slow}, {"e", slow}},
         {}, false, 8, "error interrupted: b; poll a; poll b"},
        {"a poll that throws",
         kFive, {{"a", slow}, {"b", slow}, {"c", {.finish_at = 4, .throw_at = 2}}, {"d", slow}, {"e", slow}},
         {}, false, 8, "error 'call' of action 'c' threw std::runtime_error: boom; poll a; poll b; poll c"},
        {"answers read the long way",
         kFive, {{"a", {.finish_at = 3, .slow_false_until = 2}}, {"b", {.finish_at = 2, .slow_false_until = 2}}, {"c", slow},
                 {"d", {.finish_at = 3, .slow_false_until = 3}}, {"e", {.finish_at = 2, .slow_false_until = 1}}},
         {}, false, 8, "yield; poll a; poll b; drop b; poll c; poll d; poll e; drop e"},
        {"a group among the polls",
         kMixed, {{"a", slow}, {"b", {.finish_at = 2}}, {"c", {.finish_at = 5, .fail_at = 3}}, {"d", slow}},
         {}, false, 8, "error failed: c; poll a; poll c"},
        {"under a step limit",
         kFive, {{"a", slow}, {"b", slow}, {"c", slow}, {"d", slow}, {"e", slow}},
         {.steps = 4}, false, 8, "error [address 14] Step limit of 4 instructions reached; poll a; poll b; poll c"},
        {"traced", kMixed, {{"a", slow}, {"b", {.finish_at = 2}}, {"c", {.finish_at = 5, .fail_at = 3}}, {"d", slow}},
         {}, true, 8, "error failed: c; poll a; end ; poll c; fail c"},
    };
    for (const Scenario& s : scenarios) {
        const auto plain = run(s, Kind::AllPlain);
        for (Kind kind : {Kind::AllPolled, Kind::AllLooped, Kind::Mixed})
            EXPECT_EQ(run(s, kind), plain) << s.what << " (kind " << static_cast<int>(kind) << ")";
        bool seen = false;
        for (const auto& p : plain) seen = seen || p == s.must_see;
        EXPECT_TRUE(seen) << s.what << ": no pass was \"" << s.must_see << "\"";
    }
}

}  // namespace
