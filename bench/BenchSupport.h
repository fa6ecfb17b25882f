// What the benchmark programs share: a console reporter that keeps each run's time per iteration (the
// median of a benchmark's repetitions) and prints, after the table, each measured benchmark's ratio to its reference from the same run, and the
// program's main.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace muvelo::bench {

inline double secondsSince(std::chrono::steady_clock::time_point begun) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
}

// Pairs of (measured, reference) benchmark names.
using Ratios = std::vector<std::pair<std::string, std::string>>;

// Prints each measured figure over its reference, for the pairs whose two figures are known; `label`
// names the figure when it is not the time per iteration.
inline void printRatios(const std::map<std::string, double>& figures, const Ratios& ratios,
                        const std::string& label = "") {
    for (const auto& [measured, reference] : ratios) {
        auto m = figures.find(measured), r = figures.find(reference);
        if (m != figures.end() && r != figures.end() && r->second > 0)
            std::cout << measured << " / " << reference << label << ": " << m->second / r->second << "\n";
    }
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // `after` prints anything else at the end, given the nanoseconds per iteration of every run by name.
    using Nanoseconds = std::map<std::string, double>;
    using Ratios = bench::Ratios;
    explicit RatioReporter(Ratios ratios,
                           std::function<void(const Nanoseconds&)> after = {})
        : ratios_(std::move(ratios)), after_(std::move(after)) {}

    // A benchmark run several times (repetitions) counts with the median of its runs.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                repeated_[run.benchmark_name()].push_back(run.GetAdjustedRealTime() * toNanoseconds(run.time_unit));
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (auto& [name, times] : repeated_) {
            std::sort(times.begin(), times.end());
            const std::size_t middle = times.size() / 2;
            nanoseconds_[name] = times.size() % 2 ? times[middle] : (times[middle - 1] + times[middle]) / 2;
        }
        printRatios(nanoseconds_, ratios_);
        if (after_) after_(nanoseconds_);
    }

private:
    static double toNanoseconds(benchmark::TimeUnit unit) {
        switch (unit) {
        case benchmark::kSecond: return 1e9;
        case benchmark::kMillisecond: return 1e6;
        case benchmark::kMicrosecond: return 1e3;
        default: return 1;
        }
    }
    Ratios ratios_;
    std::function<void(const Nanoseconds&)> after_;
    Nanoseconds nanoseconds_;
    std::map<std::string, std::vector<double>> repeated_;
};

// Runs the registered benchmarks with `reporter` (the default console output when null).
inline int runBenchmarks(int argc, char** argv, benchmark::BenchmarkReporter* reporter = nullptr) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (reporter)
        benchmark::RunSpecifiedBenchmarks(reporter);
    else
        benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace muvelo::bench
