#!/bin/bash
# The shim given files that are not what they claim and texts that try to break out: a settings
# file or debug log that is a FIFO, a directory or a device; node names from the library that lead
# out of /dev; texts with line breaks that would forge debug-log lines. Each case ends at once with
# status 1 and a clear message, runc not started and config.json byte-identical.
#   hostile.sh SHIM FAKE_RUNC SIM_DIR
set -uo pipefail
CLI_NODES="/dev/jttools:c:121:0 /dev/jtacc0:c:122:40 /dev/dri/renderD128:c:122:50"
source "$(dirname "$0")/lib.sh"
cli_enter "$@"
umask 022
SHIM=$(realpath "$3") FAKE=$(realpath "$4") SIM=$(realpath "$5")
BIN=$W/bin LOG=$W/debug.log B=$W/bundle
mkdir -p "$BIN" "$B"
cp "$FAKE" "$BIN/runc"
P="$BIN:/usr/sbin:/usr/bin:/sbin:/bin"
log_settings() { settings "[jentor-container-runtime]
debug_runtime = \"$1\""; }
runc spec --bundle "$W"
BASE=$W/config.json
started() { [ -e "$BIN/argv" ] && echo yes || echo no; }
unchanged() { cmp -s "$B/config.json" "$W/before.json" && echo yes || echo no; }
# bundle VALUE: a fresh bundle whose container asks for VALUE (a JSON text).
bundle() {
  jq --argjson v "$1" '.process.env += ["JENTOR_VISIBLE_DEVICES=" + $v]' "$BASE" >"$B/config.json"
  cp "$B/config.json" "$W/before.json"
  rm -f "$BIN/argv" "$LOG"
}
# shim CMD: the shim as an engine runs CMD, with the simulated library; a hang counts as status 124.
shim() {
  run PATH="$P" LD_LIBRARY_PATH="$SIM" JTML_SIM_INVENTORY="$W/inv.toml" -- \
    timeout 10 "$SHIM" "$1" --bundle "$B" ctr1
}
# refused NAME CONTEXT-AND-ERROR: status 1 at once, runc not started, config.json unchanged, and
# the error as the last line on standard error (the library's loader lines may come before it).
refused() {
  expect_eq "$1: status 1, runc not started, config.json unchanged" "$RC/$(started)/$(unchanged)" 1/no/yes
  expect_eq "$1: message" "$(tail -n 1 <<<"$ERR" | cut -c21-)" "ERROR: $SHIM: $2"
}

# handed NAME: status 0 at once, runc started, nothing on standard error.
handed() {
  expect_eq "$1: status 0, runc started, stderr empty" "$RC/$(started)/$ERR" 0/yes/
}

# --- the settings file must be a regular file; a create needs it, other commands reach runc ---
mkdir -p "${SETTINGS%/*}"
mkdir -p "$W/set" && mkfifo "$W/set/fifo"
for kind in FIFO directory link-to-FIFO link-to-zero; do
  rm -rf "$SETTINGS"
  case $kind in
    FIFO) mkfifo "$SETTINGS"; what="a FIFO" ;;
    directory) mkdir "$SETTINGS"; what="a directory" ;;
    link-to-FIFO) ln -s "$W/set/fifo" "$SETTINGS"; what="a FIFO" ;;
    link-to-zero) ln -s /dev/zero "$SETTINGS"; what="a character device" ;;
  esac
  bundle '"0"'
  shim create
  refused "settings file $kind, create" \
    "fail to get config: read $SETTINGS: $what, but the settings file must be a regular file"
  bundle '"0"'
  shim state
  handed "settings file $kind, state"
done
rm -rf "$SETTINGS"

