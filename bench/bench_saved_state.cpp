// Saving and restoring an interpreter with 100,000 strands that each wait on a running action:
// the time of save(), of restore(), of the first pass after it (which gives every waiting strand
// its callable back through resume()), and the bytes per waiting strand. Two shapes: a parallel
// block of bare actions, and one of groups that hold a variable and pass a value to their action. The actions save
// a number each (9 bytes in the saved form); the figure without it is printed too. The bytes per
// strand leave out the program, whose call list has an entry per strand.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>
#include <memory>
#include <string>

#include "timing.h"
#include "vesk/interpreter.h"

namespace {

using namespace vesk;

constexpr int kStrands = 100'000;

class Countdown final : public Callable {
public:
    explicit Countdown(int polls) : left_(polls) {}
    Result<bool> call() override { return --left_ <= 0; }
    Status terminate() override { return {}; }
    Result<Value> save() override { return Value(static_cast<double>(left_)); }

private:
    int left_;
};

class Countdowns final : public CallableGenerator {
public:
    Result<std::unique_ptr<Callable>> generate(std::vector<Value>) override { return std::make_unique<Countdown>(1000); }
    Result<std::unique_ptr<Callable>> resume(std::vector<Value>, Value saved) override {
        return std::make_unique<Countdown>(static_cast<int>(saved.number()));
    }
    Status check_syntax(std::vector<Arg>) const override { return {}; }
};

std::string program(const char* branch, const char* body) {
    std::string text = "call_parallel";
    for (int i = 0; i < kStrands; ++i) text += std::string(" \"") + branch + "\" 0";
    return text + "\nreturn\n" + branch + ":\n" + body + "return\n";
}

Interpreter waiting(const std::string& ir) {
    auto interp = Interpreter::from_ir(ir);
    if (!interp) std::abort();
    (void)interp->register_callable("wait", std::make_unique<Countdowns>());
    if (!interp->step()) std::abort();  // every strand now waits on its action
    return std::move(*interp);
}

// The best of `reps` timings of `f`, in wall time and in this process's processor time (the
// latter less disturbed by a loaded machine). What `f` leaves in `keep` is destroyed untimed.
template <class F>
std::pair<double, double> best_of(int reps, F f) {
    double wall = 1e300, cpu = 1e300;
    for (int r = 0; r < reps; ++r) {
        std::optional<Interpreter> keep;
        const std::clock_t c0 = std::clock();
        const double w = best_seconds(1, [&] { f(keep); });
        const double c = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
        wall = std::min(wall, w);
        cpu = std::min(cpu, c);
    }
    return {wall, cpu};
}

void measure(const char* shape, const std::string& ir) {
    Interpreter interp = waiting(ir);
    std::string data;
    const auto save = best_of(5, [&](std::optional<Interpreter>&) { data = *interp.save(); });
    const auto restore = best_of(5, [&](std::optional<Interpreter>& keep) {
        auto r = Interpreter::restore(data);
        if (!r) std::abort();
        keep.emplace(std::move(*r));
    });
    const auto first_pass = best_of(3, [&](std::optional<Interpreter>& keep) {
        auto r = Interpreter::restore(data);
        (void)r->register_callable("wait", std::make_unique<Countdowns>());
        if (!r->step()) std::abort();
        keep.emplace(std::move(*r));
    });
    // The program alone (its call list holds an entry per strand) is what an unstarted one saves.
    auto unstarted = Interpreter::from_ir(ir);
    const double program_bytes = static_cast<double>(unstarted->save()->size());
    const double per_strand = (static_cast<double>(data.size()) - program_bytes) / kStrands;
    std::printf("%s_save_ms %.3f\n", shape, save.first * 1e3);
    std::printf("%s_save_cpu_ms %.3f\n", shape, save.second * 1e3);
    std::printf("%s_restore_ms %.3f\n", shape, restore.first * 1e3);
    std::printf("%s_restore_cpu_ms %.3f\n", shape, restore.second * 1e3);
    std::printf("%s_restore_and_first_pass_ms %.3f\n", shape, first_pass.first * 1e3);
    std::printf("%s_program_bytes %.0f\n", shape, program_bytes);
    std::printf("%s_bytes_per_waiting_strand %.2f\n", shape, per_strand);
    std::printf("%s_bytes_per_waiting_strand_without_host_saves %.2f\n", shape, per_strand - 9);
}

}  // namespace

int main() {
    std::printf("waiting_strands %d\n", kStrands);
    measure("bare_actions", program("#w", "call \"wait\" 0\n"));
    measure("groups", program("walk", "push 7\npush 7\ncall \"wait\" 1\n"));
}
