#!/usr/bin/env bash
# Installs what is missing, builds, and starts the updater.
# Without Bluetooth hardware: ORVI_SIMULATOR=1 bash scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh default
exec build/default/src/main/orvi-kaleo-updater
