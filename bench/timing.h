// Timing shared by the benchmarks: the best of several runs, the least disturbed by the machine.
#pragma once

#include <algorithm>
#include <chrono>

template <class F>
double best_seconds(int reps, F f) {
    double best = 1e300;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}
