#!/usr/bin/env bash
# Runs the libFuzzer targets of build-fuzz/ (preset "fuzz") for a bounded
# time each: run.sh SECONDS [TARGET...] (default: every target), each with
# the dictionary of its protocol tokens (fuzz/dict/).
#
# Each target starts from its seed and regression inputs in fuzz/corpus/<t>/
# and keeps what it finds in build-fuzz/corpus/<t>/. An input that crashes or
# breaks a check lands in build-fuzz/findings/; make it a regression case by
# copying it into fuzz/corpus/<t>/ with the fix. Prints executions per target
# and fails when any target found something.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
seconds=${1:-30}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(address init_file response alarm_lines history_frames request tool_parsers http_query)
fi

mkdir -p "$build/findings"
failed=()
printf '%-16s %12s %10s %8s\n' target executions exec/s new
for target in "${targets[@]}"; do
  program=$build/bin/zqv_fuzz_$target
  work=$build/corpus/$target
  log=$build/fuzz-$target.log
  mkdir -p "$work"
  if [[ ! -x $program ]]; then
    echo "fuzz: $program is missing (cmake --preset fuzz && cmake --build --preset fuzz)" >&2
    exit 2
  fi
  dict=()
  case $target in
    address) dict=(-dict="$root/fuzz/dict/address.dict") ;;
    init_file) dict=(-dict="$root/fuzz/dict/init_file.dict") ;;
    response | alarm_lines | history_frames) dict=(-dict="$root/fuzz/dict/answers.dict") ;;
    request) dict=(-dict="$root/fuzz/dict/commands.dict") ;;
    tool_parsers) dict=(-dict="$root/fuzz/dict/tool_parsers.dict") ;;
    http_query) dict=(-dict="$root/fuzz/dict/http_query.dict") ;;
  esac
  "$program" "$work" "$root/fuzz/corpus/$target" "${dict[@]}" -max_total_time="$seconds" -max_len=4096 -timeout=20 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/findings/$target-" >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  added=$(sed -n 's/^stat::new_units_added: *//p' "$log")
  printf '%-16s %12s %10s %8s\n' "$target" "${runs:-?}" "${speed:-?}" "${added:-?}"
  if ((rc != 0)); then
    failed+=("$target")
    echo "fuzz: $target stopped with $rc; the end of $log:" >&2
    tail -n 40 "$log" >&2
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]} (inputs in $build/findings/)" >&2
  exit 1
fi
