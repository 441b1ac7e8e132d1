#!/usr/bin/env bash
# Extracts (or with -T tests) every ARC archive under a directory tree,
# several at a time, and sums up what failed.
#
#   bash scripts/arc_tree.sh [-T] [-j JOBS] TREE OUT
#
# Every file under TREE whose name ends in .arc or .ark (any case) is one
# archive. Archive TREE/sub/NAME.ARC is extracted into OUT/sub/NAME/ with -R
# (existing files are replaced; OUT is made when missing), and its messages
# go to OUT/sub/NAME.ARC.log; with -T nothing is extracted and only the log
# is written. JOBS archives run at once (default: the number of processors).
# The program is $QUILLEX, or quillex on the PATH.
#
# The summary goes to standard output: the number of archives and bytes,
# the time taken, and each archive whose run did not end with exit status 0
# (its status and path). Exits 1 when any archive failed, 2 on a usage error.
set -euo pipefail

usage() {
  echo "usage: arc_tree.sh [-T] [-j JOBS] TREE OUT" >&2
  exit 2
}

mode=-R
jobs=$(nproc 2>/dev/null || echo 2)
while getopts Tj: option; do
  case $option in
    T) mode=-T ;;
    j) jobs=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 2 ] || usage
tree=$1
out=$2
[ -d "$tree" ] || { echo "arc_tree: no directory $tree" >&2; exit 2; }

quillex=$(command -v "${QUILLEX:-quillex}") || { echo "arc_tree: ${QUILLEX:-quillex} not found (set QUILLEX)" >&2; exit 2; }
case $quillex in /*) ;; *) quillex=$(pwd)/$quillex ;; esac
mkdir -p "$out"
out=$(cd "$out" && pwd)
status=$(mktemp)
trap 'rm -f "$status"' EXIT

cd "$tree"
started=$(date +%s.%N)
# Each job prints "STATUS PATH" when its archive is done. Standard input is
# /dev/null, so a prompt can never wait (and with -R none comes).
find . -type f \( -iname '*.arc' -o -iname '*.ark' \) -print0 |
  QX=$quillex MODE=$mode OUT=$out xargs -0 -r -n 1 -P "$jobs" sh -c '
    rel=${1#./}
    if [ "$MODE" = -T ]; then
      case $rel in */*) mkdir -p "$OUT/${rel%/*}" ;; esac
      "$QX" -T "$rel" </dev/null >"$OUT/$rel.log" 2>&1 && code=0 || code=$?
    else
      mkdir -p "$OUT/${rel%.*}"
      "$QX" -R "$rel" "$OUT/${rel%.*}/" </dev/null >"$OUT/$rel.log" 2>&1 && code=0 || code=$?
    fi
    echo "$code $rel"' sh >"$status"
ended=$(date +%s.%N)

archives=$(wc -l <"$status")
bytes=$(find . -type f \( -iname '*.arc' -o -iname '*.ark' \) -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
failed=$(awk '$1 != 0' "$status" | wc -l)
awk -v n="$archives" -v b="$bytes" -v t0="$started" -v t1="$ended" -v f="$failed" 'BEGIN {
  t = t1 - t0; if (t <= 0) t = 0.001
  printf "arc_tree: %d archives, %.1f MB in %.2f s (%.0f archives/s, %.1f MB/s); %d failed\n",
         n, b / 1e6, t, n / t, b / 1e6 / t, f
}'
[ "$failed" -eq 0 ] && exit 0
awk '$1 != 0 { code = $1; sub(/^[0-9]+ /, ""); printf "  exit %-3d %s\n", code, $0 }' "$status" | sort -k3
echo "arc_tree: the messages of each archive are in $out/PATH.log"
exit 1
