#!/bin/sh
# zqvomc history in bounded memory: a simulated station (omc-sim in a process
# of its own) whose buffer 1 holds RECORDS records of eight channels (eight
# values each), fetched into a CSV file; zqvomc's peak resident memory and the
# times of the run, and a check that the CSV holds every value in time order.
# Usage: bench/history_memory.sh [BUILD_BIN] (ZQV_BENCH_HISTORY_MEMORY_RECORDS,
# default 1000000). Prints one line: records, values, peak RSS, wall, user and
# system seconds.
set -eu
bin=${1:-build/bin}
records=${ZQV_BENCH_HISTORY_MEMORY_RECORDS:-1000000}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT INT TERM
{
  echo 'name "MEMORY BENCH"'
  echo 'address 12'
  for n in 1 2 3 4 5 6 7 8; do
    echo "channel A$n    12.5   0      NS    0.0    100.0  2    0.0  100.0"
  done
  echo 'buffer 1 RP 0'
  echo '  columns A1:1 A2:1 A3:1 A4:1 A5:1 A6:1 A7:1 A8:1'
  echo "  capacity $records"
  echo '  log-interval 60'
  echo "  generate $records"
  echo 'buffer 2 RQ 0'
  echo '  columns A1:1'
  echo 'buffer 3 RR'
  echo '  columns D1:1 D2:1'
  echo 'buffer 4 RS'
  echo '  columns D1:1 D2:1'
} > "$dir/station.txt"
# The station in a process of its own (omc-sim on a pseudo-terminal), so
# that the figure is the tool's: the station model holds the whole buffer.
"$bin/omc-sim" "$dir/station.txt" --link "$dir/line" > /dev/null &
sim=$!
trap 'kill "$sim" 2>/dev/null; rm -rf "$dir"' EXIT INT TERM
while [ ! -e "$dir/line" ]; do sleep 0.1; done
printf '012PASSWORD=OMC26\nCOMM_TIMEOUT=2\nIFG=50\n' > "$dir/zqv.int"
/usr/bin/time -f '%M %e %U %S' -o "$dir/time" \
  "$bin/zqvomc" -q --port "$dir/line" --init "$dir/zqv.int" history 1 --station 12 -o "$dir/out.csv"
read -r rss wall user sys < "$dir/time"
values=$(($(wc -l < "$dir/out.csv") - 1))
# Time order: the second column never goes back.
sorted=yes
cut -d, -f2 "$dir/out.csv" | tail -n +2 | sort -c 2>/dev/null || sorted=no
echo "history $records records: $values values, zqvomc's peak RSS $((rss / 1024)) MB, ${wall} s (user ${user} s, system ${sys} s), time order: $sorted"
