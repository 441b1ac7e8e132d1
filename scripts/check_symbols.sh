#!/usr/bin/env bash
# What libquillex gives its users' programs: the shared library exports
# only qx_ functions (nm -D), and every global symbol the static library
# defines is a qx_ function or lies inside namespace quillex (nm), so that
# linking it statically clashes with nothing. The one exception is the
# compiler's DW.ref.* (hidden, weak references that exception handling
# uses, merged across every C++ object).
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
outside=$(nm -g --defined-only -C "$static" | awk 'NF >= 3 { $1 = ""; $2 = ""; print substr($0, 3) }' |
  grep -v -E '^(quillex::|qx_|typeinfo (name )?for quillex::|vtable for quillex::|DW\.ref\.)' | sort -u || true)
if [ -n "$outside" ]; then
  echo "$static defines global names outside quillex:: and qx_:" >&2
  echo "$outside" >&2
  bad=1
fi
[ "$bad" -eq 0 ] || exit 1
echo "symbols: $(nm -D --defined-only "$shared" | grep -c ' T qx_') qx_ functions exported; the static library defines nothing outside quillex:: and qx_"
