#!/usr/bin/env bash
# Fails when a folder includes from one above it. The order, lowest first:
#   core/base < core/jtml < core/oci < core/devices < core/host < the programs (shim, ctk, plugin, dra)
# sim/ may include core/jtml's records (the library's ABI) and nothing else of the project; the
# shim never includes core/host (it must stay small); no program includes another.
set -uo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root" || exit 2
rank() {
  case $1 in
    core/base) echo 1 ;; core/jtml) echo 2 ;; core/oci) echo 3 ;; core/devices) echo 4 ;;
    core/host) echo 5 ;; *) echo 9 ;;
  esac
}
bad=0
while IFS= read -r line; do
  file=${line%%:*}
  inc=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"${line#*:}")
  from=$(dirname "$file")
  case $from in core/*) from=$(cut -d/ -f1-2 <<<"$from") ;; *) from=${from%%/*} ;; esac
  to=$(dirname "$inc")
  case $to in core/*) to=$(cut -d/ -f1-2 <<<"$to") ;; *) to=${to%%/*} ;; esac
  [ "$from" = "$to" ] && continue
  ok=1
  case $from in
    core/*) [ "$(rank "$to")" -lt "$(rank "$from")" ] || ok=0 ;;
    sim) [ "$inc" = core/jtml/records.hpp ] || ok=0 ;;
    shim) case $to in core/base | core/jtml | core/oci | core/devices) ;; *) ok=0 ;; esac ;;
    ctk | plugin | dra) case $to in core/*) ;; *) ok=0 ;; esac ;;
  esac
  case $inc in */*) ;; *) ok=0 ;; esac  # every include names its folder
  if [ $ok = 0 ]; then
    echo "$file includes \"$inc\": $from may not include from $to" >&2
    bad=1
  fi
done < <(grep -rHE '^#include "' core shim ctk plugin dra sim --include='*.cpp' --include='*.hpp' --include='*.inc')
exit $bad
