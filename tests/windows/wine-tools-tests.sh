#!/usr/bin/env bash
# zqvomc.exe and omc-sim.exe under Wine, in the prefix run-wine-tests.sh set
# up (WINEPREFIX and the rest exported by it):
#   - zqvomc.exe against the Linux omc-sim already serving on COM-PORT: every
#     gate kind read and written, the alarm scan, a history export equal byte
#     for byte to the Linux zqvomc's of the same station, --since-last with
#     the state under %APPDATA% and in a folder with a space in its name;
#   - exit codes: a missing port, a station that does not answer, --sim;
#   - zqvomc.exe demo;
#   - omc-sim.exe on a COM port joined to a pseudo-terminal (a null-modem
#     pair) serving the Linux zqvomc: login, reads, history.
# Prints PASS/FAIL lines and, last, "N passed, N failed".
#
# usage: wine-tools-tests.sh BUILD-WIN32-DIR LINUX-BIN-DIR COM-PORT STATION-DEVICE WORK-DIR
set -uo pipefail

bin=$(cd "${1:?build-win32 folder}" && pwd)/bin
linux_bin=$(cd "${2:?Linux bin folder}" && pwd)
port=${3:?COM port of the running station}
station_device=${4:?pseudo-terminal of the station}
work=${5:?work folder}
here=$(cd "$(dirname "$0")" && pwd)
export TZ=UTC  # both tools turn the station's local times into UTC alike

source "$here/checks.sh"

# One Wine server for every run below: one that ends between two runs (it
# lingers only a few seconds without clients) can drop the next client.
# run-wine-tests.sh stops it at its end.
wineserver -p

# The helpers this script starts in the background end with it.
helpers=()
stop_helpers() {
  local pid
  for pid in "${helpers[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  helpers=()
}
trap stop_helpers EXIT

dir="$work/tools"
rm -rf "$dir"
mkdir -p "$dir"
# The initialisation file as a Windows user writes it, CR LF line ends.
printf '012PASSWORD=OMC26\r\nCOMM_TIMEOUT=2\r\nIFG=50\r\n' >"$dir/zqvOMC01.int"
cp "$dir/zqvOMC01.int" "$dir/host.int"

# win NAME ARGS...: zqvomc.exe in $dir; output in $dir/NAME.out and .err
# (CR LF made LF), the exit code in $dir/NAME.rc.
win() {
  local name=$1 rc
  shift
  wine_run "$dir" "$dir/$name.raw" "$dir/$name.err.raw" 120 "$bin/zqvomc.exe" "$@"
  rc=$?
  echo $rc >"$dir/$name.rc"
  tr -d '\r' <"$dir/$name.raw" >"$dir/$name.out"
  tr -d '\r' <"$dir/$name.err.raw" >"$dir/$name.err"
}
linux() {  # linux NAME ARGS...: the Linux zqvomc, likewise
  local name=$1
  shift
  (cd "$dir" && timeout 120 "$linux_bin/zqvomc" "$@") >"$dir/$name.out" 2>"$dir/$name.err"
  echo $? >"$dir/$name.rc"
}
exited() {  # exited NAME CODE: and show the output when not
  local rc
  rc=$(cat "$dir/$1.rc")
  [ "$rc" = "$2" ] && return 0
  echo "  exit $rc, not $2"
  sed 's/^/  | /' "$dir/$1.out" "$dir/$1.err" | tail -n 25
  return 1
}
row_is() {  # row_is NAME GATE REGEX: the table row of GATE matches
  grep -Eq "^ *$2 +$3" "$dir/$1.out" || { echo "  row $2 is: $(grep -E "^ *$2 " "$dir/$1.out")"; return 1; }
}
rows_ok() {  # rows_ok NAME GATE...: every gate's row says ok
  local name=$1 gate bad=0
  shift
  for gate in "$@"; do
    grep -Eq "^ *$gate .* ok +[0-9]+ ms" "$dir/$name.out" || { echo "  $gate: $(grep -E "^ *$gate " "$dir/$name.out")"; bad=1; }
  done
  return $bad
}
same_files() { cmp "$1" "$2" || { diff "$1" "$2" | head -n 6 | sed 's/^/  /'; return 1; }; }
lines_at_least() { [ "$(wc -l <"$1")" -ge "$2" ] || { echo "  $(wc -l <"$1") lines in $1"; return 1; }; }

