#!/usr/bin/env bash
# Where each decoder's instructions go: runs one iteration of every
# BM_Decoder case (or those matching FILTER) of a quillex_bench under
# callgrind, counting only inside expand_member, with its branch simulator,
# and prints per case the instructions, conditional branches and simulated
# mispredictions per expanded byte (members are 4 MiB), then the three
# functions that take the most instructions.
#
#   bash bench/profile.sh BUILD/bench/quillex_bench [FILTER] [OUT_DIR]
#
# PROFILE_REUSE=1 reads the profiles already in OUT_DIR instead of running
# the cases again.
#
# Callgrind's branch predictor is a simple model, not this processor's:
# its misprediction counts compare cases with each other, no more.
set -euo pipefail
(($# >= 1)) || { echo "usage: $0 QUILLEX_BENCH [FILTER] [OUT_DIR]" >&2; exit 2; }
bench=$(realpath "$1") filter=${2:-.} out=${3:-/tmp/quillex-profile}
mkdir -p "$out"
member_bytes=$((4 << 20))
printf '%-10s %-7s %8s %8s %9s  %s\n' method data Ir/B Bc/B Bcm/kB "top functions (share of Ir)"
for m in 2:stored 3:packed 4:squeezed 6:oldcrunch 8:crunched 9:squashed; do
  for d in 0:text 1:binary 2:runs 3:skewed; do
    name="${m#*:}-${d#*:}"
    [[ $name =~ $filter ]] || continue
    f=$out/cg.$name
    [[ ${PROFILE_REUSE:-0} == 1 && -s $f ]] || valgrind --tool=callgrind --branch-sim=yes --toggle-collect='quillex::expand_member*' \
      --callgrind-out-file="$f" "$bench" --benchmark_filter="^BM_Decoder/method:${m%%:*}/data:${d%%:*}\$" \
      --benchmark_min_time=0.0001 >/dev/null 2>&1
    callgrind_annotate "$f" 2>/dev/null | awk -v b="$member_bytes" -v m="${m#*:}" -v d="${d#*:}" '
      /PROGRAM TOTALS/ { gsub(/,/, ""); ir = $1; bc = $3; bcm = $5 }
      /^-+$/ { sep++ }
      sep == 6 && NF >= 7 && n < 3 {
        fn = $0; gsub(/\(anonymous namespace\)::/, "", fn)
        if (match(fn, /[A-Za-z_][A-Za-z0-9_]*(<[^>]*>)?\(/)) fn = substr(fn, RSTART, RLENGTH - 1)
        else { sub(/ \[.*/, "", fn); sub(/.*:/, "", fn) }
        match($0, /[0-9.]+%/); pct = substr($0, RSTART, RLENGTH); top = top sprintf("%s %s, ", fn, pct); n++ }
      END { printf "%-10s %-7s %8.2f %8.2f %9.2f  %s\n", m, d, ir / b, bc / b, 1000 * bcm / b, top }'
  done
done
