#!/usr/bin/env bash
# Runs the Windows build's tests under Wine:
#   - objdump: the driver exports ZqvMain only and imports nothing but the two
#     host libraries and system libraries; no library imports a runtime DLL;
#   - the release package holds the driver, the sample file and the note;
#   - in a fresh Wine prefix: the unit tests (zqv_unit_tests.exe, the suite
#     that `make test` runs on Linux, on the fake platform); the serial-port
#     suite (zqv_port_tests.exe) on a pseudo-terminal that zqv-pty-peer maps
#     as COM13; and the test host zqv_wintest.exe, against omc-sim on a
#     pseudo-terminal that the prefix maps as COM12, and in modem mode;
#   - zqvomc.exe and omc-sim.exe (wine-tools-tests.sh): against that station
#     and the Linux zqvomc beside OMC-SIM-PROGRAM.
# Prints PASS/FAIL lines, the test programs' failures and skips, and, last,
# "N passed, N failed" (a skipped test counts as neither); exits 1 on failure.
#
# usage: run-wine-tests.sh BUILD-WIN32-DIR OMC-SIM-PROGRAM PTY-PEER-PROGRAM
set -uo pipefail

build=$(cd "${1:?build-win32 folder}" && pwd)
omc_sim=$(cd "$(dirname "${2:?omc-sim program}")" && pwd)/$(basename "$2")
pty_peer=$(cd "$(dirname "${3:?zqv-pty-peer program}")" && pwd)/$(basename "$3")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
bin="$build/bin"
objdump=i686-w64-mingw32-objdump
port=COM12

source "$source_dir/tests/windows/checks.sh"

# ---- the binaries --------------------------------------------------------------
exports_of() { "$objdump" -p "$1" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/^[ \t]*\[ *[0-9]+\]/ {print $NF}'; }
imports_of() { "$objdump" -p "$1" | awk '/DLL Name:/ {print $3}'; }

only_zqvmain_exported() {
  local exports
  exports=$(exports_of "$bin/ZQVWNOMC.dll")
  [ "$exports" = "ZqvMain" ] || { echo "  exports: $exports"; return 1; }
}
imports_allowed() {  # imports_allowed DLL ALLOWED...
  local dll=$1 name bad=0
  shift
  for name in $(imports_of "$dll"); do
    case " $* " in
      *" ${name^^} "*) ;;
      *) echo "  $(basename "$dll") imports $name"; bad=1 ;;
    esac
  done
  return $bad
}
is_pe32() { "$objdump" -f "$1" | grep -q 'file format pei-i386'; }

system_dlls="KERNEL32.DLL MSVCRT.DLL USER32.DLL ADVAPI32.DLL WS2_32.DLL"
check "ZQVWNOMC.dll is a 32-bit Windows DLL" is_pe32 "$bin/ZQVWNOMC.dll"
check "ZQVWNOMC.dll exports ZqvMain and nothing else" only_zqvmain_exported
check "ZQVWNOMC.dll imports only QELPRO.dll, ZQVWNMM.dll and system DLLs" \
  imports_allowed "$bin/ZQVWNOMC.dll" QELPRO.DLL ZQVWNMM.DLL $system_dlls
check "ZQVWNOMC.dll imports the host services from QELPRO.dll and ZQVWNMM.dll" \
  bash -c "imports=\$('$objdump' -p '$bin/ZQVWNOMC.dll' | awk '/DLL Name:/ {print \$3}'); \
           grep -qx QELPRO.dll <<<\"\$imports\" && grep -qx ZQVWNMM.dll <<<\"\$imports\""
for dll in QELPRO.dll ZQVWNMM.dll zqv_wintest.exe zqv_unit_tests.exe zqv_port_tests.exe zqvomc.exe omc-sim.exe; do
  extra=""
  [ "${dll##*.}" = exe ] && [ "$dll" != omc-sim.exe ] && extra="QELPRO.DLL ZQVWNMM.DLL"
  check "$dll imports no C, C++ or thread runtime DLL" imports_allowed "$bin/$dll" $extra $system_dlls
