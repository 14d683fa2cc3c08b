#!/usr/bin/env bash
# Installs from Debian's archive what one set of tasks needs:
#   bash scripts/setup.sh run    building and running both programs, and making their package
#                                (scripts/run.sh, scripts/build.sh, scripts/package.sh)
#   bash scripts/setup.sh test   that, and what the tests, the sanitizer builds, the fuzzers, the
#                                package's checks, the screenshots and the benchmarks add
#                                (scripts/test.sh, .ci/run, fuzz/run.sh, scripts/check-package.sh,
#                                scripts/screenshots.sh, bench/startup.sh); the default
# The real-stack lane's own packages (QEMU, BlueZ, a kernel) are installed by the lane itself
# (tests/realstack/host_setup.sh) when it runs. The run set holds no server: Debian's postgresql
# starts its server on installing where a service manager runs, and the shared record's server is
# a factory's own (README, "Every update on record"), so postgresql is in the test set, whose tests
# start servers of their own from its programs.
# Idempotent: does nothing (and asks no mirror) when every package is present. Prints how many
# packages apt-get is about to install, what they depend on included, before it installs them.
set -euo pipefail

set_name="${1:-test}"

# Building and running: the compiler and build tools, Qt and QCoro with their development files,
# the record's SQLite driver and the shared record's PostgreSQL client driver (a client library,
# no server), a font for the window on a system that has none; dpkg-dev (with build-essential)
# and file for the package's build (dpkg-buildflags, dpkg-shlibdeps; CPack's DEB generator uses
# file).
RUN_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-l10n-tools qt6-connectivity-dev qcoro-qt6-dev libgl-dev libsodium-dev
  libqt6sql6-sqlite libqt6sql6-psql libpq-dev libqt6bluetooth6
  fonts-dejavu-core
  dpkg-dev file
)

# What the tests and checks add:
#  - the shared record's tests start a PostgreSQL server of their own (initdb, pg_ctl);
#  - the end-to-end tests: dbus-daemon and the fake BlueZ in Python (python3-dbus, python3-gi);
#  - the fuzzers: clang with libFuzzer and its sanitizers (the gcc builds' sanitizers come with gcc);
#  - the package's checks: lintian, desktop-file-validate, appstreamcli, and the installed window
#    under Xvfb (xvfb-run, xauth, xwininfo from x11-utils);
#  - the signed jobs' tests sign with the real minisign;
#  - the screenshots (scripts/screenshots.sh): xdotool drives the window, ImageMagick's import
#    takes the pictures;
#  - bench/startup.sh: /usr/bin/time.
TEST_PACKAGES=(
  postgresql
  dbus python3-dbus python3-gi
  clang libclang-rt-14-dev
  lintian desktop-file-utils appstream xvfb xauth x11-utils
  xdotool imagemagick
  time
  minisign
)

case "$set_name" in
  run) packages=("${RUN_PACKAGES[@]}") ;;
  test) packages=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *)
    echo "usage: $0 [run|test]   (run: to build and run both programs; test: also the tests and checks)" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# What apt-get would do, counted before it does it: each "Inst" line of a simulated run is one
# package installed (or upgraded to the version another needs).
count=$(apt-get install -s -q --no-install-recommends "${missing[@]}" | grep -c '^Inst ' || true)
echo "Installing ${count} packages for the '${set_name}' set: ${missing[*]}, and what they need"
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
