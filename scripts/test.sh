#!/usr/bin/env bash
# Builds the program and the test suite twice and runs every test in each:
# with AddressSanitizer and UndefinedBehaviorSanitizer (assertions kept, in
# build-test/), then as the plain Release build the users run (no
# sanitizers, assertions off, in build-release/). Arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
bash "$root/scripts/check_layers.sh" "$root"
cmake -S "$root" -B "$root/build-test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLEX_TESTS=ON -DQUILLEX_SANITIZE=ON -DQUILLEX_WERROR=ON >/dev/null
cmake --build "$root/build-test" -j2
(cd "$root/build-test" && ctest -j2 --output-on-failure --timeout 300 "$@")
cmake -S "$root" -B "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DQUILLEX_TESTS=ON -DQUILLEX_WERROR=ON >/dev/null
cmake --build "$root/build-release" -j2
(cd "$root/build-release" && ctest -j2 --output-on-failure --timeout 300 "$@")
