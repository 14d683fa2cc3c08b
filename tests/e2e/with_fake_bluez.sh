#!/usr/bin/env bash
# Runs a command against the fake BlueZ: starts a private D-Bus bus and fake_bluez.py on it, points
# Qt Bluetooth there (DBUS_SYSTEM_BUS_ADDRESS, DBUS_SESSION_BUS_ADDRESS,
# BLUETOOTH_FORCE_DBUS_LE_VERSION), runs the command, and stops both when it ends.
#   bash tests/e2e/with_fake_bluez.sh build/default/src/main/orvi-kaleo-updater
# Without a command it starts a shell with the variables set. Extra options for the fake service go
# in FAKE_BLUEZ_OPTS (for example "--gatt-cache no").
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
command -v dbus-daemon >/dev/null || { echo "dbus-daemon not found: bash scripts/setup.sh" >&2; exit 1; }
[ -x /usr/bin/python3 ] || { echo "/usr/bin/python3 not found: bash scripts/setup.sh" >&2; exit 1; }

dir="$(mktemp -d "${TMPDIR:-/tmp}/orvi-fake-bluez-XXXXXX")"
bus_pid=""
fake_pid=""
cleanup() {
  [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null || true
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

mkfifo "$dir/address" "$dir/ready"
dbus-daemon --config-file="$here/bus.conf" --nofork --nopidfile --address="unix:path=$dir/bus" \
  --print-address=1 >"$dir/address" 2>"$dir/dbus-daemon.log" &
bus_pid=$!
read -r -t 20 address <"$dir/address" || { echo "dbus-daemon did not start:" >&2; cat "$dir/dbus-daemon.log" >&2; exit 1; }

# shellcheck disable=SC2086 # FAKE_BLUEZ_OPTS holds separate options
/usr/bin/python3 "$here/fake_bluez.py" --bus "$address" ${FAKE_BLUEZ_OPTS:-} >"$dir/ready" 2>"$dir/fake_bluez.log" &
fake_pid=$!
read -r -t 20 ready <"$dir/ready" && [ "$ready" = READY ] ||
  { echo "fake_bluez.py did not start:" >&2; cat "$dir/fake_bluez.log" >&2; exit 1; }

export DBUS_SYSTEM_BUS_ADDRESS="$address"
export DBUS_SESSION_BUS_ADDRESS="$address"
export BLUETOOTH_FORCE_DBUS_LE_VERSION=5.66
echo "Fake BlueZ on $address (its log: $dir/fake_bluez.log)" >&2
if [ $# -eq 0 ]; then
  "${SHELL:-bash}" || true
else
  "$@" || status=$?
  exit "${status:-0}"
fi
