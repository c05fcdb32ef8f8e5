// Saving and restoring an interpreter with 100,000 strands that each wait on a running action:
// the time of save(), of restore(), of the first pass after it (which gives every waiting strand
// its callable back through resume()), and the bytes per waiting strand. Two shapes: a parallel
// block of bare actions, and one of groups that hold a variable and pass a value to their action. The actions save
// a number each (9 bytes in the saved form); the figure without it is printed too.
#include <cstdio>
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

void measure(const char* shape, const std::string& ir) {
    Interpreter interp = waiting(ir);
    std::string data;
    const double save = best_seconds(5, [&] { data = *interp.save(); });
    const double restore = best_seconds(5, [&] {
        auto r = Interpreter::restore(data);
        if (!r) std::abort();
    });
    const double first_pass = best_seconds(3, [&] {
        auto r = Interpreter::restore(data);
        (void)r->register_callable("wait", std::make_unique<Countdowns>());
        if (!r->step()) std::abort();
    });
    const double per_strand = static_cast<double>(data.size()) / kStrands;
    std::printf("%s_save_ms %.3f\n", shape, save * 1e3);
    std::printf("%s_restore_ms %.3f\n", shape, restore * 1e3);
    std::printf("%s_restore_and_first_pass_ms %.3f\n", shape, first_pass * 1e3);
    std::printf("%s_bytes_per_waiting_strand %.2f\n", shape, per_strand);
    std::printf("%s_bytes_per_waiting_strand_without_host_saves %.2f\n", shape, per_strand - 9);
}

}  // namespace

int main() {
    std::printf("waiting_strands %d\n", kStrands);
    measure("bare_actions", program("#w", "call \"wait\" 0\n"));
    measure("groups", program("walk", "push 7\npush 7\ncall \"wait\" 1\n"));
}
