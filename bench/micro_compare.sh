#!/usr/bin/env bash
# Compares two builds of the microbenchmarks side by side: runs them in
# turn, ROUNDS times (A then B, then B then A, ...), and prints per
# benchmark the median time of each and B over A (below 1: B is faster).
#
#   bash bench/micro_compare.sh A/quillex_bench B/quillex_bench [ROUNDS] [FILTER]
#
# ROUNDS defaults to 5, FILTER (a --benchmark_filter regex) to '^BM_Decoder/'.
set -euo pipefail
(($# >= 2)) || { echo "usage: $0 BENCH_A BENCH_B [ROUNDS] [FILTER]" >&2; exit 2; }
a=$1 b=$2 rounds=${3:-5} filter=${4:-'^BM_Decoder/'}
raw=$(mktemp)
trap 'rm -f "$raw"' EXIT
run() {  # LABEL BINARY
  "$2" --benchmark_filter="$filter" --benchmark_min_time=0.2 --benchmark_format=csv 2>/dev/null |
    awk -F, -v label="$1" 'NR > 1 && $1 ~ /^"BM_/ { gsub(/"/, "", $1); print label, $1, $4, $5 }' >>"$raw"
}
for ((r = 0; r < rounds; r++)); do
  if ((r % 2 == 0)); then run A "$a"; run B "$b"; else run B "$b"; run A "$a"; fi
done
printf '%-36s %12s %12s %5s %8s\n' benchmark "A CPU time" "B CPU time" unit "B/A"
sort -k2,2 -k1,1 -k3,3g "$raw" | awk '
  { key = $2 " " $1; v[key, ++n[key]] = $3; names[$2] = 1; unit[$2] = $4 }
  function median(key,   c) { c = n[key]; return c % 2 ? v[key, (c + 1) / 2] : (v[key, c / 2] + v[key, c / 2 + 1]) / 2 }
  END {
    for (name in names) {
      ma = median(name " A"); mb = median(name " B")
      printf "%-36s %12.4g %12.4g %5s %8.3f\n", name, ma, mb, unit[name], ma ? mb / ma : 0
    }
  }' | sort
