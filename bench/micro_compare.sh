#!/usr/bin/env bash
# Compares two builds of the microbenchmarks side by side: for each
# benchmark in turn, runs A and B one after the other (A first in even
# rounds, B first in odd ones), ROUNDS times, and prints per benchmark the
# median processor time of each with B over A, and the same for the
# fastest run of each (below 1: B is faster).
#
#   bash bench/micro_compare.sh A/quillex_bench B/quillex_bench [ROUNDS] [FILTER]
#
# ROUNDS defaults to 5, FILTER (a --benchmark_filter regex) to '^BM_Decoder/'.
# The two runs of a pair lie a fraction of a second apart, so a host whose
# speed drifts (shared processors) moves both alike; the medians are the
# figure to quote, the fastest runs a check on them (each is what the code
# does when nothing else held the processor back).
set -euo pipefail
(($# >= 2)) || { echo "usage: $0 BENCH_A BENCH_B [ROUNDS] [FILTER]" >&2; exit 2; }
a=$1 b=$2 rounds=${3:-5} filter=${4:-'^BM_Decoder/'}
raw=$(mktemp)
trap 'rm -f "$raw"' EXIT
names=$("$a" --benchmark_list_tests --benchmark_filter="$filter")
run() {  # LABEL BINARY NAME
  "$2" --benchmark_filter="^$3\$" --benchmark_min_time=0.1 --benchmark_format=csv 2>/dev/null |
    awk -F, -v label="$1" 'NR > 1 && $1 ~ /^"BM_/ { gsub(/"/, "", $1); print label, $1, $4, $5 }' >>"$raw"
}
for ((r = 0; r < rounds; r++)); do
  for name in $names; do
    if ((r % 2 == 0)); then run A "$a" "$name"; run B "$b" "$name"; else run B "$b" "$name"; run A "$a" "$name"; fi
  done
done
printf '%-36s %12s %12s %5s %8s %12s %12s %8s\n' benchmark "A median" "B median" unit "B/A" "A fastest" "B fastest" "B/A"
sort -k2,2 -k1,1 -k3,3g "$raw" | awk '
  { key = $2 " " $1; v[key, ++n[key]] = $3; names[$2] = 1; unit[$2] = $4 }
  function median(key,   c) { c = n[key]; return c % 2 ? v[key, (c + 1) / 2] : (v[key, c / 2] + v[key, c / 2 + 1]) / 2 }
  END {
    for (name in names) {
      ma = median(name " A"); mb = median(name " B"); fa = v[name " A", 1]; fb = v[name " B", 1]
      printf "%-36s %12.4g %12.4g %5s %8.3f %12.4g %12.4g %8.3f\n", name, ma, mb, unit[name], ma ? mb / ma : 0, fa, fb, fa ? fb / fa : 0
    }
  }' | sort
