#!/bin/bash
# jentor-ctk config show|set|check on the settings file of a private /etc (and on files given with
# --config), against the shim's create reading the same file.
#   ctk_config.sh CTK SHIM FAKE_RUNC
set -uo pipefail
source "$(dirname "$0")/lib.sh"
cli_enter "$@"
umask 022
CTK=$(realpath "$3") SHIM=$(realpath "$4") FAKE=$(realpath "$5")
BIN=$W/bin B=$W/bundle F=$W/conf/settings.toml
mkdir -p "$BIN" "$B" "$W/conf"
cp "$FAKE" "$BIN/runc"

# create: the shim's create on a bundle that asks for no device; CRC and CERR.
create() {
  printf '{"ociVersion":"1.1.0","process":{"env":[]}}' >"$B/config.json"
  run PATH="$BIN:/usr/sbin:/usr/bin:/sbin:/bin" -- "$SHIM" create --bundle "$B" config-test
  CRC=$RC CERR=$ERR
}

# --- show ---
nosettings
run -- "$CTK" config show
expect_eq "show without a settings file: every default, and that creates fail" "$RC|$ERR|$OUT" "0||$(cat <<TEXT
settings file: $SETTINGS (missing: every create fails until it exists)
KEY                           VALUE        FROM
debug_runtime                 "/dev/null"  default
accept_env_when_unprivileged  true         default
accept_device_list_as_mounts  false        default
library_timeout_ms            10000        default
runtimes                      ["runc"]     default
TEXT
)"
run -- "$CTK" config show --format json
expect_eq "show --format json: the file, whether it exists, each value typed and its source" \
  "$RC|$(echo "$OUT" | jq -c '[.file, .exists, .settings.library_timeout_ms, .settings.runtimes.value]')" \
  "0|[\"$SETTINGS\",false,{\"value\":10000,\"type\":\"positive integer (milliseconds)\",\"from\":\"default\"},[\"runc\"]]"

