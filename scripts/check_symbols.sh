#!/usr/bin/env bash
# What libquillex gives its users' programs: the shared library exports
# only qx_ functions (nm -D), and every global symbol the static library
# defines is a qx_ function or lies inside namespace quillex (nm), so that
# linking it statically clashes with nothing. Weak symbols of vague
# linkage are let through when they are the standard library's template
# instances (a build without optimisation keeps them out of line; every C++
# object may define them, and the linker merges them), the compiler's
# DW.ref.* (hidden references for exception handling) and the sanitizers'
# __odr_asan.* markers (instrumented builds only).
# Usage: check_symbols.sh LIBQUILLEX.so LIBQUILLEX.a
set -euo pipefail
shared=$1
static=$2
bad=0
outside=$(nm -D --defined-only "$shared" | awk '$2 != "A" {print $3}' | sed 's/@.*//' | grep -v '^qx_' || true)
if [ -n "$outside" ]; then
  echo "$shared exports names outside qx_:" >&2
  echo "$outside" >&2
  bad=1
fi
ours='^(quillex::|qx_|typeinfo (name )?for quillex::|vtable for quillex::|guard variable for quillex::)'
merged='^(std::|void std::|__gnu_cxx::|DW\.ref\.|__odr_asan[._])'
outside=$(nm -g --defined-only -C "$static" | awk 'NF >= 3 { kind = $2; $1 = ""; $2 = ""; print kind " " substr($0, 3) }' |
  while read -r kind name; do
    [[ $name =~ $ours ]] && continue
    [[ $kind =~ ^[WVu]$ && $name =~ $merged ]] && continue
    [[ $name =~ ^__odr_asan ]] && continue
    echo "$kind $name"
  done | sort -u)
if [ -n "$outside" ]; then
  echo "$static defines global names outside quillex:: and qx_:" >&2
  echo "$outside" >&2
  bad=1
fi
[ "$bad" -eq 0 ] || exit 1
echo "symbols: $(nm -D --defined-only "$shared" | grep -c ' T qx_') qx_ functions exported; the static library defines nothing outside quillex:: and qx_"
