// main() of the benchmark binaries: runs the cases, then prints and files
// the table rows (bench_table.h).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench_table.h"

namespace zqvbench {

namespace {

// Each list is a function-local static, so it exists on first use, including RegisterRows calls
// made while other files' namespace-scope constants are initialized, before main runs.
std::map<std::string, Result>& Results() {
    static std::map<std::string, Result> results;
    return results;
}
std::vector<Row>& Rows() {
    static std::vector<Row> rows;
    return rows;
}
std::vector<RowMaker>& Makers() {
    static std::vector<RowMaker> makers;
    return makers;
}
std::vector<std::string>& Failures() {
    static std::vector<std::string> failures;
    return failures;
}

// Prints like the console reporter and keeps every run's figures.
class Collector : public benchmark::ConsoleReporter {
public:
    // The library hands over each finished batch of runs. Failed runs go to Failures, which makes
    // main return 1. Every other kept run is filed in Results by name before the console reporter
    // prints the batch as usual.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) {
                Failures().push_back(run.benchmark_name() + ": " + run.error_message);
                continue;
            }
            // With repetitions the median stands for the case (and a "min"
            // statistic, where a case computes one, is kept as "<name>@min");
            // without, its one run.
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            const bool median = aggregate && run.aggregate_name == "median";
            const bool minimum = aggregate && run.aggregate_name == "min";
            // Other aggregates, such as mean and standard deviation, are neither filed nor used.
            if (aggregate && !median && !minimum) continue;
            // GetTimeUnitMultiplier is the number of the run's units per second, so this factor
            // turns a time in that unit into ns; for kMillisecond it is 1e9 / 1e3 = 1e6, and 2.5
            // ms becomes 2.5e6 ns.
            const double toNs = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            Result r;
            r.realNs = run.GetAdjustedRealTime() * toNs;
            r.cpuNs = run.GetAdjustedCPUTime() * toNs;
            r.iterations = run.iterations;
            r.label = run.report_label;
            for (const auto& [name, counter] : run.counters) r.counters[name] = counter.value;
            // The median is filed under the plain run name, without the aggregate suffix, so Find
            // takes the same name whether or not repetitions ran.
            const std::string name = median ? run.run_name.str()
                                     : minimum ? run.run_name.str() + "@min"
                                               : run.benchmark_name();
            // Assignment replaces any earlier entry of the same name, so the last run under a name
            // in the batch is the one kept.
            Results()[name] = r;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

void PrintRows(std::FILE* out, const std::vector<Row>& rows) {
    // Widths start at the header lengths ("figure" 6, "value" 5, "goal" 4, "ratio" 5) and grow to
    // the longest cell, so every column lines up.
    std::size_t w[4] = {6, 5, 4, 5};
    for (const Row& r : rows) {
        w[0] = std::max(w[0], r.figure.size());
        w[1] = std::max(w[1], r.value.size());
        w[2] = std::max(w[2], r.goal.size());
        w[3] = std::max(w[3], r.ratio.size());
    }
    auto line = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                    const char* met) {
        // %-*s left-aligns each cell and pads it to its column width; the met text is last and
        // gets no padding.
        std::fprintf(out, "%-*s  %-*s  %-*s  %-*s  %s\n", static_cast<int>(w[0]), a.c_str(), static_cast<int>(w[1]),
                     b.c_str(), static_cast<int>(w[2]), c.c_str(), static_cast<int>(w[3]), d.c_str(), met);
    };
    line("figure", "value", "goal", "ratio", "met");
    // A row without a goal leaves the met column blank; otherwise it shows yes or NO.
    for (const Row& r : rows) line(r.figure, r.value, r.goal, r.ratio, r.goal.empty() ? "" : (r.met ? "yes" : "NO"));
}

}  // namespace

// std::map keeps element addresses when later entries are inserted, so the returned pointer stays
// valid.
const Result* Find(const std::string& name) {
    const auto it = Results().find(name);
    return it == Results().end() ? nullptr : &it->second;
}

void AddRow(Row row) { Rows().push_back(std::move(row)); }

// Returns the new count so that a namespace-scope constant can be initialized by the call, which
// registers the maker before main.
int RegisterRows(RowMaker maker) {
    Makers().push_back(maker);
    return static_cast<int>(Makers().size());
}

// The text goes through a 512-byte buffer, so anything longer is cut to 511 characters by
// vsnprintf.
std::string Format(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// At 9600 baud kCharNs is about 1 041 667 ns, so 33 characters take about 34.4 ms and the goal of
// 0.01 allows about 344 us. Times below 10 000 ns are shown in ns, longer ones in us.
void AddLineShareRow(const std::string& figure, const Result& r, double chars) {
    const double line = chars * kCharNs;
    const double share = r.cpuNs / line;
    std::string value = r.cpuNs < 10'000 ? Format("%.0f ns", r.cpuNs) : Format("%.1f us", r.cpuNs / 1000);
    AddRow({figure, value + Format(" (%.0f chars)", chars), Format("<= %.0f%% of line time", kLineShareGoal * 100),
            Format("%.1e", share), share <= kLineShareGoal});
}

void Fail(const std::string& what) {
    std::fprintf(stderr, "benchmark check failed: %s\n", what.c_str());
    // The check is printed at once and also kept, so it is listed again at the end and the exit
    // status becomes 1.
    Failures().push_back(what);
}

}  // namespace zqvbench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Exits with 1 when an argument is left that the library did not recognize.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    zqvbench::Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    // Makers run only after every benchmark has reported, so Find sees all results; they run in
    // registration order.
    for (zqvbench::RowMaker maker : zqvbench::Makers()) maker();
    const auto& rows = zqvbench::Rows();
    if (!rows.empty()) {
        std::printf("\n");
        zqvbench::PrintRows(stdout, rows);
    }
    // The rows are appended as tab-separated lines only when the variable is set and non-empty; if
    // the file cannot be opened, nothing is written and no error is reported.
    if (const char* path = std::getenv("ZQV_BENCH_TABLE"); path != nullptr && *path != '\0') {
        if (std::FILE* f = std::fopen(path, "a")) {
            for (const auto& r : rows) {
                std::fprintf(f, "%s\t%s\t%s\t%s\t%s\n", r.figure.c_str(), r.value.c_str(), r.goal.c_str(),
                             r.ratio.c_str(), r.goal.empty() ? "" : (r.met ? "yes" : "NO"));
            }
            std::fclose(f);
        }
    }
    for (const auto& f : zqvbench::Failures()) std::fprintf(stderr, "FAILED: %s\n", f.c_str());
    // Exit status is 1 if any run failed or any Fail call was made, else 0.
    return zqvbench::Failures().empty() ? 0 : 1;
}