# ---- zqvomc.exe against the Linux station on the mapped COM port ----------------
readable=(V012A1 T012 D012 C012A3L C012A3H S012S2 P012V5 P012V105 I012P '!A012')
win read --port "$port" read "${readable[@]}"
reads_every_kind() {
  exited read 0 && rows_ok read "${readable[@]}" && \
     row_is read V012A1 'actual value +12\.5 ' && row_is read P012V105 'actual status +[0-9.]+ '
}
check "zqvomc.exe reads every readable kind on $port" reads_every_kind

win write --port "$port" write --read-back C012A3H=20 S012S2=0.25 P012V5=9 P012V105=2.5 I012Q=45 T012=now D012=today \
  '!A012' '!H012B4'
writes_every_kind() {
  exited write 0 && row_is write C012A3H '.* ok .* 20$' && row_is write '!A012' '.* ok ' && row_is write '!H012B4' '.* ok ' && \
     row_is write S012S2 '.* ok .* 0\.25$' && row_is write P012V5 '.* ok .* 9$' && \
     row_is write P012V105 '.* ok .* 2\.5$' && row_is write I012Q '.* ok .* 45$' && \
     row_is write T012 '.* ok .* [0-9]{2}:[0-9]{2}:[0-9]{2}$' && row_is write D012 '.* ok .* [0-9]{2}/[0-9]{2}/[0-9]{2}$'
}
check "zqvomc.exe writes every writable kind and reads it back" writes_every_kind

win scan --port "$port" scan --station 12
scans_alarms() {
  exited scan 0 && grep -q 'alarm scan !A012: ok' "$dir/scan.out" && \
     row_is scan A012A2 'alarm channel +(NS|AS|AR|NR)(/(NS|AS|AR|NR))* +[0-9]+$' && \
     row_is scan A012D1 'alarm channel +(NS|AS|AR|NR)(/(NS|AS|AR|NR))* +[0-9]+$'
}
check "zqvomc.exe runs the alarm scan and fills the alarm gates" scans_alarms

# History: buffers 2 (values and aggregates, H gates) and 3 (events, E and X
# gates) do not grow, so both tools fetch the same records.
win history --port "$port" history 2 --station 12 -o 'levels win.csv'
linux history-linux --port "${station_device#/dev/}" --init host.int history 2 --station 12 -o levels-linux.csv
win events --port "$port" history 3 --station 12 -o 'events win.csv'
linux events-linux --port "${station_device#/dev/}" --init host.int history 3 --station 12 -o events-linux.csv
history_as_on_linux() {
  exited history 0 && exited history-linux 0 && exited events 0 && exited events-linux 0 &&
    lines_at_least "$dir/levels-linux.csv" 400 && same_files "$dir/levels win.csv" "$dir/levels-linux.csv" &&
    grep -q '^H012A2SUM,' "$dir/levels-linux.csv" && lines_at_least "$dir/events-linux.csv" 100 &&
    same_files "$dir/events win.csv" "$dir/events-linux.csv" && grep -q '^[EX]012D' "$dir/events-linux.csv"
}
check "zqvomc.exe history exports equal the Linux zqvomc's byte for byte" history_as_on_linux

# Stations that keep UTC+01:00 all year: both tools stamp their records an
# hour earlier in UTC than the same station's records read as UTC.
win tz --port "$port" --station-tz UTC+01:00 history 2 --station 12 -o tz-win.csv
linux tz-linux --port "${station_device#/dev/}" --init host.int --station-tz UTC+01:00 history 2 --station 12 -o tz-linux.csv
first_time() { sed -n 2p "$1" | cut -d, -f2; }
station_zone_as_on_linux() {
  exited tz 0 && exited tz-linux 0 && same_files "$dir/tz-win.csv" "$dir/tz-linux.csv" &&
    [ "$(($(date -u -d "$(first_time "$dir/levels-linux.csv")" +%s) - $(date -u -d "$(first_time "$dir/tz-linux.csv")" +%s)))" = 3600 ]
}
check "zqvomc.exe --station-tz UTC+01:00 stamps history as the Linux zqvomc does" station_zone_as_on_linux

mkdir -p "$dir/state folder"
win since1 --port "$port" history 2 --station 12 --since-last --state 'state folder\h.state' -o since1.csv
win since2 --port "$port" history 2 --station 12 --since-last --state 'state folder\h.state' -o since2.csv
since_last_in_a_folder_with_a_space() {
  exited since1 0 && exited since2 0 && \
     same_files "$dir/since1.csv" "$dir/levels-linux.csv" && [ "$(cat "$dir/since2.csv")" = gate,time,value ] && \
     grep -q '^012 2 ' "$dir/state folder/h.state"
}
check "zqvomc.exe history --since-last keeps its state in a folder with a space" since_last_in_a_folder_with_a_space