# --- set: KEY=VALUE|the line it writes (each on the file the one before left) ---
for c in "debug_runtime=$W/debug.log|debug_runtime = \"$W/debug.log\"" \
         "accept_env_when_unprivileged=false|accept_env_when_unprivileged = false" \
         "jentor-container-runtime.accept_device_list_as_mounts=true|accept_device_list_as_mounts = true" \
         "library_timeout_ms=2500|library_timeout_ms = 2500" \
         "runtimes=crun, runc|runtimes = [\"crun\", \"runc\"]" \
         "accept_env_when_unprivileged=true|accept_env_when_unprivileged = true"; do
  run -- "$CTK" config set "${c%%|*}"
  expect_eq "set ${c%%|*}: exit 0, the line in the file" "$RC|$ERR|$(grep -cxF "${c#*|}" "$SETTINGS")" "0||1"
done
expect_eq "set made the file at the default path, one table, each key once" "$(cat "$SETTINGS")" \
  "[jentor-container-runtime]
debug_runtime = \"$W/debug.log\"
accept_env_when_unprivileged = true
accept_device_list_as_mounts = true
library_timeout_ms = 2500
runtimes = [\"crun\", \"runc\"]"
run -- "$CTK" config show --format json
expect_eq "show after set: the file's values, from the file" \
  "$RC|$(echo "$OUT" | jq -c '[.exists, ([.settings[] | .from] | unique), .settings.accept_env_when_unprivileged.value]')" \
  '0|[true,["file"],true]'
run -- "$CTK" config set library_timeout_ms=2500
expect_eq "set to the value in force: said, the file untouched" "$RC|$OUT" "0|$SETTINGS: library_timeout_ms is already 2500"
nosettings
run -- "$CTK" config set debug_runtime="$W/made.log"
create
expect_eq "the create reads the file set made: it writes the debug log named there" \
  "$RC|$CRC|$([ -s "$W/made.log" ] && echo written)" "0|0|written"

# Refused: KEY=VALUE|exit status|standard error (regex). Nothing is written.
printf '# mine\n[jentor-container-runtime]\nlibrary_timeout_ms = 700  # mine too\n' >"$F"
before=$(cat "$F")
for c in "nokey|2|jentor-ctk config set: give KEY=VALUE, .* not \"nokey\" \(see --help\)" \
         "=true|2|jentor-ctk config set: give KEY=VALUE, .*" \
         "debug_runtim=/x|2|jentor-ctk config set: unknown key \"debug_runtim\": did you mean \"debug_runtime\"\? .*" \
         "accept_env_when_unprivileged=yes|2|.*accept_env_when_unprivileged is a boolean: give true or false, not \"yes\"" \
         "library_timeout_ms=12ms|2|.*library_timeout_ms is a positive integer \(milliseconds\), not \"12ms\"" \
         "library_timeout_ms=0|1|jentor-ctk config set: not written: jentor-container-runtime.library_timeout_ms must be a positive integer \(milliseconds\), not 0 .*" \
         "runtimes=bin/crun|1|jentor-ctk config set: not written: jentor-container-runtime.runtimes must be .*, not \"bin/crun\" .*" \
         "runtimes=|1|jentor-ctk config set: not written: jentor-container-runtime.runtimes must be .*"; do
  IFS='|' read -r arg want rx <<<"$c"
  run -- "$CTK" config set --config "$F" "$arg"
  expect_match "set \"$arg\": refused ($want), named" "$RC $ERR" "$want $rx"
  [ "$(cat "$F")" = "$before" ] || fail "set \"$arg\" changed the file: $(cat "$F")"
done
run -- "$CTK" config set --config "$F"
expect_match "set without KEY=VALUE is a usage error" "$RC $ERR" "2 .*KEY=VALUE is required.*"

# --config: comments, other tables, mode and owner kept; the file replaced by a rename.
printf '# mine\n[jentor-container-runtime]\n# the timeout\nlibrary_timeout_ms = 700  # mine too\n\n[elsewhere]\nkeep = "this"\n' >"$F"
chmod 640 "$F"
chown 123:45 "$F"
inode=$(stat -c %i "$F")
run -- "$CTK" config set --config "$F" debug_runtime=/dev/null
expect_eq "set --config: the rest of the file kept, the key added to its table" "$RC|$OUT|$(cat "$F")" \
  "0|$F: set debug_runtime (updated)|# mine
[jentor-container-runtime]
# the timeout
library_timeout_ms = 700  # mine too
debug_runtime = \"/dev/null\"

[elsewhere]
keep = \"this\""
expect_eq "... mode and owner kept, a new file renamed over the old one" \
  "$(stat -c '%a %u:%g' "$F") $([ "$(stat -c %i "$F")" != "$inode" ] && echo renamed)" "640 123:45 renamed"
run -- "$CTK" config set --config "$F" library_timeout_ms=900
expect_eq "set --config: an existing key changed where it is, its comment kept" \
  "$RC|$(grep -n library_timeout_ms "$F")" "0|4:library_timeout_ms = 900  # mine too"
mkdir -p "$W/ro" && mount -t tmpfs -o ro tmpfs "$W/ro"
run -- "$CTK" config set --config "$W/ro/settings.toml" library_timeout_ms=900
expect_match "set into a read-only directory fails, naming the path" "$RC|$ERR" "1\|jentor-ctk config set: .*$W/ro.*"

# --- check: the file's text|exit status|standard error (regex) ---
mkfifo "$W/log.fifo"
mkdir -p "$W/log.dir"
for c in "[jentor-container-runtime]\ndebug_runtime = \"$W/debug.log\"\n|0|" \
         "[jentor-container-runtime]\ndebug_runtime = \"$W/fresh.log\"\n|0|" \
         "[jentor_container_runtime]\nx = 1\n[jentor-container-runtime]\naccept_env_when_unpriviliged = false\naccept_device_list_as_mounts = \"yes\"\nlibrary_timeout_ms = -5\nruntimes = []\n|1|jentor-ctk config check: table \"jentor_container_runtime\" \(line 1 of $F\) is not read: did you mean \"jentor-container-runtime\"\?
jentor-ctk config check: unknown key \"accept_env_when_unpriviliged\" in \[jentor-container-runtime\] \(line 4 of $F\): did you mean \"accept_env_when_unprivileged\"\?
jentor-ctk config check: jentor-container-runtime.accept_device_list_as_mounts must be a boolean
jentor-ctk config check: jentor-container-runtime.runtimes must be a non-empty array .*
jentor-ctk config check: jentor-container-runtime.library_timeout_ms must be a positive integer \(milliseconds\), not -5" \
         "[jentor-container-runtime]\ndebug_runtime = 7\n|1|jentor-ctk config check: jentor-container-runtime.debug_runtime must be a string" \
         "[jentor-container-runtime\n|1|jentor-ctk config check: .*\(at line 1, column .* of '$F'\)" \
         "[jentor-container-runtime]\ndebug_runtime = \"$W/no/such/dir/d.log\"\n|1|jentor-ctk config check: the debug log $W/no/such/dir/d.log does not exist and cannot be created in $W/no/such/dir: No such file or directory" \
         "[jentor-container-runtime]\ndebug_runtime = \"$W/log.dir\"\n|1|jentor-ctk config check: the debug log $W/log.dir cannot be written: open $W/log.dir: Is a directory .*" \
         "[jentor-container-runtime]\ndebug_runtime = \"$W/log.fifo\"\n|1|jentor-ctk config check: the debug log $W/log.fifo cannot be written: .*no process reads.*" \
         "[jentor-container-runtime]\ndebug_runtime = \"$W/ro/d.log\"\n|1|jentor-ctk config check: the debug log $W/ro/d.log does not exist and cannot be created in $W/ro: Read-only file system"; do
  text=${c%%|*} rest=${c#*|}
  want=${rest%%|*} rx=${rest#*|}
  # shellcheck disable=SC2059 # the table's texts hold \n on purpose
  printf "$text" >"$F"
  run -- "$CTK" config check --config "$F"
  out=$([ "$want" = 0 ] && echo "$F: no problems")
  expect_match "check: $(head -c 60 "$F" | tr '\n' ' ')...: exit $want, each problem named" "$RC|$OUT|$ERR" "$want\\|$out\\|$rx"
done
expect_eq "check writes nothing: no debug log made" "$([ -e "$W/fresh.log" ] && echo made)" ""
printf '[jentor_container_runtime]\n[jentor-container-runtime]\ndebug_runtime = 7\n' >"$SETTINGS"
run -- "$CTK" config check
first=$(echo "$ERR" | head -1)
create
expect_eq "check's first problem is the create's own error" "$CRC|$(grep -c -F "${first#jentor-ctk config check: }" <<<"$CERR")" "1|1"
run -- "$CTK" config check --format json
expect_eq "check --format json: ok and every problem" "$RC|$(echo "$OUT" | jq -c '[.file, .ok, (.problems | length)]')" \
  "1|[\"$SETTINGS\",false,2]"
nosettings
run -- "$CTK" config check
expect_match "check without a settings file: exit 1, creates fail without it" "$RC|$ERR" \
  "1\|jentor-ctk config check: $SETTINGS does not exist: every create fails without it .*"
run -- "$CTK" config show --config "$W/log.dir"
expect_match "show of a directory fails, naming it" "$RC|$ERR" "1\|jentor-ctk config show: .*$W/log.dir.*"
umount "$W/ro"
for words in "config" "config bogus"; do
  read -ra w <<<"$words"
  run -- "$CTK" "${w[@]}"
  expect_match "jentor-ctk $words: a usage error" "$RC" 2
done
cli_done
