#!/usr/bin/env bash
# Sums the logs of scripts/fuzz.sh runs (build-fuzz/logs/TARGET-DATE-MAXLEN.log)
# into a Markdown table: one row per run, then the totals per target.
#
#   scripts/fuzz_stats.sh [LOG_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-${FUZZ_BUILD:-$root/build-fuzz}/logs}
shopt -s nullglob
logs=("$dir"/*.log)
((${#logs[@]})) || { echo "no logs in $dir" >&2; exit 1; }
for log in "${logs[@]}"; do
  name=$(basename "$log" .log)
  # TARGET-YYYYMMDD-HHMMSS-MAXLEN
  target=${name%-*-*-*}
  max_len=${name##*-}
  awk -v target="$target" -v max_len="$max_len" '
    /DONE +cov:/ { for (i = 1; i <= NF; i++) { if ($i == "cov:") cov = $(i + 1); if ($i == "ft:") ft = $(i + 1); if ($i == "corp:") corp = $(i + 1) } }
    /^Done [0-9]+ runs in [0-9]+ second/ { secs = $5 }
    /stat::number_of_executed_units:/ { runs = $2 }
    /stat::average_exec_per_sec:/ { rate = $2 }
    /ERROR: |check failed:|SUMMARY: / { faults++ }
    END { if (runs != "") printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%d\n", target, max_len, secs, runs, rate, cov, ft, corp, faults }
  ' "$log"
done | sort -s -k1,1 | awk -F'\t' '
  BEGIN {
    print "| target | members up to | seconds | executions | exec/s | cov | ft | corpus | faults |"
    print "|---|---|---|---|---|---|---|---|---|"
  }
  { printf "| `fuzz_%s` | %s | %s | %d | %d | %s | %s | %s | %d |\n", $1, $2, $3, $4, $5, $6, $7, $8, $9
    runs[$1] += $4; secs[$1] += $3; faults[$1] += $9 }
  END {
    print ""
    print "| target | seconds | executions | exec/s over the whole time | faults |"
    print "|---|---|---|---|---|"
    for (t in runs) printf "| `fuzz_%s` | %d | %d | %d | %d |\n", t, secs[t], runs[t], secs[t] ? runs[t] / secs[t] : 0, faults[t]
  }'
