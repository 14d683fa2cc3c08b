#!/usr/bin/env bash
# Installs what building and running need (scripts/setup.sh run), builds, and starts the updater;
# with --cli, the command line instead, given the arguments that follow.
#   bash scripts/run.sh                          the window
#   ORVI_SIMULATOR=1 bash scripts/run.sh         the window with simulated devices (no Bluetooth hardware)
#   bash scripts/run.sh --cli scan --simulator   the command line, orvi-kaleo-update, with its arguments
set -euo pipefail
cd "$(dirname "$0")/.."
program=build/default/src/main/orvi-kaleo-updater
if [ "${1:-}" = "--cli" ]; then
  shift
  program=build/default/src/main/orvi-kaleo-update
fi
# The build's own output goes to standard error, so that the command line's results alone reach
# standard output (a script may read them).
bash scripts/build.sh default >&2
exec "$program" "$@"
