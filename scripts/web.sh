#!/usr/bin/env bash
# Builds the browser page: the core compiled to WebAssembly with Debian's
# emscripten from the same src/ files as the library, behind web/glue.cpp,
# then
#   build-web/site/          a folder any static server serves (index.html first)
#   build-web/quillex.html   the same page as one file, module included, to open from disk
# Installs what it needs when it is missing (emscripten and node-acorn with
# apt-get, the page's npm packages from web/package-lock.json).
#   QUILLEX_WEB_OUT=DIR   build somewhere other than build-web
set -euo pipefail
cd "$(dirname "$0")/.."
out=${QUILLEX_WEB_OUT:-build-web}

need=()
command -v em++ >/dev/null || need+=(emscripten)
# emscripten's JavaScript tools take acorn from Debian's Node path.
[ -e /usr/share/nodejs/acorn ] || need+=(node-acorn)
command -v node >/dev/null || need+=(nodejs)
command -v npm >/dev/null || need+=(npm)
[ -e /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)
if [ "${#need[@]}" -gt 0 ]; then
  echo "web: installing ${need[*]}" >&2
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq && $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}

if [ ! -d web/node_modules ] || [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then
  (cd web && npm ci --no-audit --no-fund --loglevel=error)
fi

# The JSON writer's headers, alone: the system's /usr/include must not come
# before emscripten's own C library.
mkdir -p "$out/include" "$out/obj" "$out/site"
ln -sfn /usr/include/nlohmann "$out/include/nlohmann"

# The library's files (src/api's C interface aside: the glue binds to the
# core directly), without the directory-tree calls of src/sys/tree.cpp,
# which the page never makes, and the run layer's JSON lines.
sources=(src/sys/sys.cpp src/archive/*.cpp src/decode/*.cpp src/output/*.cpp
         src/entry/disk_name.cpp src/entry/member_path.cpp src/entry/member_time.cpp src/run/json_out.cpp
         web/glue.cpp)
flags=(-std=c++20 -O3 -DNDEBUG -Wall -Wextra -Wno-sign-compare -Isrc -isystem "$out/include")

# An object is made again when its source or a header it includes changed
# (the dependency file em++ writes beside it).
stale() {
  local object=$1 deps=$2
  [ -e "$object" ] && [ -e "$deps" ] || return 0
  local file
  for file in $(sed -e 's/^[^:]*://' -e 's/\\$//' "$deps"); do
    [ "$file" -nt "$object" ] && return 0
  done
  return 1
}
object_of() { echo "$out/obj/$(echo "$1" | tr / _).o"; }
compile() {
  local object
  object=$(object_of "$1")
  em++ "${flags[@]}" -MMD -MF "$object.d" -c "$1" -o "$object"
}
objects=()
pids=()
failed=0
for source in "${sources[@]}"; do
  object=$(object_of "$source")
  objects+=("$object")
  stale "$object" "$object.d" || continue
  compile "$source" &
  pids+=($!)
  if [ "${#pids[@]}" -ge "$(nproc)" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
[ "$failed" -eq 0 ] || { echo "web: compiling failed" >&2; exit 1; }

exports=_qxw_open,_qxw_close,_qxw_listing,_qxw_expand,_qxw_result,_qxw_result_size,_qxw_safe_path,_qxw_text,_malloc,_free
em++ -O3 "${objects[@]}" -o "$out/quillex-module.js" \
  -sMODULARIZE=1 -sEXPORT_NAME=createQuillexModule -sENVIRONMENT=web,worker \
  -sALLOW_MEMORY_GROWTH=1 -sMAXIMUM_MEMORY=2GB -sFILESYSTEM=0 \
  -sEXPORTED_FUNCTIONS="$exports" -sEXPORTED_RUNTIME_METHODS=UTF8ToString

node web/assemble.mjs "$out"