win appdata --port "$port" history 2 --station 12 --since-last -o appdata.csv
since_last_under_appdata() {
  exited appdata 0 && \
     find "$WINEPREFIX/drive_c/users" -path '*/zqvomc/zqvomc-history.state' | grep -q .
}
check "zqvomc.exe history --since-last keeps its state under %APPDATA%\\zqvomc" since_last_under_appdata

win stateisdir --port "$port" history 2 --station 12 --since-last --state 'state folder' -o kept.csv
win stateisdev --port "$port" history 2 --station 12 --since-last --state NUL -o kept.csv
state_must_be_a_file() {
  exited stateisdir 64 && grep -q 'is a folder' "$dir/stateisdir.err" && \
     exited stateisdev 64 && grep -q 'is a device' "$dir/stateisdev.err"
}
check "zqvomc.exe refuses a folder or a device as the state file" state_must_be_a_file

win ports ports
# Wine knows the ports it found at start (COM1 here), not those mapped later.
ports_lists_the_com_ports() {
  exited ports 0 && grep -Eq '^ *COM[0-9]+ +COM[0-9]+ +device |^no serial ports found' "$dir/ports.out"
}
check "zqvomc.exe ports lists the COM ports or says there are none" ports_lists_the_com_ports

printf '012PASSWORD=TOOLONGPASSWORD\r\nCOMM_TIMEOUT=2\r\n' >"$dir/bad.int"
win lint lint bad.int zqvOMC01.int
win lintdev lint NUL
lint_names_file_and_line() {
  exited lint 1 && grep -Eq '^bad\.int:1: ' "$dir/lint.out" && grep -q '^zqvOMC01.int: no problem found' "$dir/lint.out" && \
     exited lintdev 1 && grep -q 'is a device, not a file to read' "$dir/lintdev.out" "$dir/lintdev.err"
}
check "zqvomc.exe lint names file and line of a problem; a device is reported, not read" lint_names_file_and_line

# ---- exit codes ------------------------------------------------------------------
rm -f "$WINEPREFIX/dosdevices/com77"
win missing --port COM77 read V012A1
missing_port_exits_2() {
  exited missing 2 && grep -q 'COM77 does not exist' "$dir/missing.err"
}
check "zqvomc.exe on a missing port exits 2 and says so" missing_port_exits_2

python3 "$here/pty_pair.py" "$WINEPREFIX/dosdevices/com14" >"$dir/silent.line" 2>&1 &
helpers+=($!)
for _ in $(seq 50); do [ -s "$dir/silent.line" ] && break; sleep 0.1; done
win silent --port COM14 --timeout 0.1 read V012A1
stop_helpers
silent_station_exits_2() {
  exited silent 2 && row_is silent V012A1 '.* unreachable '
}
check "zqvomc.exe on a station that does not answer exits 2" silent_station_exits_2

win nosim --sim read V012A1
win notrace --trace --port "$port" read V012A1
no_pseudo_terminal_refused() {
  exited nosim 64 && [ "$(wc -l <"$dir/nosim.err")" = 1 ] && grep -q -- '--modem' "$dir/nosim.err" &&
    exited notrace 64 && [ "$(wc -l <"$dir/notrace.err")" = 1 ] && grep -q -- '-vvv' "$dir/notrace.err"
}
check "zqvomc.exe refuses --sim and --trace in one line that says what to use instead" no_pseudo_terminal_refused

# Modem mode: stations in-process behind the simulated modem manager.
win connect --modem --attach 20 connect 12 20
win disconnect --modem disconnect
modem_connects_and_disconnects() {
  exited connect 0 && row_is connect '!012CON' '.* handle [0-9]+ +ok ' && row_is connect '!020CON' '.* handle [0-9]+ +ok ' &&
    exited disconnect 0 && row_is disconnect '!012DIS' '.* disconnected +ok '
}
check "zqvomc.exe --modem connects and disconnects stations" modem_connects_and_disconnects

# Ctrl-C (Wine turns SIGINT into the console's Ctrl-C event) ends a poll
# after its request, with the summary and exit 0.
poll_and_ctrl_c() {
  local poll_pid
  (cd "$dir" && exec wine "$bin/zqvomc.exe" --modem poll --interval 0.5 V012A1) >"$dir/poll.raw" 2>"$dir/poll.err.raw" &
  poll_pid=$!
  for _ in $(seq 300); do grep -q '^poll 2 ' "$dir/poll.raw" 2>/dev/null && break; sleep 0.1; done
  kill -INT "$poll_pid" 2>/dev/null
  for _ in $(seq 300); do kill -0 "$poll_pid" 2>/dev/null || break; sleep 0.1; done
  kill "$poll_pid" 2>/dev/null
  wait "$poll_pid"
  echo $? >"$dir/poll.rc"
}
for try in 1 2 3; do  # repeated only when Wine dropped it (see wine_run)
  poll_and_ctrl_c
  grep -q '^wine client error' "$dir/poll.err.raw" || break
  echo "  (Wine dropped poll run $try; again)" >&2
  wineserver -p 2>/dev/null
