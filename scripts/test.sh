#!/usr/bin/env bash
# Installs what the tests need (scripts/setup.sh test), builds, and runs every test of the given
# presets (default: "default"; "asan" and "tsan" are the sanitizer builds).
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default)
bash scripts/setup.sh test
for preset in "${presets[@]}"; do
  echo "=== $preset ==="
  bash scripts/build.sh "$preset"
  ctest --preset "$preset"
done
