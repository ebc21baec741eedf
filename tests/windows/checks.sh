# Sourced by the Wine test scripts: a PASS or FAIL line per check, counted in
# $passed and $failed.
passed=0
failed=0
check() {  # check NAME COMMAND...
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "PASS $name"
  else
    failed=$((failed + 1))
    echo "FAIL $name"
  fi
}

# wine_run DIR OUT ERR SECONDS PROGRAM [ARGS...]: the Windows PROGRAM under
# Wine in DIR, its output in OUT and ERR, its exit code returned. A run that
# Wine itself dropped ("wine client error": the Wine server cut the process
# off, which Wine 8 does now and then as a process ends, losing its exit code)
# is not the program's doing: it is said and repeated, twice at most.
wine_run() {
  local dir=$1 out=$2 err=$3 seconds=$4 try rc
  shift 4
  for try in 1 2 3; do
    (cd "$dir" && timeout "$seconds" wine "$@") >"$out" 2>"$err"
    rc=$?
    grep -q '^wine client error' "$err" || break
    echo "  (Wine dropped run $try of $(basename "$1"); again)" >&2
    wineserver -p 2>/dev/null
  done
  return $rc
}