done

# ---- the release package ---------------------------------------------------------
package_ok() {
  rm -rf "$build/package"
  (cd "$build" && cpack -G ZIP >/dev/null) || return 1
  local zip listing
  zip=$(ls "$build"/package/zqvomc-*-win32.zip 2>/dev/null | head -n1)
  [ -n "$zip" ] || return 1
  listing=$(cd "$build/package" && cmake -E tar tf "$zip")
  echo "$listing" | sed 's/^/  /'
  for f in ZQVWNOMC.dll zqvOMC01.int INSTALL.txt tools/zqvomc.exe tools/omc-sim.exe tools/ZQVWNOMC.dll \
    tools/QELPRO.dll tools/ZQVWNMM.dll licences/CLI11.txt; do
    grep -q "/$f\$" <<<"$listing" || { echo "  missing $f"; return 1; }
  done
}
check "release package holds the driver, the tools with the simulated host, the sample file and the notes" package_ok

# ---- Wine ------------------------------------------------------------------------
export HOME="${HOME:-$build}"  # Wine wants a home even when the prefix is given
export WINEPREFIX="$build/wine-prefix"
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer dialogs
unset DISPLAY WAYLAND_DISPLAY
work="$build/wine-work"
sim_pid=""
peer_pid=""

cleanup() {
  # The Wine server first: it holds the pseudo-terminals open.
  WINEPREFIX="$WINEPREFIX" wineserver -k >/dev/null 2>&1 || true
  for pid in "$sim_pid" "$peer_pid"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT

rm -rf "$WINEPREFIX" "$work"
mkdir -p "$work"
start=$(date +%s)
if ! timeout 300 wineboot -i >"$build/wineboot.log" 2>&1; then
  echo "FAIL a fresh Wine prefix (see $build/wineboot.log)"
  echo "$passed passed, $((failed + 1)) failed"
  exit 1
fi
timeout 60 wineserver -w >/dev/null 2>&1 || true
echo "wine prefix ready in $(($(date +%s) - start)) s"

# A GoogleTest program under Wine: its failures and skips shown, its counts
# added to the total. run_gtest NAME PROGRAM [ARGS...]
run_gtest() {
  local name=$1 program=$2 out rc summary_passed summary_failed
  shift 2
  out="$work/$name.out"
  wine_run "$work" "$out" "$work/$name.err" 600 "$bin/$program" --gtest_color=no "$@"
  rc=$?
  tr -d '\r' <"$out" >"$out.txt"
  # Failures with their messages, skips with their reasons, and the summary.
  awk '/^\[ RUN      \]/ {block = ""; next}
       /^\[       OK \]/ {block = ""; next}
       /^\[  FAILED  \] .*\(/ || /^\[  SKIPPED \] .*\(/ {printf "%s%s\n", block, $0; block = ""; next}
       /^\[==========\]|^\[  PASSED  \]/ {print; next}
       {block = block "  " $0 "\n"}' "$out.txt"
  summary_passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$out.txt" | tail -n1)
  summary_failed=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\?, listed below.*/\1/p' "$out.txt" | tail -n1)
  if [ -z "$summary_passed" ]; then
    echo "FAIL $program ended without its summary (exit $rc)"
    sed 's/^/  /' "$work/$name.err" | tail -n 20
    failed=$((failed + 1))
    return
  fi
  passed=$((passed + summary_passed))
  failed=$((failed + ${summary_failed:-0}))
  if [ "$rc" -ne 0 ] && [ -z "$summary_failed" ]; then
    echo "FAIL $program exited $rc"
    failed=$((failed + 1))
  fi
}

# The unit tests on the fake platform, as `make test` runs them on Linux.
start=$(date +%s)
run_gtest unit zqv_unit_tests.exe
echo "unit tests under Wine in $(($(date +%s) - start)) s"

# The serial-port suite on a pseudo-terminal that zqv-pty-peer makes afresh
# for each test and maps into the prefix as COM13.
peer_link="$WINEPREFIX/dosdevices/com13"
"$pty_peer" "$peer_link" >"$work/pty-peer.out" 2>"$work/pty-peer.err" &
peer_pid=$!
for _ in $(seq 50); do
  [ -s "$work/pty-peer.out" ] && break
  sleep 0.1
done
peer_port=$(head -n1 "$work/pty-peer.out" 2>/dev/null)
if [ -z "$peer_port" ]; then
  echo "FAIL zqv-pty-peer did not start: $(cat "$work/pty-peer.err")"
  failed=$((failed + 1))
else
  start=$(date +%s)
  ZQV_PTY_PEER="127.0.0.1:$peer_port" ZQV_PTY_PEER_PORT=COM13 run_gtest port zqv_port_tests.exe
  echo "serial-port suite under Wine in $(($(date +%s) - start)) s"
fi

# The station on a pseudo-terminal, mapped into the prefix as COM12.
link="$WINEPREFIX/dosdevices/${port,,}"
rm -f "$link"  # Wine may map the name to a serial device; omc-sim replaces only its own links
"$omc_sim" "$source_dir/tests/windows/station.txt" --link "$link" >"$work/omc-sim.out" 2>"$work/omc-sim.err" &
sim_pid=$!
for _ in $(seq 50); do
  [ -s "$work/omc-sim.out" ] && [ -L "$link" ] && break
  sleep 0.1
done
if [ ! -L "$link" ]; then
  echo "FAIL omc-sim did not start: $(cat "$work/omc-sim.err")"
  echo "$passed passed, $((failed + 1)) failed"
  exit 1
fi
echo "station simulator on $(head -n1 "$work/omc-sim.out") as $port ($(readlink "$link"))"

cp "$build/package-files/zqvOMC01.int" "$work/zqvOMC04.int"  # as shipped, with CR LF line ends
cp "$source_dir/tests/windows/station.txt" "$work/station.txt"
wine_run "$work" "$work/wintest.out" "$work/wintest.err" 900 "$bin/zqv_wintest.exe" "$port"
rc=$?
# Every line but the host's own summary, which is added into the total below.
tr -d '\r' <"$work/wintest.out" | grep -v -E '^[0-9]+ passed, [0-9]+ failed$'
summary=$(tr -d '\r' <"$work/wintest.out" | grep -E '^[0-9]+ passed, [0-9]+ failed$' | tail -n1)
if [ -z "$summary" ]; then
  echo "FAIL zqv_wintest.exe ended without its summary (exit $rc)"
  sed 's/^/  /' "$work/wintest.err" | tail -n 20
  failed=$((failed + 1))
else
  passed=$((passed + $(awk '{print $1}' <<<"$summary")))
  failed=$((failed + $(awk '{print $3}' <<<"$summary")))
  if [ "$rc" -ne 0 ] && [ "$(awk '{print $3}' <<<"$summary")" = 0 ]; then
    echo "FAIL zqv_wintest.exe exited $rc"
    failed=$((failed + 1))
  fi
fi

# zqvomc.exe and omc-sim.exe, against the same station and the Linux tools.
"$source_dir/tests/windows/wine-tools-tests.sh" "$build" "$(dirname "$omc_sim")" "$port" \
  "$(head -n1 "$work/omc-sim.out")" "$work" >"$work/tools.out" 2>&1
grep -v -E '^[0-9]+ passed, [0-9]+ failed$' "$work/tools.out"
summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$work/tools.out" | tail -n1)
if [ -z "$summary" ]; then
  echo "FAIL wine-tools-tests.sh ended without its summary"
  failed=$((failed + 1))
else
  passed=$((passed + $(awk '{print $1}' <<<"$summary")))
  failed=$((failed + $(awk '{print $3}' <<<"$summary")))
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
