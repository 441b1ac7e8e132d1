#!/usr/bin/env bash
# The folders of src/ form layers, each using only itself and those below:
#   sys < archive < output < decode < entry < api < run
# (docs/ARCHITECTURE.md). Fails on any #include "folder/..." against that
# order. Usage: check_layers.sh [SOURCE_ROOT]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
layers=(sys archive output decode entry api run)
rank() {
  local i
  for i in "${!layers[@]}"; do [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }; done
  echo -1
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
if [ "$bad" -ne 0 ]; then
  echo "include order: sys < archive < output < decode < entry < api < run" >&2
  exit 1
fi
echo "layers: every include follows sys < archive < output < decode < entry < api < run"
