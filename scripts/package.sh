#!/usr/bin/env bash
# Installs what is missing, builds the release preset (the programs alone) with Debian's build
# flags, and makes the Debian package with CPack: build/release/orvi-kaleo-updater_<version>_<arch>.deb,
# the only .deb under build/ afterwards. Prints its path.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh run

# Debian's optimisation and hardening flags (all of the hardening, bind-now included), as a package
# build gets them; CMake reads no CPPFLAGS, so they join CXXFLAGS. Passed on every run, so that a
# build directory left from other flags is brought in line.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"
cmake --preset release -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build --preset release

find build -name '*.deb' -delete
cpack --preset release
rm -rf build/release/_CPack_Packages # CPack's staging tree, which holds a second copy of the package

debs=(build/release/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "expected one package under build/release, found: ${debs[*]}" >&2
  exit 1
fi
echo "${debs[0]}"
