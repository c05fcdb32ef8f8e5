// Times a counting loop written as IR: the dispatch loop's cost per iteration, nine
// instructions of load/push/lt/jump_unless/add/store/jump. Prints nanoseconds per iteration;
// bench/run.py sets it beside CPython's `while i < n: i += 1` measured in the same run. Then the
// same under step and memory limits.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "interpreter/context.h"
#include "interpreter/internals.h"
#include "vesk/interpreter.h"

int main(int argc, char** argv) {
    const long n = argc > 1 ? std::atol(argv[1]) : 10'000'000;
    const std::string ir = "push 0\n"
                           "load 0\n"
                           "push " + std::to_string(n) + "\n"
                           "lt\n"
                           "jump_unless 6\n"
                           "load 0\n"
                           "push 1\n"
                           "add\n"
                           "store 0\n"
                           "jump -8\n"
                           "yield\n";
    // The same loop again under limits that it never reaches: what counting costs.
    const vesk::Limits limited{.steps = 1'000'000'000'000, .memory = 64u << 20};
    for (const bool with_limits : {false, true}) {
        double best = 1e300;
        for (int rep = 0; rep < 5; ++rep) {
            auto interp = vesk::Interpreter::from_ir(ir);
            if (!interp) return std::fprintf(stderr, "%s\n", interp.error().to_string().c_str()), 1;
            if (with_limits && !interp->set_limits(limited)) return 1;
            const auto t0 = std::chrono::steady_clock::now();
            auto r = interp->step();
            const auto t1 = std::chrono::steady_clock::now();
            if (!r || internals(*interp).root_context().stack.front().number() != static_cast<double>(n)) {
                std::fprintf(stderr, "loop did not count to %ld\n", n);
                return 1;
            }
            best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n));
        }
        std::printf("%s %.3f\n", with_limits ? "vesk_loop_limited_ns_per_iter" : "vesk_loop_ns_per_iter", best);
    }
    return 0;
}
