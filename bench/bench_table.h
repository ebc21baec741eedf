// The benchmarks' results table: figure, value, goal, ratio.
//
// Every benchmark binary runs its Google Benchmark cases with a reporter
// that prints them as usual and keeps each run's time and counters by name.
// Afterwards the registered row makers turn those results into table rows
// (a figure, its value, the goal and the ratio the goal is stated on). The
// rows are printed, and appended to the file that ZQV_BENCH_TABLE names, so
// that `make bench` can print one table for all binaries.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace zqvbench {

// The line the driver works against: 9600 baud, 10 bits per character.
constexpr double kBaud = 9600.0;
constexpr double kCharNs = 10.0 / kBaud * 1e9;  // one character on the line, in ns
// The goal for the driver's own work on a frame: at most this share of the
// time the frame's characters take on the line.
constexpr double kLineShareGoal = 0.01;

// Figures of the driver's own work use CPU time (the thread's own time: on a
// shared machine wall time also holds other processes' turns); the end-to-end
// figures on the line use wall time.
struct Result {
    double realNs = 0;  // wall time per iteration (or the manual time)
    double cpuNs = 0;   // CPU time per iteration
    int64_t iterations = 0;
    std::map<std::string, double> counters;
    std::string label;
};

// The result of a finished benchmark by its full name ("BM_CalcCRC/3000"), or
// null; "<name>@min" is the fastest repetition, for cases that compute it.
const Result* Find(const std::string& name);

struct Row {
    std::string figure;
    std::string value;
    std::string goal;   // empty: none
    std::string ratio;  // the number the goal is stated on
    bool met = true;
};
void AddRow(Row row);

// Row makers run after the benchmarks, in registration order; each looks up
// the results it needs and adds nothing when they are missing (filtered out).
using RowMaker = void (*)();
int RegisterRows(RowMaker maker);

// printf into a std::string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A row for a piece of the driver's own work on `chars` characters: its CPU
// time against kLineShareGoal of their line time.
void AddLineShareRow(const std::string& figure, const Result& r, double chars);

// Reports a failed check of a benchmark's own (wrong result, failed request):
// the binary then exits non-zero.
void Fail(const std::string& what);

}  // namespace zqvbench
