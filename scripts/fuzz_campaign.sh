#!/usr/bin/env bash
# A long fuzzing campaign: builds the targets and seeds once, then runs two
# lanes of phases side by side (the machine has two cores). A phase is
# TARGET:MAX_LEN:SECONDS; most of a decoder target's time goes to members of
# up to 1 KiB (thousands of inputs a second), the rest to members of up to
# 256 KiB, which reach the fast paths that only large members take (the
# multi-symbol squeezed table, the slides of the history).
#
#   scripts/fuzz_campaign.sh "LANE1 PHASES" "LANE2 PHASES"
#   e.g. scripts/fuzz_campaign.sh "squeezed:1024:480 squeezed:262144:900" "whole_run:2048:2700"
#
# The phases share the working corpora of scripts/fuzz.sh (build-fuzz/corpus)
# and their logs go to build-fuzz/logs/; scripts/fuzz_stats.sh sums them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
(($# >= 1)) || { echo "usage: $0 \"TARGET:MAX_LEN:SECONDS ...\" [\"...\"]" >&2; exit 2; }
targets=()
for lane in "$@"; do
  for phase in $lane; do
    [[ $phase =~ ^([a-z_]+):([0-9]+):([0-9]+)$ ]] || { echo "bad phase: $phase" >&2; exit 2; }
    targets+=("${BASH_REMATCH[1]}")
  done
done
# Build once, then run the lanes.
bash "$root/scripts/fuzz.sh" 0 $(printf '%s\n' "${targets[@]}" | sort -u)
run_lane() {
  local phase status=0
  for phase in $1; do
    IFS=: read -r t len secs <<<"$phase"
    FUZZ_PREPARED=1 FUZZ_MAX_LEN=$len bash "$root/scripts/fuzz.sh" "$secs" "$t" || status=1
  done
  return $status
}
status=0
pids=()
for lane in "$@"; do
  run_lane "$lane" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
