# shellcheck shell=bash
# Shared helpers of the binary-level tests. Source it first thing in a test script:
#   source lib.sh; cli_enter "$@"
# cli_enter re-runs the script inside a private mount namespace made by tests/harness/fake-host.sh
# (no settings file, the nodes in $CLI_NODES), with $W a private tmpfs; outside it, it exits 77
# when not root or when unshare is not allowed. Checks count failures; cli_done reports them.

CLI_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../support/checks.sh
source "$CLI_HERE/../support/checks.sh"
# shellcheck disable=SC2034 # for the scripts that source this file
TS='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
SETTINGS=/etc/jentor-container-runtime/jentor_config.toml

cli_enter() {
  if [ "${1:-}" = --inner ]; then
    W=$2
    return 0
  fi
  [ "$(id -u)" = 0 ] || { echo "skipped: needs root"; exit 77; }
  unshare --mount true 2>/dev/null || { echo "skipped: unshare --mount not allowed"; exit 77; }
  local w rc
  w=$(mktemp -d)
  # shellcheck disable=SC2086
  unshare --mount --propagation private "$CLI_HERE/../harness/fake-host.sh" "$w" - ${CLI_NODES:-} \
    -- bash "$0" --inner "$w" "$@"
  rc=$?
  rmdir "$w" 2>/dev/null
  exit $rc
}

# settings TEXT: the settings file holds TEXT. nosettings: there is none.
settings() { mkdir -p "${SETTINGS%/*}" && printf '%s\n' "$1" >"$SETTINGS"; }
nosettings() { rm -f "$SETTINGS"; }

# run [ENV=VALUE...] -- ARG...: runs ARG... with the extra environment; sets RC, OUT, ERR.
# shellcheck disable=SC2034 # RC, OUT and ERR are read by the scripts that source this file
run() {
  local envs=()
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  env "${envs[@]}" "$@" >"$W/stdout" 2>"$W/stderr"
  RC=$?
  OUT=$(cat "$W/stdout")
  ERR=$(cat "$W/stderr")
}

# rd FILE: its content, nothing when it is missing.
rd() { cat "$1" 2>/dev/null; }
ok() { check_pass "$@"; }
fail() { check_fail "$@"; }
# expect_eq NAME GOT WANT
expect_eq() { check_eq "$@"; }
# expect_match NAME TEXT EXTENDED-REGEX (the whole text must match)
expect_match() { check_match "$@"; }
cli_done() {
  if [ "$CHECK_FAILS" -gt 0 ]; then echo "$CHECK_FAILS check(s) failed"; exit 1; fi
  echo "all checks passed"
  exit 0
}
