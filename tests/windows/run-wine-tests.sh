#!/usr/bin/env bash
# Runs the Windows build's tests under Wine:
#   - objdump: the driver exports ZqvMain only and imports nothing but the two
#     host libraries and system libraries; no library imports a runtime DLL;
#   - the release package holds the driver, the sample file and the note;
#   - the test host zqv_wintest.exe in a fresh Wine prefix, against omc-sim on
#     a pseudo-terminal that the prefix maps as COM12, and in modem mode.
# Prints PASS/FAIL lines and, last, "N passed, N failed"; exits 1 on failure.
#
# usage: run-wine-tests.sh BUILD-WIN32-DIR OMC-SIM-PROGRAM
set -uo pipefail

build=$(cd "${1:?build-win32 folder}" && pwd)
omc_sim=$(cd "$(dirname "${2:?omc-sim program}")" && pwd)/$(basename "$2")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
bin="$build/bin"
objdump=i686-w64-mingw32-objdump
port=COM12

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
for dll in QELPRO.dll ZQVWNMM.dll zqv_wintest.exe; do
  extra=""
  [ "$dll" = zqv_wintest.exe ] && extra="QELPRO.DLL ZQVWNMM.DLL"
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
  for f in ZQVWNOMC.dll zqvOMC01.int INSTALL.txt; do
    grep -q "/$f\$" <<<"$listing" || { echo "  missing $f"; return 1; }
  done
}
check "release package holds ZQVWNOMC.dll, zqvOMC01.int and INSTALL.txt" package_ok

# ---- Wine ------------------------------------------------------------------------
export HOME="${HOME:-$build}"  # Wine wants a home even when the prefix is given
export WINEPREFIX="$build/wine-prefix"
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer dialogs
unset DISPLAY WAYLAND_DISPLAY
work="$build/wine-work"
sim_pid=""

cleanup() {
  # The Wine server first: it holds the pseudo-terminal open.
  WINEPREFIX="$WINEPREFIX" wineserver -k >/dev/null 2>&1 || true
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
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
(cd "$work" && timeout 900 wine "$bin/zqv_wintest.exe" "$port") >"$work/wintest.out" 2>"$work/wintest.err"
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

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
