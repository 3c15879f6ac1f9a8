#!/bin/bash
# packaging/build-deb.sh on a copy of the sources in which one file does not compile: it exits 1
# naming the step, with the compiler's message on standard error and the log's place, and prints
# no package path.
#   build_deb_test.sh SOURCE_DIR
set -uo pipefail
SRC=$(realpath "$1")
T=$(mktemp -d); trap 'rm -rf "$T"' EXIT
mkdir "$T/src"
(cd "$SRC" && git ls-files -z 2>/dev/null | xargs -0 -I{} cp --parents {} "$T/src") ||
  cp -r "$SRC"/. "$T/src"
rm -rf "$T/src"/build*
echo '#error jentor broken on purpose' >>"$T/src/core/base/file.cpp"
bash "$T/src/packaging/build-deb.sh" "$T/b" >"$T/out" 2>"$T/err"
rc=$?
# shellcheck source=../support/checks.sh
source "$(dirname "$0")/../support/checks.sh"
[ $rc = 1 ] || { check_fail "exit status $rc, not 1"; }
[ -s "$T/out" ] && { check_fail "it printed a package path: $(cat "$T/out")"; }
grep -q '^build-deb.sh: build failed' "$T/err" || { check_fail "the failed step is not named"; }
grep -q 'file.cpp.*error: #error jentor broken on purpose' "$T/err" ||
  { check_fail "the compiler's message is not shown"; }
grep -q "whole output is in $T/b/build-deb.log" "$T/err" || { check_fail "the log is not named"; }
[ "$CHECK_FAILS" = 0 ] || { echo "standard error was:"; cat "$T/err"; exit 1; }
echo ok
