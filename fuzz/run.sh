#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz", clang) and runs each, as many at once as there are
# cores, for the given number of seconds (default 60) on a scratch copy of its seed corpus, so the
# repository is not touched. Inputs that fail (crash, failed check, leak, slow unit) are kept under
# build/fuzz/findings/<run>/; the script exits non-zero if any target found something.
# Usage: bash fuzz/run.sh [seconds-per-target]
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "usage: $0 [seconds-per-target]" >&2
  exit 2
fi

targets=(fuzz_notify fuzz_part_number fuzz_frame_assembler fuzz_request_roundtrip fuzz_release_job)
# Longest input per target: a few dozen notifications; part numbers with room for odd text;
# several frames in one stream; a slice a few write pieces long (longer ones come from its length field);
# a job file, key or signature (a few hundred bytes; room for long comments).
declare -A max_len=(
  [fuzz_notify]=4096
  [fuzz_part_number]=512
  [fuzz_frame_assembler]=8192
  [fuzz_request_roundtrip]=2048
  [fuzz_release_job]=4096
)

bash scripts/setup.sh test || exit 1 # clang and its libFuzzer
cmake --preset fuzz >/dev/null || exit 1
cmake --build --preset fuzz || exit 1

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
findings="build/fuzz/findings/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$findings"

# Each target on a core of its own, as many at once as there are cores (FUZZ_JOBS to choose): each
# still gets its full time, and the whole takes a fraction of it.
jobs=${FUZZ_JOBS:-$(nproc)}
run_target() {
  local target=$1 start=$SECONDS rc
  local corpus="$scratch/$target"
  mkdir -p "$corpus"
  cp fuzz/corpus/"$target"/* "$corpus"/
  build/fuzz/fuzz/"$target" "$corpus" \
    -max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=10 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$findings/$target-" >"$findings/$target.log" 2>&1
  rc=$?
  echo "$rc $((SECONDS - start))" >"$scratch/$target.result"
}
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n
  done
  echo "=== $target: ${seconds}s, max_len ${max_len[$target]} ==="
  run_target "$target" &
done
wait

declare -A status elapsed executions coverage
failed=0
for target in "${targets[@]}"; do
  log="$findings/$target.log"
  read -r rc elapsed[$target] <"$scratch/$target.result"
  executions[$target]=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  coverage[$target]=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
  if [ "$rc" -ne 0 ] || compgen -G "$findings/$target-*" >/dev/null; then
    status[$target]="FINDING (exit $rc)"
    failed=1
    echo "=== $target: its log's end ==="
    tail -n 40 "$log"
  else
    status[$target]=ok
  fi
done

echo
echo "target                   seconds  executions  coverage  result"
for target in "${targets[@]}"; do
  printf '%-24s %7s  %10s  %-8s  %s\n' "$target" "${elapsed[$target]}" "${executions[$target]:-?}" \
    "${coverage[$target]:-?}" "${status[$target]}"
done
echo "logs and any failing inputs: $findings"
exit "$failed"
