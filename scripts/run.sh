#!/usr/bin/env bash
# Builds the program (Release) and runs it with the given arguments; with
# none, lists the sample archive that ships in the repository.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j2 --target quillex >/dev/null
if [ "$#" -eq 0 ]; then set -- -V "$root/sample/SAMPLE.ARC"; fi
exec "$root/build/quillex" "$@"
