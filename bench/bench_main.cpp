/*
 * Keeps a process-wide list of benchmarks, times repeated runs of a body, and runs each registered
 * benchmark whose name contains the command-line argument. Benchmarks add themselves to
 * registry(), and main walks that list in the order they were added. time_repeated reports min,
 * median and max in milliseconds.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bench.h"

namespace quorvane::bench {

std::vector<Benchmark>& registry() {
    // A function-local static is built on first use, so registrations from other translation units
    // can append to it whatever their initialization order.
    static std::vector<Benchmark> benchmarks;
    return benchmarks;
}

Timing time_repeated(int repetitions, const std::function<void()>& body) {
    std::vector<double> samples;
    for (int i = 0; i < repetitions; ++i) {
        const auto start = std::chrono::steady_clock::now();
        body();
        const auto end = std::chrono::steady_clock::now();
        samples.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(samples.begin(), samples.end());
    // Sorting gives the extremes at both ends. The median is the upper middle value: with 20
    // samples it is samples[10].
    return {samples.front(), samples[samples.size() / 2], samples.back()};
}

}  // namespace quorvane::bench

// Usage: quorvane_bench [name-substring]
int main(int argc, char** argv) {
    // With no argument the filter is empty, and strstr with an empty needle matches every name, so
    // every benchmark runs.
    const char* filter = argc > 1 ? argv[1] : "";
    for (const auto& benchmark : quorvane::bench::registry()) {
        if (std::strstr(benchmark.name.c_str(), filter) == nullptr) continue;
        std::printf("== %s\n", benchmark.name.c_str());
        // Flushing here puts the header before anything the benchmark prints, including output
        // from a child process it forks.
        std::fflush(stdout);
        benchmark.run();
    }
    return 0;
}
