#!/usr/bin/env bash
# The folders of src/ form layers, each using only itself and those below:
#   sys < archive < output < decode < terminal < entry < api < run
# (docs/ARCHITECTURE.md). Fails on any #include "folder/..." against that
# order, and on any file of decode/ or api/ that reaches terminal/ through
# the headers it includes (directly or through other headers): the
# decoders and libquillex carry no console, pager, printer or message code.
# Usage: check_layers.sh [SOURCE_ROOT]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
layers=(sys archive output decode terminal entry api run)
order="sys < archive < output < decode < terminal < entry < api < run"
# Folders that may not reach these, however indirectly.
walled=(decode api)
forbidden=terminal
rank() {
  local i
  for i in "${!layers[@]}"; do [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }; done
  echo -1
}
# The "folder/file" includes of one file.
includes_of() {
  sed -n -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^/"]+\/[^"]+)".*/\1/p' "$1"
}
bad=0
for dir in "$root"/src/*/; do
  folder=$(basename "$dir")
  own=$(rank "$folder")
  if [ "$own" -lt 0 ]; then
    echo "src/$folder: a folder that is not in the layer order" >&2
    bad=1
    continue
  fi
  while IFS=: read -r file line text; do
    used=$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"$text")
    other=$(rank "$used")
    if [ "$other" -lt 0 ] || [ "$other" -gt "$own" ]; then
      echo "${file#"$root"/}:$line: $folder may not include $used ($text)" >&2
      bad=1
    fi
  done < <(grep -nH -E '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^/"]+/' "$dir"* || true)
done
for folder in "${walled[@]}"; do
  for file in "$root/src/$folder"/*; do
    # Every header the file reaches, breadth first.
    declare -A seen=()
    queue=($(includes_of "$file"))
    while [ "${#queue[@]}" -gt 0 ]; do
      header=${queue[0]}
      queue=("${queue[@]:1}")
      [ -n "${seen[$header]:-}" ] && continue
      seen[$header]=1
      if [ "${header%%/*}" = "$forbidden" ]; then
        echo "${file#"$root"/}: $folder reaches $header" >&2
        bad=1
        continue
      fi
      [ -f "$root/src/$header" ] && queue+=($(includes_of "$root/src/$header"))
    done
    unset seen
  done
done
if [ "$bad" -ne 0 ]; then
  echo "include order: $order; decode/ and api/ never reach $forbidden/" >&2
  exit 1
fi
echo "layers: every include follows $order; decode/ and api/ never reach $forbidden/"
