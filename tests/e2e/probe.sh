#!/bin/sh
# Runs inside a container (busybox sh). For each PATH:TYPE:MAJOR:MINOR prints one line
#   PATH|present|TYPE|MAJOR:MINOR|MODE|what opening it for writing answered
#   PATH|absent|||-|what opening a node with the same numbers, made in /tmp, answered
# With the nodes' majors unregistered, "No such device or address" means the device cgroup let
# the open through (no driver behind it) and "Operation not permitted" means it was denied.
# Needs CAP_MKNOD for the absent case. Ends with the line "END".
answer() { r=$( (: >"$1") 2>&1) && r=opened; echo "${r##*: }"; }
for spec in "$@"; do
  IFS=: read -r p t ma mi <<EOF
$spec
EOF
  if [ -e "$p" ]; then
    if [ -c "$p" ]; then k=c; elif [ -b "$p" ]; then k=b; else k=other; fi
    # shellcheck disable=SC2046  # three words wanted
    set -- $(stat -c '%t %T %a' "$p")
    echo "$p|present|$k|$(printf '%d:%d' "0x$1" "0x$2")|$3|$(answer "$p")"
  else
    mknod /tmp/probe-node "$t" "$ma" "$mi" 2>/dev/null || { echo "$p|absent|||-|mknod failed"; continue; }
    echo "$p|absent|||-|$(answer /tmp/probe-node)"
    rm -f /tmp/probe-node
  fi
done
echo END
