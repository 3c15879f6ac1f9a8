# The checks of the shell tests, once for the binary-level tests (tests/cli/lib.sh) and the
# end-to-end scenarios (tests/e2e/lib.sh), which source this file: each check prints one line,
# "ok   - NAME" or "FAIL - NAME" with what differed below it, and counts its failures in
# CHECK_FAILS; the script's end turns a count above 0 into exit status 1.
# shellcheck shell=bash

CHECK_FAILS=0

check_pass() { echo "ok   - $1"; }
# check_fail NAME [DETAIL...]: one failure, each detail on a line of its own.
check_fail() {
  echo "FAIL - $1"
  shift
  [ $# -gt 0 ] && printf '       %s\n' "$@"
  CHECK_FAILS=$((CHECK_FAILS + 1))
}
# check_eq NAME GOT WANT: the two texts are the same, byte for byte; a diff when they are not.
check_eq() {
  if [ "$2" = "$3" ]; then check_pass "$1"; else
    check_fail "$1" "got:  $(printf %q "$2")" "want: $(printf %q "$3")"
    diff <(echo "$3") <(echo "$2") | sed 's/^/       /'
  fi
}
# check_match NAME TEXT EXTENDED-REGEX: the whole text matches.
check_match() {
  if [[ "$2" =~ ^$3$ ]]; then check_pass "$1"; else
    check_fail "$1" "text:  $(printf %q "$2")" "regex: $3"
  fi
}
# check_contains NAME NEEDLE HAYSTACK: the haystack holds the needle.
check_contains() {
  if [[ "$3" == *"$2"* ]]; then check_pass "$1"; else
    check_fail "$1: no \"$2\" in:"
    echo "$3" | sed 's/^/       /'
  fi
}
