#!/bin/bash
# The shim's spine as an engine runs it: settings, debug log, error exit, command-line scan and
# the hand-off to runc (a recording stand-in first on PATH, or the real one).
#   spine.sh SHIM FAKE_RUNC EXEC_ENV VERSION
set -uo pipefail
source "$(dirname "$0")/lib.sh"
cli_enter "$@"
umask 022
SHIM=$(realpath "$3") FAKE=$(realpath "$4") EXEC_ENV=$(realpath "$5") VERSION=$6
BIN=$W/bin
mkdir -p "$BIN" "$W/cwd"
cp "$FAKE" "$BIN/runc"
LOG=$W/debug.log
settings "[jentor-container-runtime]
debug_runtime = \"$LOG\""
P="$BIN:/usr/sbin:/usr/bin:/sbin:/bin"
cd "$W/cwd" || exit 1
reset() { rm -f "$BIN"/{argv,environ,cwd,status} "$LOG"; }
started() { [ -e "$BIN/argv" ] && echo yes || echo no; }

# --- settings and the debug log ---
# A create needs its settings; every other command reaches runc without them (a running container
# must stay stoppable), silently.
nosettings; reset
run PATH="$P" -- "$SHIM" create x
expect_eq "no settings file, create: status 1" "$RC" 1
expect_match "no settings file, create: one stderr line" "$ERR" \
  "$TS ERROR: $SHIM: fail to get config: open $SETTINGS: No such file or directory"
expect_eq "no settings file, create: runc not started" "$(started)" no
reset
run PATH="$P" -- "$SHIM" state x
expect_eq "no settings file, state: handed to runc, silent" "$RC/$(started)/$ERR" 0/yes/

settings '[jentor-container-runtime]
debug_runtime = 3'
run PATH="$P" -- "$SHIM" create x
expect_eq "non-string key: status 1" "$RC" 1
expect_match "non-string key: message" "$ERR" \
  "$TS ERROR: $SHIM: fail to get config: jentor-container-runtime.debug_runtime must be a string"

settings '[jentor-container-runtime'
run PATH="$P" -- "$SHIM" create x
expect_eq "invalid TOML: status 1" "$RC" 1
expect_match "invalid TOML: context" "$ERR" "$TS ERROR: $SHIM: fail to get config: .*line 1.*"
reset
run PATH="$P" -- "$SHIM" state x
expect_eq "invalid TOML, state: handed to runc, silent" "$RC/$(started)/$ERR" 0/yes/

# A debug log that cannot be opened: the command goes on; only a create says so.
settings '[jentor-container-runtime]
debug_runtime = ""'
reset
run PATH="$P" -- "$SHIM" state x
expect_eq "empty log path, state: handed to runc, silent" "$RC/$(started)/$ERR" 0/yes/
reset
run PATH="$P" -- "$SHIM" create x
expect_match "empty log path, create: a warning, then the create (no config.json here)" "$ERR" \
  "$TS WARNING: $SHIM: fail to open debug log file: open : No such file or directory; going on without it
$TS ERROR: $SHIM: open OCI spec file: open $W/cwd/config.json: No such file or directory"

settings '[jentor-container-runtime]
debug_runtime = "logs/rel.log"'
mkdir -p logs
run PATH="$P" -- "$SHIM" state x
expect_eq "relative log path: opened in the working directory" "$(rd logs/rel.log | grep -c Version)" 1
expect_eq "relative log path: mode 0644 less umask 022" "$(stat -c %a logs/rel.log 2>/dev/null)" 644

settings '# debug log at its default'
reset
run PATH="$P" -- "$SHIM" state x
expect_eq "default log /dev/null: hand-off" "$RC/$(started)" 0/yes

# --- the pass-through ---
settings "[jentor-container-runtime]
debug_runtime = \"$LOG\""
reset
echo 7 >"$BIN/status"
run PATH="$P" A=1 -- "$SHIM" --root /r state x
expect_eq "runc's exit status passed through" "$RC" 7
expect_eq "stdout silent, stderr silent" "$OUT|$ERR" "|"
expect_eq "argv: found path replaces element 0" "$(rd "$BIN/argv")" "$BIN/runc
--root
/r
state
x"
expect_eq "working directory kept" "$(rd "$BIN/cwd")" "$W/cwd"
expect_match "debug log lines" "$(rd "$LOG")" "$TS Jentor-continer-runtime Version: v$VERSION
$TS Running $SHIM
$TS Command is not \"create\", executing runc doing nothing
$TS Runc path: $BIN/runc"

reset
run -- "$EXEC_ENV" "PATH=$P" "A=1" "" "B=2" "A=3" "NOEQ" "PATH=/nowhere" -- "$SHIM" state
expect_eq "environment: first entry of a name, empty dropped, no PATH added" \
  "$(rd "$BIN/environ")" "PATH=$P
A=1
B=2
NOEQ"
expect_eq "only element 0 reaches runc" "$(rd "$BIN/argv")" "$BIN/runc
state"

reset
run -- "$EXEC_ENV" "PATH=$P" -- "$SHIM"
expect_eq "command line of element 0 only: runc gets its path alone" "$(rd "$BIN/argv")" "$BIN/runc"

