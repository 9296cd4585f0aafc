// Shared by the bench programs: runs the registered benchmarks, keeps each one's time per iteration
// for every repetition, and prints the program's ratio as its last line, "ratio=N".
#pragma once
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace q4bench {

class Collect : public benchmark::ConsoleReporter {
public:
    // Plain text when the output is not a terminal, so the last line is exactly ratio=N.
    Collect() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}
    std::map<std::string, std::vector<double>> times;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                times[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
        ConsoleReporter::ReportRuns(runs);
    }
    // Median of a benchmark's repetitions; 0 when it did not run.
    double median(const std::string& name) const {
        auto it = times.find(name);
        if (it == times.end() || it->second.empty()) return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    // Fastest of a benchmark's repetitions, against the noise of a shared machine; 0 when it did not run.
    double fastest(const std::string& name) const {
        auto it = times.find(name);
        if (it == times.end() || it->second.empty()) return 0;
        return *std::min_element(it->second.begin(), it->second.end());
    }
};

// Runs every registered benchmark into rep.
inline void run(int* argc, char** argv, Collect& rep) {
    benchmark::Initialize(argc, argv);
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
}

// Prints ratio=num/den; exit status 1 when either figure is missing.
inline int print_ratio(double num, double den) {
    if (num <= 0 || den <= 0) {
        std::printf("ratio=0\n");
        return 1;
    }
    std::printf("ratio=%.3f\n", num / den);
    return 0;
}

}  // namespace q4bench
