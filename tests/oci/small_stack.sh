#!/bin/bash
# The decoder under the smallest stack an engine might give: nesting up to the limit of 10000
# levels is written back whole, deeper nesting is refused with its message, and neither
# crashes. Usage: oci_small_stack.sh OCI_ROUNDTRIP
set -u
roundtrip=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

repeat() { printf "%*s" "$2" "" | tr ' ' "$1"; }

# name, stack limit (KiB), input, expected status, expected output (status 0) or message (1)
failures=0
check() {
  local name=$1 stack=$2 input=$3 want_status=$4 want=$5
  printf '%s' "$input" >"$work/in.json"
  (ulimit -s "$stack" && exec "$roundtrip") <"$work/in.json" >"$work/out" 2>"$work/err"
  local status=$?
  local got
  if [ "$want_status" = 0 ]; then got=$(cat "$work/out"); else got=$(cat "$work/err"); fi
  if [ "$status" != "$want_status" ] || [ "$got" != "$want" ]; then
    echo "FAIL $name: status $status (want $want_status)"
    echo "  got:  $(head -c 200 "$work/out") $(head -c 200 "$work/err")"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

# An unknown member 9990 levels deep (the outer object is level 1).
deep_unknown="{\"ociVersion\":\"\",\"x\":$(repeat '[' 9989)$(repeat ']' 9989)}"
check unknown-9990-deep 1024 "$deep_unknown" 0 "$deep_unknown"

# credentialSpec objects 9990 levels deep (outer object and windows are levels 1 and 2).
spec_open="{\"ociVersion\":\"\",\"windows\":{\"layerFolders\":null,\"credentialSpec\":"
deep_spec="$spec_open$(printf '{"a":%.0s' $(seq 9988))1$(repeat '}' 9988)}}"
check credentialSpec-9990-deep 1024 "$deep_spec" 0 "$deep_spec"

# Both at the limit, under a still smaller stack.
at_limit="{\"ociVersion\":\"\",\"x\":$(repeat '[' 9999)$(repeat ']' 9999)}"
check unknown-10000-deep-256k 256 "$at_limit" 0 "$at_limit"

past_limit="{\"x\":$(repeat '[' 20000)$(repeat ']' 20000)}"
check nested-20000-deep 1024 "$past_limit" 1 \
  "unmarshal OCI spec file: nesting deeper than 10000 levels at line 1, column 10005"

[ "$failures" = 0 ]
