#!/bin/sh
# Second stage in the guest, PID 1 on the host's root (read-only over 9p): the system bus, four
# virtual LE controllers (btvirt) on one simulated radio and a fifth that can be taken away alone,
# Debian's bluetoothd, the ORVI peripheral with a device on hci1 and one on hci2; then every case of
# the lane, once, with the programs on hci0 (and hci3, the station's second adapter; hci4 for the
# adapter that goes away); then power off. The run's folder is /tmp/lane (the host's
# $run, read-write); its "params" file names the checkout and the build tree.
#
# Markers on the console for the host: LANE-BOOT-FAILED (the stack never came up; the host may boot
# once more), LANE-CASES-START, LANE-CASES-END.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/tmp/home LANG=C.UTF-8 PYTHONDONTWRITEBYTECODE=1
RUN=/tmp/lane
. $RUN/params
here=$CHECKOUT/tests/realstack
up() { cut -d' ' -f1 /proc/uptime; }
say() { echo "[guest $(up)s] $*"; }
finish() {
  sync
  /bin/busybox poweroff -f
}
boot_failed() {
  say "LANE-BOOT-FAILED: $*"
  for f in btvirt relay bluetoothd peripheral; do
    [ -s /tmp/$f.log ] && { echo "--- $f.log"; tail -n 30 /tmp/$f.log; }
  done
  finish
}

mkdir -p /dev/pts /dev/shm $HOME /tmp/xdg
chmod 0700 /tmp/xdg
export XDG_RUNTIME_DIR=/tmp/xdg
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
hostname realstack
# Every module is loaded already; an automatic load would run modprobe over 9p, slowly enough under
# TCG for the first virtual controller to miss its reset time-out.
echo > /proc/sys/kernel/modprobe
[ -e /dev/vhci ] || boot_failed "no /dev/vhci: hci_vhci is not loaded"
say "kernel $(uname -r), $(nproc) CPUs"

mkdir -p /run/dbus
dbus-daemon --config-file=$here/system_bus.conf --fork || boot_failed "dbus-daemon did not start"

btmon -w /tmp/hci.btsnoop >/dev/null 2>&1 &
btmon=$!
# What bluetoothd says on the bus, in order: the record the fake BlueZ is checked against.
dbus-monitor --system "sender=org.bluez" "destination=org.bluez" >/tmp/bus.log 2>&1 &
monitor=$!
# Every controller must finish its initialisation (be listed by the management interface); a
# controller that misses its reset time-out under load is given another chance. btvirt makes hci0 to
# hci3; hci4 is a controller of btvirt's server socket on the same radio, carried by vhci_relay.py,
# so that a case can take that one away on its own.
CONTROLLERS=5
controllers() { btmgmt info 2>/dev/null | grep -c '^hci[0-9]'; }
try=1
while :; do
  btvirt -s -l$((CONTROLLERS - 1)) >/tmp/btvirt.log 2>&1 &
  btvirt=$!
  i=0
  while [ $i -lt 150 ] && [ "$(controllers)" != $((CONTROLLERS - 1)) ]; do sleep 0.2; i=$((i + 1)); done
  if [ "$(controllers)" = $((CONTROLLERS - 1)) ]; then
    /usr/bin/python3 -u $here/vhci_relay.py >/tmp/relay.out 2>/tmp/relay.log &
    echo $! >/tmp/relay.pid
    i=0
    while [ $i -lt 150 ] && [ "$(controllers)" != $CONTROLLERS ]; do sleep 0.2; i=$((i + 1)); done
    [ "$(controllers)" = $CONTROLLERS ] && break
    kill "$(cat /tmp/relay.pid)"
  fi
  [ $try -ge 3 ] && boot_failed "the virtual controllers did not come up"
  say "btvirt try $try: not every controller ready, restarting it"
  kill $btvirt; sleep 1
  try=$((try + 1))
done
say "controllers up: $(ls /sys/class/bluetooth | tr '\n' ' ')"

if [ -n "$BLUETOOTHD_DEBUG" ]; then
  # Its debug log, under gdb: a backtrace if it crashes.
  gdb -q -batch -ex 'handle SIGPIPE nostop noprint' -ex run -ex bt -ex 'info registers rip' \
    --args /usr/libexec/bluetooth/bluetoothd -n -d -f $here/bluetoothd.conf >/tmp/bluetoothd.log 2>&1 &
else
  /usr/libexec/bluetooth/bluetoothd -n -f $here/bluetoothd.conf >/tmp/bluetoothd.log 2>&1 &
fi
i=0
while [ $i -lt 300 ]; do
  dbus-send --system --print-reply --dest=org.bluez /org/bluez/hci$((CONTROLLERS - 1)) \
    org.freedesktop.DBus.Properties.Get string:org.bluez.Adapter1 string:Address >/dev/null 2>&1 && break
  sleep 0.1; i=$((i + 1))
done
[ $i -lt 300 ] || boot_failed "bluetoothd did not publish every controller"
say "bluetoothd $(/usr/libexec/bluetooth/bluetoothd --version) up"

/usr/bin/python3 -u $here/orvi_peripheral.py hci1 hci2 >/tmp/peripheral.out 2>/tmp/peripheral.log &
i=0
while [ $i -lt 600 ] && ! grep -q READY /tmp/peripheral.out; do sleep 0.1; i=$((i + 1)); done
grep -q READY /tmp/peripheral.out || boot_failed "the peripheral did not start advertising"
say "peripheral advertising"

say "LANE-CASES-START"
LANE_WRITE_PROBES="$WRITE_PROBES" /usr/bin/python3 -u $here/cases.py --build "$BUILD" --out $RUN ${CASES:+--only "$CASES"}
say "LANE-CASES-END status $?"
for f in bluetoothd peripheral btvirt relay; do cp /tmp/$f.log $RUN/ 2>/dev/null; done
kill $btmon $monitor 2>/dev/null; sleep 0.5
cp /tmp/hci.btsnoop /tmp/bus.log $RUN/ 2>/dev/null
finish