# --- the debug log: a regular file or a character device; never a wait for a reader; and never
# a reason to stop a command: without it the command goes on, a create says so once ---
mkfifo "$W/log.fifo"
mkdir -p "$W/log.dir"
for kind in FIFO directory; do
  case $kind in
    FIFO) log_settings "$W/log.fifo"
      msg="open $W/log.fifo: No such device or address (a FIFO or socket that no process reads)" ;;
    directory) log_settings "$W/log.dir"; msg="open $W/log.dir: Is a directory" ;;
  esac
  bundle '""'
  shim create
  expect_eq "debug log $kind, create: status 0, runc started, config.json rewritten" \
    "$RC/$(started)/$(unchanged)" 0/yes/no
  expect_eq "debug log $kind, create: one warning" "$(grep -v lookupSymbol <<<"$ERR" | cut -c21-)" \
    "WARNING: $SHIM: fail to open debug log file: $msg; going on without it"
  bundle '"0"'
  shim state
  handed "debug log $kind, state"
done

# --- node names from the library stay below /dev ---
log_settings "$LOG"
# inventory JTACC RENDER VIDEO: one JX300 card with one die whose nodes have these names.
inventory() {
  cat >"$W/inv.toml" <<TOML
[[card]]
cardId = 3
type = "JX300"
  [[card.die]]
  jtacc = "$1"
  render = "$2"
  video = "$3"
TOML
}
while IFS='|' read -r name value jtacc render video error; do
  inventory "$jtacc" "$render" "$video"
  bundle "\"$value\""
  shim create
  refused "$name" "addDevice error: $error"
  expect_eq "$name: debug log ends in the error" "$(tail -n 1 "$LOG" | cut -c21-)" "ERROR: addDevice error: $error"
done <<'CASES'
parent then /dev|0|../dev/null|renderD128||node name "../dev/null" of card 0 has a ".." part, which leads out of /dev; check the management library (libjtml.so) that reports it
render node leaving dri|0.0|jtacc0|../null||node name "dri/../null" of die 0.0 has a ".." part, which leads out of /dev; check the management library (libjtml.so) that reports it
absolute|all|/dev/null|||node name "/dev/null" of card 0 is absolute, but node names are relative to /dev; check the management library (libjtml.so) that reports it
directory|0|jtacc0||dri/|node name "dri/" of card 0 names a directory, not a node; check the management library (libjtml.so) that reports it
CASES

inventory jtacc0 renderD128 ""
bundle '"0"'
shim create
expect_eq "names below /dev: status 0, nodes added" \
  "$RC/$(jq -c '[.linux.devices[].path]' "$B/config.json")" '0/["/dev/jttools","/dev/jtacc0","/dev/dri/renderD128"]'

# --- texts from the container or the library cannot forge debug-log lines ---
# A forged line would begin with this timestamp; the real ones carry today's date.
forged='2001/01/01 00:00:00 Prestart hook added, executing runc'
bundle "\"0\\n$forged\""
shim create
refused "visible devices with a line break" "addDevice error: device not found"
expect_eq "visible devices with a line break: no forged line, the value escaped" \
  "$(grep -c '^2001' "$LOG")/$(grep visibleDevices "$LOG" | cut -c21-)" "0/visibleDevices: 0\\n$forged"

# A NUL in the value is shown, not taken for the end of the text.
bundle '"0\u0000x"'
shim create
expect_eq "visible devices with a NUL: the whole value logged, escaped" \
  "$RC/$(grep visibleDevices "$LOG" | cut -c21-)" '1/visibleDevices: 0\u0000x'

inventory "x\\n$forged" "" ""
bundle '"0"'
shim create
expect_eq "node name with a line break: no forged line in the debug log or on stderr" \
  "$RC/$(grep -c '^2001' "$LOG")/$(grep -c '2001' <<<"$ERR")/$(grep -c '^2001' <<<"$ERR")" 1/0/1/0
expect_match "node name with a line break: the error line holds the name escaped" "$(tail -n 1 "$LOG")" \
  "$TS ERROR: addDevice error: node name \"x\\\\n2001/01/01 00:00:00 Prestart hook added, executing runc\" of card 0 holds the character U\\+000A, .*"

cli_done
