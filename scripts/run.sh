#!/usr/bin/env bash
# Installs what is missing, builds, and starts the updater.
# Without Bluetooth hardware: ORVI_SIMULATOR=1 bash scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh default
app=build/default/src/ui/orvi-kaleo-updater
if [ ! -x "$app" ]; then
  echo "Built and tested the protocol core; the updater's window is not there yet."
  exit 0
fi
exec "$app"
