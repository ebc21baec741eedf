#!/usr/bin/env bash
# Runs every benchmark of a Release build (make bench) and prints one table:
# figure, value, goal, ratio, met. The full Google Benchmark output of each
# binary goes to <build>/bench-results/.
#
#   bench/run.sh [build-dir]
#   ZQV_BENCH_HISTORY_RECORDS=1000 bench/run.sh   # a shorter history retrieval
set -euo pipefail

build=${1:-build-bench}
bin=$build/bin
out=$build/bench-results
mkdir -p "$out"
table=$out/table.tsv
: > "$table"
export ZQV_BENCH_TABLE=$PWD/$table
status=0

echo "bench: heap allocations during requests (zqv_allocation_tests)"
if "$bin/zqv_allocation_tests" > "$out/allocation.txt" 2>&1; then
  printf '%s\t%s\t%s\t%s\t%s\n' "heap allocations per warm request" \
    "0 (every read, write and line request; direct line and modem)" \
    "0; warm start: its drain buffer only" "0" "yes" >> "$table"
else
  printf '%s\t%s\t%s\t%s\t%s\n' "heap allocations per warm request" "see $out/allocation.txt" \
    "0; warm start: its drain buffer only" "-" "NO" >> "$table"
  status=1
fi

echo "bench: frames, scans, history decoding, scale (zqv_bench, about two minutes)"
"$bin/zqv_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/zqv_bench.json" --benchmark_out_format=json > "$out/zqv_bench.txt" 2>&1 || status=1

echo "bench: the POSIX port's system CPU per received character (zqv_bench_port, a few seconds)"
"$bin/zqv_bench_port" --benchmark_out="$out/zqv_bench_port.json" --benchmark_out_format=json \
  > "$out/zqv_bench_port.txt" 2>&1 || status=1

records=${ZQV_BENCH_HISTORY_RECORDS:-10000}
echo "bench: end to end on a pseudo-terminal at 9600 baud (zqv_bench_line, about $((records * 23 / 1000 + 20)) s)"
"$bin/zqv_bench_line" --benchmark_out="$out/zqv_bench_line.json" --benchmark_out_format=json \
  > "$out/zqv_bench_line.txt" 2>&1 || status=1

echo "bench: the gateway: store and broker per history record, 1..62 lines of 16 modem stations, memory (zqv_bench_gateway, about three minutes)"
"$bin/zqv_bench_gateway" > "$out/zqv_bench_gateway.txt" 2>&1 || status=1

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
echo
echo "zqvomc benchmarks: $(nproc) CPUs, ${cpu:-unknown CPU}, $(date -u '+%Y-%m-%d %H:%M UTC')"
awk -F'\t' '
  { for (i = 1; i <= 5; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
  END {
    split("figure value goal ratio met", head, " ")
    for (i = 1; i <= 5; i++) if (length(head[i]) > w[i]) w[i] = length(head[i])
    line = sprintf("%-" w[1] "s  %-" w[2] "s  %-" w[3] "s  %-" w[4] "s  %s", head[1], head[2], head[3], head[4], head[5])
    print line
    rule = ""; for (i = 0; i < length(line); i++) rule = rule "-"; print rule
    for (r = 1; r <= NR; r++)
      printf "%-" w[1] "s  %-" w[2] "s  %-" w[3] "s  %-" w[4] "s  %s\n", cell[r, 1], cell[r, 2], cell[r, 3], cell[r, 4], cell[r, 5]
  }' "$table"
if [ "$status" -ne 0 ]; then
  echo "bench: a benchmark failed its own checks; see $out/" >&2
fi
exit "$status"
