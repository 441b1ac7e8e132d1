#!/usr/bin/env bash
# Minimises the working corpus of each target (scripts/fuzz.sh) together
# with the kept one into fuzz/corpus/<target>: only inputs that add
# coverage or features are kept.
#
#   scripts/fuzz_merge.sh [TARGET...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
targets=("$@")
((${#targets[@]})) || targets=(squeezed old_crunched lzw packed crushed trimmed distilled compress whole_run)
for t in "${targets[@]}"; do
  kept=$root/fuzz/corpus/$t
  fresh=$(mktemp -d)
  sources=("$build/corpus/$t")
  [[ -d $kept ]] && sources+=("$kept")
  nice "$build/fuzz/fuzz_$t" -merge=1 -timeout=10 -rss_limit_mb=2048 "$fresh" "${sources[@]}" >"$build/findings/$t.merge.log" 2>&1
  rm -rf "$kept"
  mkdir -p "$kept"
  cp "$fresh"/* "$kept"/ 2>/dev/null || true
  rm -rf "$fresh"
  echo "$t: $(ls "$kept" | wc -l) inputs, $(du -sk "$kept" | cut -f1) KiB"
done
