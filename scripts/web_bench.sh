#!/usr/bin/env bash
# The page's benchmark (docs/PERFORMANCE.md, "In the browser"): builds the
# page, the program and libquillex (Release) when missing, and a small
# native program over libquillex, then times both on the same archive.
#   RUNS=N (default 30): best of N
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/web.sh
if [ ! -x build-release/quillex ] || [ ! -e build-release/libquillex.a ]; then
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build-release -j2 --target quillex quillex_static
fi
mkdir -p build-web/bench
cc -O2 -Iinclude -c web/bench/native.c -o build-web/bench/native.o
g++ build-web/bench/native.o build-release/libquillex.a -o build-web/bench/native
node web/bench/benchmark.mjs --single build-web/quillex.html --program build-release/quillex \
  --native build-web/bench/native --out build-web/bench --runs "${RUNS:-30}"