done
tr -d '\r' <"$dir/poll.raw" >"$dir/poll.out"
tr -d '\r' <"$dir/poll.err.raw" >"$dir/poll.err"
ctrl_c_ends_a_poll() {
  exited poll 0 && grep -q '^poll 2 ' "$dir/poll.out" && grep -q '^summary: ' "$dir/poll.err"
}
check "Ctrl-C ends a zqvomc.exe poll with its summary and exit 0" ctrl_c_ends_a_poll

# ---- the demo ----------------------------------------------------------------------
mkdir -p "$dir/demo"
wine_run "$dir/demo" "$dir/demo.raw" "$dir/demo.err.raw" 120 "$bin/zqvomc.exe" demo
echo $? >"$dir/demo.rc"
tr -d '\r' <"$dir/demo.raw" >"$dir/demo.out"
tr -d '\r' <"$dir/demo.err.raw" >"$dir/demo.err"
demo_exits_0() {
  exited demo 0 && grep -q 'demo: everything went as expected' "$dir/demo.out"
}
check "zqvomc.exe demo exits 0" demo_exits_0

# ---- omc-sim.exe on a COM port, the Linux zqvomc on the other end ------------------
wine_run "$dir" "$dir/omc-sim-nopty.out" "$dir/omc-sim-nopty.err.raw" 60 "$bin/omc-sim.exe"
echo $? >"$dir/omc-sim-nopty.rc"
tr -d '\r' <"$dir/omc-sim-nopty.err.raw" >"$dir/omc-sim-nopty.err"
omc_sim_exe_wants_a_port() {
  [ "$(cat "$dir/omc-sim-nopty.rc")" = 2 ] && grep -q -- 'no pseudo-terminals.*--port COM2' "$dir/omc-sim-nopty.err"
}
check "omc-sim.exe without a port asks for one" omc_sim_exe_wants_a_port

python3 "$here/pty_pair.py" "$WINEPREFIX/dosdevices/com15" "$dir/host-line" >"$dir/pair.lines" 2>&1 &
helpers+=($!)
for _ in $(seq 50); do [ "$(wc -l <"$dir/pair.lines")" -ge 2 ] && break; sleep 0.1; done
host_port=$(sed -n 2p "$dir/pair.lines")
# Its first answer to a value read with a damaged CRC: the faults work on
# Windows too.
(cd "$dir" && exec wine "$bin/omc-sim.exe" "$here/station.txt" --port COM15 --fault 'crc@*ACVA') >"$dir/omc-sim-exe.out" 2>"$dir/omc-sim-exe.err" &
helpers+=($!)
for _ in $(seq 100); do grep -q COM15 "$dir/omc-sim-exe.out" 2>/dev/null && break; sleep 0.1; done
check "omc-sim.exe serves on COM15" grep -q COM15 "$dir/omc-sim-exe.out"

linux sim-read --port "${host_port#/dev/}" --init host.int read V012A1 T012 C012A3H P012V105 '!A012'
linux_reads_omc_sim_exe() {
  exited sim-read 0 && rows_ok sim-read V012A1 T012 C012A3H P012V105 && \
     row_is sim-read V012A1 'actual value +12\.5 ' && grep -q '1 retry, 1 CRC error' "$dir/sim-read.err"
}
check "omc-sim.exe answers the Linux zqvomc's reads, the first with a CRC fault" linux_reads_omc_sim_exe
linux sim-login --port "${host_port#/dev/}" --init host.int write --read-back C012A3H=30
linux_logs_in_to_omc_sim_exe() {
  exited sim-login 0 && row_is sim-login C012A3H '.* ok .* 30$'
}
check "omc-sim.exe logs the Linux zqvomc in with write access" linux_logs_in_to_omc_sim_exe
linux sim-history --port "${host_port#/dev/}" --init host.int history 2 --station 12 -o sim-history.csv
linux_history_from_omc_sim_exe() {
  exited sim-history 0 && lines_at_least "$dir/sim-history.csv" 400
}
check "omc-sim.exe gives the Linux zqvomc its history" linux_history_from_omc_sim_exe

stop_helpers

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
