#!/usr/bin/env bash
# Start-up time, resident memory and idle cost of the window, under Xvfb, with simulated devices.
#
#   bash bench/startup.sh [STARTS]        (STARTS: start-ups to time, default 5)
#
# 1. bench_startup (the product's window, started as main.cpp starts it) STARTS times: time from
#    process start to the first paint of the window being flushed, and resident memory then.
# 2. One session of bench_startup: 10 s idle, a 64 KiB update to a simulated device driven
#    through the window's own handlers, resident memory after it, 10 s idle again. Idle cost is
#    CPU time (getrusage) and context switches of every thread (each is a wake-up).
# 3. The product's executable itself, as a cross-check: time until its window is viewable
#    (polled with xwininfo, so about 10 ms coarse), resident memory then, CPU time and wake-ups
#    over 10 s of idling (from /proc), peak resident memory (/usr/bin/time -v).
# BENCH_IDLE_S overrides the 10 s. Prints figures only.
set -euo pipefail
cd "$(dirname "$0")/.."

starts="${1:-5}"
idle_s="${BENCH_IDLE_S:-10}"
build=build/default
title="ORVI Kaleo Updater v1.2 (simulated)" # the window's title with simulated devices

if [ -z "${BENCH_UNDER_XVFB:-}" ]; then
  bash scripts/setup.sh test # xvfb-run, xwininfo, /usr/bin/time
  cmake --preset default >/dev/null
  cmake --build --preset default --target bench_startup orvi-kaleo-updater >/dev/null
  exec env BENCH_UNDER_XVFB=1 xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi

export ORVI_SIMULATOR=1 QT_QPA_PLATFORM=xcb
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The window's settings, day logs and record go to a home of the benchmark's own, not the user's.
mkdir -p "$tmp/home"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/data" XDG_CONFIG_HOME="$tmp/home/config" \
  XDG_CACHE_HOME="$tmp/home/cache" XDG_STATE_HOME="$tmp/home/state"
head -c 65536 /dev/urandom >"$tmp/fw.enc"

field() { sed -n "s/^== $1 //p" "$2"; } # a "== key value" line of the probe
median() { sort -n | awk '{v[NR]=$1} END {m=(NR%2)?v[(NR+1)/2]:(v[NR/2]+v[NR/2+1])/2; printf "%.1f (min %.1f, max %.1f, n=%d)", m, v[1], v[NR], NR}'; }

echo "machine: $(nproc) cores, $(uname -r), Xvfb 1280x1024x24, QT_QPA_PLATFORM=xcb, ORVI_SIMULATOR=1"

# 1. Start-ups.
: >"$tmp/painted"; : >"$tmp/rss"; : >"$tmp/main"; : >"$tmp/app"; : >"$tmp/built"; : >"$tmp/shown"
for i in $(seq "$starts"); do
  BENCH_T0_NS=$(date +%s%N) "$build/bench/bench_startup" >/dev/null 2>"$tmp/start$i"
  field to_painted_ms "$tmp/start$i" >>"$tmp/painted"
  field to_main_ms "$tmp/start$i" >>"$tmp/main"
  field to_application_ms "$tmp/start$i" >>"$tmp/app"
  field to_window_built_ms "$tmp/start$i" >>"$tmp/built"
  field to_show_returned_ms "$tmp/start$i" >>"$tmp/shown"
  field rss_painted_kb "$tmp/start$i" | cut -d' ' -f1 >>"$tmp/rss"
  echo "start $i: painted after $(field to_painted_ms "$tmp/start$i") ms (main() after $(field to_main_ms "$tmp/start$i") ms), RSS $(field rss_painted_kb "$tmp/start$i")"
done
echo "process start to main():          $(median <"$tmp/main") ms"
echo "  ... QApplication constructed:    $(median <"$tmp/app") ms"
echo "  ... window constructed:          $(median <"$tmp/built") ms"
echo "  ... show() returned:             $(median <"$tmp/shown") ms"
echo "process start to window painted:  $(median <"$tmp/painted") ms"
echo "resident memory when painted:     $(median <"$tmp/rss") kB"

# 2. A session: idle, a 64 KiB update, idle.
BENCH_T0_NS=$(date +%s%N) "$build/bench/bench_startup" --idle "$idle_s" --update "$tmp/fw.enc" \
  >"$tmp/session.log" 2>"$tmp/session"
echo "session (bench_startup): painted after $(field to_painted_ms "$tmp/session") ms, RSS $(field rss_painted_kb "$tmp/session"), $(field threads "$tmp/session") threads"
echo "  idle ${idle_s} s after start:    $(field idle_after_start "$tmp/session")"
echo "  64 KiB update to the device:     $(field update "$tmp/session")"
echo "  resident memory after update:    $(field rss_after_update_kb "$tmp/session"), peak $(field peak_rss_kb "$tmp/session") kB"
echo "  idle ${idle_s} s after update:   $(field idle_after_update "$tmp/session")"

# 3. The product's executable.
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{n += $1} END {print n}'; } # time on CPU, every thread
switches() { cat /proc/"$1"/task/*/status | awk '/ctxt_switches/ {n += $2} END {print n}'; }
t0=$(date +%s%N)
/usr/bin/time -v -o "$tmp/time" "$build/src/main/orvi-kaleo-updater" >"$tmp/app.log" 2>&1 &
timer_pid=$!
app=""
until [ -n "$app" ]; do sleep 0.002; app=$(pgrep -P "$timer_pid" || true); done
shown_by=$((SECONDS + 30))
until xwininfo -name "$title" 2>/dev/null | grep -q IsViewable; do
  if [ $SECONDS -ge $shown_by ] || ! kill -0 "$app" 2>/dev/null; then
    echo "startup.sh: no window titled \"$title\" was shown within 30 s" >&2
    kill -TERM "$app" 2>/dev/null || true
    exit 1
  fi
  sleep 0.01
done
t1=$(date +%s%N)
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$app/status")
sleep 1 # the first paint and its flush
c0=$(cpu_ns "$app"); s0=$(switches "$app")
sleep "$idle_s"
c1=$(cpu_ns "$app"); s1=$(switches "$app")
threads=$(ls "/proc/$app/task" | wc -l)
kill -TERM "$app"
wait "$timer_pid" || true
echo "orvi-kaleo-updater: window viewable after $(( (t1 - t0) / 1000000 )) ms, RSS then ${rss} kB, ${threads} threads"
echo "  idle ${idle_s} s: cpu_ms=$(awk -v d=$(( c1 - c0 )) 'BEGIN {printf "%.3f", d / 1e6}') context_switches=$(( s1 - s0 ))"
echo "  peak RSS (/usr/bin/time -v):     $(awk -F': ' '/Maximum resident/ {print $2}' "$tmp/time") kB"
