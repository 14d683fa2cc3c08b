#!/usr/bin/env bash
# Prepares the host for the real-stack lane: Debian's QEMU, BlueZ and its test tools (btvirt,
# btmgmt), a static busybox, and Debian's kernel unpacked (not installed) into STATE, with a small
# initramfs that mounts the host's root over 9p. Idempotent: nothing is fetched or rebuilt when
# everything is in place.
#   bash tests/realstack/host_setup.sh STATE
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
state="${1:?usage: host_setup.sh STATE}"
mkdir -p "$state"
state="$(cd "$state" && pwd)"

packages=(qemu-system-x86 bluez bluez-test-tools busybox-static dbus kmod cpio python3-dbus python3-gi)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The kernel: the package linux-image-amd64 points at, unpacked into $state/kernel.
if ! ls "$state"/kernel/boot/vmlinuz-* >/dev/null 2>&1; then
  package=$(apt-cache depends linux-image-amd64 | sed -n 's/.*Depends: \(linux-image-[0-9][^ ]*\)/\1/p' | head -n1)
  [ -n "$package" ] || { echo "cannot tell which kernel linux-image-amd64 depends on" >&2; exit 1; }
  rm -rf "$state/kernel-download" "$state/kernel.partial"
  mkdir -p "$state/kernel-download"
  (cd "$state/kernel-download" && apt-get download -q "$package")
  dpkg -x "$state"/kernel-download/"$package"_*.deb "$state/kernel.partial"
  mv "$state/kernel.partial" "$state/kernel"
  rm -rf "$state/kernel-download"
fi
version=$(ls "$state/kernel/lib/modules" | head -n1)
ln -sfn "boot/vmlinuz-$version" "$state/kernel/vmlinuz"

# The initramfs: busybox, the virtio and 9p modules (modules in Debian's kernel), and the Bluetooth
# and crypto modules the stack needs, loaded from memory (loading them over 9p under TCG is slow
# enough for the first virtual controller to miss its reset time-out).
stamp="$state/initramfs.stamp"
want="$version $(sha256sum "$here/initramfs_init.sh" | cut -c1-16)"
if [ ! -s "$state/initramfs.img" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  [ -s "$state/kernel/lib/modules/$version/modules.dep" ] || depmod -b "$state/kernel" "$version"
  tree="$state/initramfs.tree"
  rm -rf "$tree"
  mkdir -p "$tree"/{bin,proc,sys,dev,newroot,modules}
  cp /bin/busybox "$tree/bin/"
  modules=$(modprobe -d "$state/kernel" -S "$version" --show-depends -a \
      virtio_pci 9pnet_virtio 9p hci_vhci bluetooth ecdh_generic cmac ecb ccm ctr drbg jitterentropy_rng \
      af_alg algif_hash algif_skcipher aesni-intel sha512_generic \
    | awk '$1 == "insmod" {print $2}' | awk '!seen[$0]++')
  for m in $modules; do cp "$m" "$tree/modules/"; done
  echo "$modules" | sed 's|.*/||; s|\.ko$||' > "$tree/modules/order"
  install -m 0755 "$here/initramfs_init.sh" "$tree/init"
  (cd "$tree" && find . | cpio -o -H newc 2>/dev/null | gzip -1 > "$state/initramfs.img.partial")
  mv "$state/initramfs.img.partial" "$state/initramfs.img"
  rm -rf "$tree"
  echo "$want" > "$stamp"
fi
echo "real-stack host ready: kernel $version in $state"
