#!/usr/bin/env bash
# Makes the README's screenshots again from the current build: builds if needed, starts the window
# with simulated devices (ORVI_SIMULATOR=1) under Xvfb with a home of its own, drives it as a user
# does (xdotool: Scan, select, Update) and takes the pictures with ImageMagick's import:
#   docs/screenshot.png        one device updated: the outcome's dialog over the log
#   docs/screenshot-batch.png  three devices updated as one batch, each row with its progress
# Needs the test set of scripts/setup.sh (xvfb-run, xdotool, import). Look at the pictures after.
#   bash scripts/screenshots.sh
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${SCREENSHOTS_UNDER_XVFB:-}" ]; then
  bash scripts/setup.sh test
  cmake --preset default >/dev/null
  cmake --build --preset default --target orvi-kaleo-updater >/dev/null
  exec env SCREENSHOTS_UNDER_XVFB=1 xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi

title="ORVI Kaleo Updater v1.2 (simulated)"
tmp=$(mktemp -d)
app=""
cleanup() {
  [ -z "$app" ] || kill -TERM "$app" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
# The window's settings, day logs and record stay in this home, not the user's.
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/data" XDG_CONFIG_HOME="$tmp/home/config" \
  XDG_CACHE_HOME="$tmp/home/cache" XDG_STATE_HOME="$tmp/home/state"
mkdir -p "$HOME/Firmware"
image="$HOME/Firmware/kaleo-1.5.0.enc"
head -c 100000 /dev/urandom >"$image" # about 4 s on the simulated link: the batch is caught part-way

export ORVI_SIMULATOR=1 QT_QPA_PLATFORM=xcb
# Started in its home, where the image's field shows a path a user would have.
program=$PWD/build/default/src/main/orvi-kaleo-updater
(cd "$HOME" && exec "$program") >"$tmp/window.log" 2>&1 &
app=$!

fail() { echo "screenshots.sh: $*" >&2; cat "$tmp/window.log" >&2; exit 1; }
window=""
for _ in $(seq 300); do
  window=$(xdotool search --onlyvisible --name "^${title//(/\\(}$" 2>/dev/null | head -n1 || true)
  window=${window%%[^0-9]*}
  [ -z "$window" ] || break
  kill -0 "$app" 2>/dev/null || fail "the window ended"
  sleep 0.1
done
[ -n "$window" ] || fail "no window titled \"$title\" within 30 s"
sleep 1 # its first paint

# Points inside the window (its size, 980×640, is the window's own): the Scan button, the scan
# list's three rows, the image field, Update.
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; sleep 0.3; }
shot() { import -window root -crop 980x640+0+0 +repage "$1"; echo "$1"; }
scan_button=(611 52)
row1=(140 87); row3=(140 123)
image_field=(500 301)
update_button=(747 367)

# The image: typed into its field, relative to the window's folder.
click "${image_field[@]}"
xdotool type --window "$window" --delay 5 "Firmware/kaleo-1.5.0.enc"

# One device: scan, pick the third, update, and the outcome's dialog over the log.
click "${scan_button[@]}"
sleep 7 # the scan's 5 s
click "${row3[@]}"
click "${update_button[@]}"
sleep 9 # the update, its reboot request and the reboot grace
shot docs/screenshot.png
xdotool key --window "$(xdotool search --onlyvisible --name . | tail -n1)" Return 2>/dev/null || xdotool key Return
sleep 1

# A batch: all three selected (a click on the first, Shift+click on the third), Update, and the
# rows' progress part-way.
click "${row1[@]}"
xdotool keydown shift; click "${row3[@]}"; xdotool keyup shift
click "${update_button[@]}"
sleep 2.5
shot docs/screenshot-batch.png
