#!/usr/bin/env bash
# `jentor-ctk runtime configure --engine crio` (CRI-O is not installable here): the drop-in the tool
# writes parses with an independent TOML reader and holds the runtime and the default; a second
# run changes nothing; `runtime remove` deletes the drop-in it empties. Needs no root.
#
#   bash tests/e2e/configure_crio.sh CTK
set -uo pipefail
CTK=$1
python3 -c 'import tomllib' 2>/dev/null || { echo "SKIP: python3 has no tomllib"; exit 77; }
W=$(mktemp -d); trap 'rm -rf "$W"' EXIT
F=$W/crio.conf.d/99-jentor.conf
fails=0
fail() { echo "FAIL: $*"; fails=1; }
args=(--engine crio --config "$F" --path /usr/bin/jentor-container-runtime --set-as-default)

"$CTK" runtime configure "${args[@]}" >/dev/null || fail "configure"
got=$(python3 -c 'import sys, tomllib
c = tomllib.load(open(sys.argv[1], "rb"))["crio"]["runtime"]
r = c["runtimes"]["jentor"]
print(r["runtime_path"], r["runtime_type"], r["runtime_root"], c["default_runtime"])' "$F" 2>&1)
want="/usr/bin/jentor-container-runtime oci /run/jentor jentor"
[ "$got" = "$want" ] || fail "the drop-in holds \"$got\", not \"$want\""
out=$("$CTK" runtime configure "${args[@]}")
[[ "$out" == *"nothing to change"* ]] || fail "a second run changed something: $out"
"$CTK" runtime remove --engine crio --config "$F" >/dev/null || fail "remove"
[ ! -e "$F" ] || fail "remove left $(cat "$F")"
[ $fails = 0 ] && echo ok
exit $fails
