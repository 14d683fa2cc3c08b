#!/bin/busybox sh
# First stage in the guest (the initramfs's /init): loads the virtio, 9p, Bluetooth and crypto
# modules from memory, mounts the host's root read-only over 9p with tmpfs where the guest writes,
# mounts the checkout (tag "checkout") at its own path and the run's folder (shared read-write,
# tag "run") at /tmp/lane, and hands over to
# lane_init, the second stage, given on the kernel command line.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
say() { echo "[initramfs $(cut -d' ' -f1 /proc/uptime)s] $*"; }
for m in $(cat /modules/order); do
  insmod "/modules/$m.ko" 2>/dev/null || say "insmod $m failed"
done
i=0
while [ $i -lt 100 ] && ! grep -qs hostroot /sys/bus/virtio/drivers/9pnet_virtio/*/mount_tag; do
  sleep 0.1; i=$((i + 1))
done
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,ro,cache=loose hostroot /newroot ||
  { say "LANE-BOOT-FAILED: the host's root cannot be mounted"; poweroff -f; }
for d in tmp run var/tmp var/lib/bluetooth; do
  mount -t tmpfs tmpfs "/newroot/$d" || say "no tmpfs on /$d"
done
# The checkout may lie under a folder just covered with tmpfs (a clone in /tmp): it is shared on
# its own and mounted at its own path, so the build in it is seen wherever it is.
if [ -n "$lane_checkout" ]; then
  mkdir -p "/newroot$lane_checkout" 2>/dev/null
  mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,ro,cache=loose checkout "/newroot$lane_checkout" ||
    { say "LANE-BOOT-FAILED: the checkout cannot be mounted"; poweroff -f; }
fi
mkdir -p /newroot/tmp/lane
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 run /newroot/tmp/lane ||
  { say "LANE-BOOT-FAILED: the run folder cannot be mounted"; poweroff -f; }
mount --move /dev /newroot/dev
mount --move /proc /newroot/proc
mount --move /sys /newroot/sys
say "switching to $lane_init"
exec switch_root /newroot /bin/sh "$lane_init"
