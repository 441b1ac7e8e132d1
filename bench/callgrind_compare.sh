#!/usr/bin/env bash
# Instruction counts of two builds of the program side by side, for when
# the machine is too busy for timings: callgrind counts the instructions of
# `quillex -T` (every member through the null sink) and `quillex -C` (the
# console sink, into /dev/null) over one archive per method, made by
# quillex_make_bench_archives. Prints each count and B over A (below 1: B
# runs fewer instructions).
#
#   bash bench/callgrind_compare.sh A/quillex B/quillex MAKE_ARCHIVES [MIB_PER_MEMBER]
#
# MAKE_ARCHIVES is a built quillex_make_bench_archives; MIB_PER_MEMBER
# defaults to 1 (four members per archive).
set -euo pipefail
(($# >= 3)) || { echo "usage: $0 PROGRAM_A PROGRAM_B MAKE_ARCHIVES [MIB_PER_MEMBER]" >&2; exit 2; }
a=$(realpath "$1") b=$(realpath "$2") make=$3 mib=${4:-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$make" "$work" "$mib" 0 >/dev/null
count() {  # PROGRAM OPTION ARCHIVE
  (cd "$work" && valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$1" "$2" "$3" >/dev/null 2>&1 || true)
  callgrind_annotate "$work/cg.out" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(/,/, "", $1); print $1; exit }'
}
printf '%-22s %16s %16s %8s\n' run "A instructions" "B instructions" "B/A"
for archive in "$work"/*.arc; do
  for option in -T -C; do
    ia=$(count "$a" "$option" "$(basename "$archive")")
    ib=$(count "$b" "$option" "$(basename "$archive")")
    printf '%-22s %16s %16s %8.4f\n' "$option $(basename "$archive")" "$ia" "$ib" "$(echo "$ib / $ia" | bc -l)"
  done
done
