#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test of the given presets
# (default: "default"; "asan" and "tsan" are the sanitizer builds).
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default)
for preset in "${presets[@]}"; do
  echo "=== $preset ==="
  bash scripts/build.sh "$preset"
  ctest --preset "$preset"
done
