#!/usr/bin/env bash
# The real-stack lane: both programs against Debian's bluetoothd and the Linux kernel's Bluetooth
# stack, with four virtual controllers (btvirt) in a QEMU guest (TCG; no KVM needed) and two ORVI
# devices that bluetoothd serves on two of them (tests/realstack). Installs what it needs from
# Debian's archive and builds what is missing; one boot runs every case. Prints the cases' results
# and "N passed, M failed" last (and how many ended at a known fault of the product, XFAIL); fails
# when a case failed or the guest never came up.
#   bash scripts/realstack.sh                 # every case
#   REALSTACK_CASES="cli_scan window_updates" bash scripts/realstack.sh
#   REALSTACK_BLUETOOTHD_DEBUG=1 ...           # bluetoothd's debug log, under gdb (build/realstack/run)
#   REALSTACK_WRITE_PROBES=1 ...               # the small-MTU case also times writes of MTU - 3 bytes
set -euo pipefail
cd "$(dirname "$0")/.."
checkout="$(pwd)"
state="$checkout/build/realstack"
build="$checkout/build/default"

bash scripts/setup.sh run # the build below; the lane's own packages come with host_setup.sh
bash tests/realstack/host_setup.sh "$state"

if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}"
fi
[ -f "$build/build.ninja" ] || cmake --preset default
cmake --build --preset default -j2 --target orvi-kaleo-update realstack_window l2cap_min_mtu

# One boot; its console and everything the guest writes are kept in $run.
boot() {
  rm -rf "$run"
  mkdir -p "$run"
  printf 'CHECKOUT=%s\nBUILD=%s\nCASES="%s"\nBLUETOOTHD_DEBUG="%s"\nWRITE_PROBES="%s"\n' "$checkout" "$build" \
    "${REALSTACK_CASES:-}" "${REALSTACK_BLUETOOTHD_DEBUG:-}" "${REALSTACK_WRITE_PROBES:-}" > "$run/params"
  timeout --kill-after=10 1200 qemu-system-x86_64 \
    -machine q35,accel=tcg -cpu max -smp 2 -m 1024 -nographic -no-reboot -net none \
    -kernel "$state/kernel/vmlinuz" -initrd "$state/initramfs.img" \
    -append "console=ttyS0 quiet loglevel=4 panic=-1 lane_init=$checkout/tests/realstack/guest_init.sh lane_checkout=$checkout" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=passthrough,readonly=on,multidevs=remap,id=hostroot \
    -virtfs local,path="$checkout",mount_tag=checkout,security_model=passthrough,readonly=on,multidevs=remap,id=checkout \
    -virtfs local,path="$run",mount_tag=run,security_model=passthrough,multidevs=remap,id=run \
    </dev/null >"$run/console.log" 2>&1 || echo "qemu ended with status $?" >>"$run/console.log"
}

started=$(date +%s)
run="$state/run"
boot
if ! grep -q LANE-CASES-START "$run/console.log"; then
  echo "The guest did not come up; its console:"
  tail -n 40 "$run/console.log"
  rm -rf "$state/run-failed-boot"
  mv "$run" "$state/run-failed-boot"
  echo "Booting once more."
  boot
fi
echo "Guest console: $run/console.log ($(( $(date +%s) - started )) s)"

results="$run/results.txt"
if ! grep -q LANE-CASES-START "$run/console.log" || [ ! -s "$results" ]; then
  tail -n 40 "$run/console.log"
  echo "0 passed, 1 failed (the guest never started the cases)"
  exit 1
fi
grep -v '^PLAN' "$results"
planned=$(sed -n 's/^PLAN //p' "$results")
passed=$(grep -c '^PASS ' "$results" || true)
failed=$(grep -c '^FAIL ' "$results" || true)
known=$(grep -c '^XFAIL ' "$results" || true)
missing=$(( planned - passed - failed - known ))
if [ "$missing" -gt 0 ]; then
  echo "$missing case(s) never reported: the guest stopped early (see the console)"
  failed=$(( failed + missing ))
fi
grep -q LANE-CASES-END "$run/console.log" || sed -n '/LANE-CASES-START/,$p' "$run/console.log" | tail -n 60
# What a failed case's programs printed, shortened: a CI log is all there is of the guest.
for transcript in "$run"/failed/*.txt; do
  [ -f "$transcript" ] || continue
  echo "--- $(basename "$transcript" .txt): what its program printed"
  if [ "$(wc -l < "$transcript")" -le 140 ]; then
    cat "$transcript"
  else
    grep -E -A 12 '^(FAIL!|XPASS)' "$transcript" | head -n 80 || true
    echo "--- … its end:"
    tail -n 60 "$transcript"
  fi
done
if [ "$known" -gt 0 ]; then
  echo "$passed passed, $failed failed, $known ended at a known fault of the product (XFAIL)"
else
  echo "$passed passed, $failed failed"
fi
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
