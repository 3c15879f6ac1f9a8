#!/usr/bin/env bash
# The checks every change must pass besides the tests: clang-format over the C++ sources,
# clang-tidy (.clang-tidy: checks that find real faults) over them with the build's
# compile_commands.json, and shellcheck over the shell scripts.
#   scripts/lint.sh BUILD_DIR
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
build=${1:-build}
fail=0
# The generated tables (*.inc) keep the generator's layout.
mapfile -t cxx < <(git ls-files '*.cpp' '*.hpp')
echo "== clang-format (${#cxx[@]} files)"
clang-format --dry-run --Werror "${cxx[@]}" || fail=1
# Only what the build compiled has a compile command; headers are checked through them.
mapfile -t units < <(git ls-files '*.cpp' | grep -v '^tests/fuzz/')
echo "== clang-tidy (${#units[@]} files)"
printf '%s\n' "${units[@]}" |
  xargs -P "$(nproc)" -n 4 clang-tidy-14 -p "$build" --quiet \
    --extra-arg=-Wno-unknown-warning-option 2>/dev/null | grep -E -A3 '(error|warning):' && fail=1
mapfile -t scripts < <(git ls-files | while read -r f; do
  [[ $f == *.sh ]] && { echo "$f"; continue; }
  [ -f "$f" ] && head -1 "$f" | grep -qE '^#!.*\b(ba)?sh\b' && echo "$f"
done)
echo "== shellcheck (${#scripts[@]} scripts)"
shellcheck -x -P SCRIPTDIR "${scripts[@]}" || fail=1
exit $fail
