#!/bin/sh
# Runs one libFuzzer target: a fresh writable corpus directory goes first, so new inputs land
# there and never in the committed seeds, which go second. Crash reproducers are kept in the
# build tree; the fuzzer's chatter is shown only when it fails.
#   run_fuzzer.sh FUZZER SEED_DIR ARTIFACT_DIR [libFuzzer flags...]
set -u
fuzzer=$1 seeds=$2 artifacts=$3
shift 3
if [ ! -d "$seeds" ]; then
  echo "no seed corpus at $seeds" >&2
  exit 1
fi
mkdir -p "$artifacts"
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvin-fuzz.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"

"$fuzzer" -artifact_prefix="$artifacts/" -print_final_stats=1 "$@" "$work/corpus" "$seeds" >"$work/log" 2>&1
status=$?
if [ "$status" -ne 0 ]; then
  tail -n 150 "$work/log"
  echo "$(basename "$fuzzer") failed with status $status; reproducers (if any) are in $artifacts" >&2
  exit "$status"
fi
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log")
seconds=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$work/log")
found=$(find "$work/corpus" -type f | wc -l)
echo "fuzz summary: $(basename "$fuzzer"): ${runs:-?} runs in ${seconds:-?} s, ${rate:-?} runs/s, $found new corpus inputs"
