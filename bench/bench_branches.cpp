// The interpreter's own cost of parallel branches, with C++ actions that do next to nothing:
//  (a) 1,000 parallel branches, each waiting on an action that finishes after 100 polls: ns per
//      poll, less what the same polls cost as direct virtual calls (the action's own work), and
//      the same under step and memory limits that are never reached;
//  (b) one CallParallel of 100,000 branches that each yield 10 times: bytes per waiting branch
//      (heap in use after the first pass) and ns per branch per pass.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "vesk/interpreter.h"

namespace {

using namespace vesk;
using Clock = std::chrono::steady_clock;

class Countdown final : public Callable {
public:
    explicit Countdown(int polls) : left_(polls) {}
    Result<bool> call() override { return --left_ <= 0; }
    Status terminate() override { return {}; }

private:
    int left_;
};

class Countdowns final : public CallableGenerator {
public:
    explicit Countdowns(int polls) : polls_(polls) {}
    Result<std::unique_ptr<Callable>> generate(std::vector<Value>) override {
        return std::make_unique<Countdown>(polls_);
    }
    Status check_syntax(std::vector<Arg>) const override { return {}; }

private:
    int polls_;
};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string parallel_of(const char* name, int n) {
    std::string line = "call_parallel";
    for (int i = 0; i < n; ++i) line += std::string(" \"") + name + "\" 0";
    return line + "\n";
}

// The cost of the polls themselves, called directly through the interface.
double direct_ns_per_poll(int branches, int polls) {
    std::vector<std::unique_ptr<Callable>> actions;
    for (int i = 0; i < branches; ++i) actions.push_back(std::make_unique<Countdown>(polls));
    const auto t0 = Clock::now();
    long finished = 0;
    for (int p = 0; p < polls; ++p)
        for (auto& a : actions) finished += *a->call();
    const double s = seconds_since(t0);
    if (finished != branches) std::fprintf(stderr, "unexpected count\n");
    return s * 1e9 / (static_cast<double>(branches) * polls);
}

double parallel_ns_per_poll(int branches, int polls, Limits limits = {}) {
    auto interp = Interpreter::from_ir(parallel_of("#act", branches) + "return\n#act:\ncall \"act\" 0\nreturn\n");
    if (!interp || !interp->register_callable("act", std::make_unique<Countdowns>(polls))) return -1;
    if (!interp->set_limits(limits)) return -1;
    const auto t0 = Clock::now();
    while (true) {
        auto r = interp->step();
        if (!r) return -1;
        if (*r == InterpreterState::Stop) break;
    }
    return seconds_since(t0) * 1e9 / (static_cast<double>(branches) * polls);
}

void many_waiting_branches(int branches, int yields) {
    std::string group = "g:\n";
    for (int i = 0; i < yields; ++i) group += "yield\n";
    auto interp = Interpreter::from_ir(parallel_of("g", branches) + "return\n" + group + "return\n");
    if (!interp) return;
    const auto before = mallinfo2().uordblks;
    const auto t0 = Clock::now();
    if (!interp->step()) return;
    const double first = seconds_since(t0);
    const auto after = mallinfo2().uordblks;
    const auto t1 = Clock::now();
    int passes = 1;
    while (true) {
        auto r = interp->step();
        if (!r) return;
        ++passes;
        if (*r == InterpreterState::Stop) break;
    }
    const double rest = seconds_since(t1);
    std::printf("waiting_branch_bytes %.1f\n", static_cast<double>(after - before) / branches);
    std::printf("first_pass_ns_per_branch %.2f\n", first * 1e9 / branches);
    std::printf("later_pass_ns_per_branch %.2f\n", rest * 1e9 / (static_cast<double>(branches) * (passes - 1)));
}

}  // namespace

int main() {
    double best = 1e300, direct = 1e300, limited = 1e300;
    for (int rep = 0; rep < 5; ++rep) {
        best = std::min(best, parallel_ns_per_poll(1000, 100));
        limited = std::min(limited, parallel_ns_per_poll(1000, 100, {.steps = 1'000'000'000'000, .memory = 64u << 20}));
        direct = std::min(direct, direct_ns_per_poll(1000, 100));
    }
    std::printf("parallel_ns_per_poll %.2f\n", best);
    std::printf("parallel_limited_ns_per_poll %.2f\n", limited);
    std::printf("direct_call_ns_per_poll %.2f\n", direct);
    std::printf("interpreter_ns_per_poll %.2f\n", best - direct);
    many_waiting_branches(100'000, 10);
    return 0;
}
