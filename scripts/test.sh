#!/usr/bin/env bash
# Builds the program and the test suite with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
bash "$root/scripts/check_layers.sh" "$root"
cmake -S "$root" -B "$root/build-test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLEX_TESTS=ON -DQUILLEX_SANITIZE=ON -DQUILLEX_WERROR=ON >/dev/null
cmake --build "$root/build-test" -j2
cd "$root/build-test"
ctest -j2 --output-on-failure --timeout 300 "$@"