# --- the scan ---
# create and run read their own options, wherever they stand: a bundle option without a value
# stops the run.
for cl in "create x --bundle" "run x -b" "--root /r create --bundle /d -b"; do
  reset
  # shellcheck disable=SC2086 # the command line, split into its words
  run PATH="$P" -- "$SHIM" $cl
  expect_eq "'$cl': status 1, runc not started" "$RC/$(started)" 1/no
  expect_match "'$cl': message" "$ERR" \
    "$TS ERROR: $SHIM: fail to get args: bundle option needs an argument"
done
# Every other command is handed over untouched, whatever follows the command word.
# So is a create or run that asks for help: runc prints it, nothing is read or written (and the
# working directory is no bundle).
for cl in "state x -b" "exec x ls --bundle" "--root create state x" "--log -b list" "create -h" \
  "run x --help" "create --help -b" "-h create x"; do
  reset
  # shellcheck disable=SC2086 # the command line, split into its words
  run PATH="$P" -- "$SHIM" $cl
  expect_eq "'$cl': handed to runc unchanged" "$RC/$(rd "$BIN/argv" | tail -n +2 | tr '\n' ' ')" \
    "0/$cl "
  expect_eq "'$cl': hand-off logged" "$(rd "$LOG" | grep -c 'Command is not "create"')" 1
done

# The error exit: the debug-log line first, then the stderr line with the program name.
reset
run PATH="$P" -- bash -c "exec \"$SHIM\" create x -b 2>>\"$LOG\""
expect_match "error exit: both lines, debug log first" "$(rd "$LOG" | tail -n 2)" \
  "$TS ERROR: fail to get args: bundle option needs an argument
$TS ERROR: $SHIM: fail to get args: bundle option needs an argument"

# --- finding runc ---
reset
mkdir -p "$W/p1/runc" "$W/p2"
printf '#!/bin/sh\n' >"$W/p2/runc" && chmod 644 "$W/p2/runc"
run PATH="$W/p1:$W/p2:$BIN" -- "$SHIM" state x
expect_eq "directory and non-executable runc skipped" "$(rd "$BIN/argv" | head -n 1)" "$BIN/runc"

reset
mkdir -p "$W/p3"; ln -sf "$BIN/runc" "$W/p3/runc"
run PATH="$W/p3:$BIN" -- "$SHIM" state x
expect_eq "symlink: the link's own path is passed" "$(rd "$BIN/argv" | head -n 1)" "$W/p3/runc"

reset
run PATH="/nowhere" -- "$SHIM" state x
expect_eq "runc not found: status 1" "$RC" 1
expect_match "runc not found: message" "$ERR" \
  "$TS ERROR: $SHIM: find runc path: exec: \"runc\": executable file not found in \\\$PATH"
expect_eq "runc not found: no Runc path line" "$(rd "$LOG" | grep -c 'Runc path')" 0

reset
(cd "$BIN" && run PATH=":/nowhere" -- "$SHIM" state x && echo "$RC" >"$W/rc")
expect_eq "empty PATH entry: relative path runc as element 0" "$(rd "$BIN/argv" | head -n 1)" runc
expect_match "empty PATH entry: logged" "$(rd "$LOG" | grep 'Runc path')" "$TS Runc path: runc"

mkdir -p "$W/bad" && head -c 64 /dev/zero >"$W/bad/runc" && chmod 755 "$W/bad/runc"
reset
run PATH="$W/bad" -- "$SHIM" state x
expect_eq "exec fails: status 1" "$RC" 1
expect_match "exec fails: message" "$ERR" "$TS ERROR: $SHIM: exec runc binary: Exec format error"
expect_match "exec fails: Runc path logged first" "$(rd "$LOG" | tail -n 2)" \
  "$TS Runc path: $W/bad/runc
$TS ERROR: exec runc binary: Exec format error"

# PATH unset or empty: the default list finds the real runc.
for how in unset empty; do
  if [ $how = unset ]; then run -- "$EXEC_ENV" -- "$SHIM" --version
  else run -- "$EXEC_ENV" PATH= -- "$SHIM" --version; fi
  expect_match "PATH $how: its own version line, then the real runc's" "$RC/$(head -2 <<<"$OUT" | tr '\n' '|')" \
    "0/jentor-container-runtime v[0-9]+[.][0-9]+[.][0-9]+[^|]*[|]runc version .*"
done
# Only the version flag among the global options prints it: "-v" too (runc's short form), but
# not a container named --version.
for cl in "-v" "--root /r --version"; do
  reset
  # shellcheck disable=SC2086 # the command line, split into its words
  run PATH="$P" -- "$SHIM" $cl
  expect_match "'$cl': the shim's version line, then runc with the same arguments" \
    "$RC/${OUT%%$'\n'*}/$(rd "$BIN/argv" | tail -n +2 | tr '\n' ' ')" \
    "0/jentor-container-runtime v.*/$cl "
done
reset
run PATH="$P" -- "$SHIM" state --version
expect_eq "state --version: no version line" "$RC/$OUT" "0/"

cli_done
