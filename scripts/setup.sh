#!/usr/bin/env bash
# Installs what the build and the tests need, and only what is missing (a
# fresh Debian machine): it says what it installs, or that nothing was
# needed, and asks for sudo only when not run as root.
set -euo pipefail
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
[ -e /usr/lib/x86_64-linux-gnu/libgtest.a ] || [ -e /usr/lib/libgtest.a ] || [ -e /usr/lib/aarch64-linux-gnu/libgtest.a ] || need+=(libgtest-dev libgmock-dev)
# The Python module's tests: pytest for python3 or Debian's own interpreter.
python3 -c "import pytest" 2>/dev/null || /usr/bin/python3 -c "import pytest" 2>/dev/null || need+=(python3-pytest)
if [ "${#need[@]}" -gt 0 ]; then
  echo "installing: ${need[*]}" >&2
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq && $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
else
  echo "setup: cmake, g++, GoogleTest and pytest are present; nothing installed" >&2
fi
