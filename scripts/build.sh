#!/usr/bin/env bash
# Installs what building needs (scripts/setup.sh run), then configures and builds one preset (default: "default").
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh run
preset="${1:-default}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
