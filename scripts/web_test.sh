#!/usr/bin/env bash
# The browser page's test: builds the page (scripts/web.sh) and runs
# web/test/browser_test.mjs in headless Chromium (Debian's chromium,
# installed when missing) against the folder, served on the loopback, and
# the single file, comparing with the command line built in build-release/
# (made when missing). Screenshots and downloads go to build-web/test-output/.
#   UPDATE_DOCS=1   also copies the listing's screenshot to docs/web-page.png
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v chromium >/dev/null; then
  echo "web test: installing chromium" >&2
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq && $SUDO apt-get install -y -qq chromium >/dev/null
fi
bash scripts/web.sh
program=build-release/quillex
if [ ! -x "$program" ]; then
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build-release -j2 --target quillex
fi
docs=()
[ "${UPDATE_DOCS:-0}" = 1 ] && docs=(--docs "$PWD/docs")
node web/test/browser_test.mjs --site build-web/site --single build-web/quillex.html \
  --program "$program" --out build-web/test-output "${docs[@]}"
