#pragma once

// Benchmarks as plain functions that time repetitions and print what they measured.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quorvane::bench {

struct Benchmark {
    std::string name;
    std::function<void()> run;
};

std::vector<Benchmark>& registry();

struct Register {
    Register(std::string name, std::function<void()> run) {
        registry().push_back({std::move(name), std::move(run)});
    }
};

// min / median / max of `repetitions` timed calls, in milliseconds.
struct Timing {
    double min_ms, median_ms, max_ms;
};
Timing time_repeated(int repetitions, const std::function<void()>& body);

}  // namespace quorvane::bench

#define QUORVANE_BENCH_CONCAT2(a, b) a##b
#define QUORVANE_BENCH_CONCAT(a, b) QUORVANE_BENCH_CONCAT2(a, b)
#define QUORVANE_BENCH(name, function)                                                        \
    static ::quorvane::bench::Register QUORVANE_BENCH_CONCAT(bench_register_, __LINE__)(name, \
                                                                                        function)
