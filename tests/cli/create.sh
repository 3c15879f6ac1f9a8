#!/bin/bash
# The create path as an engine runs it: config.json rewritten with the nodes that
# JENTOR_VISIBLE_DEVICES selects on a simulated host (the simulated libjtml.so, real nodes in a
# private tmpfs /dev), then handed to a recording runc; every failure leaves config.json unchanged.
#   create.sh SHIM FAKE_RUNC SIM_DIR
# Node lists and command lines are split into words on purpose (SC2086); the helpers are called
# by name from tables (SC2317); ls only counts the entries of directories the test made (SC2012).
# shellcheck disable=SC2086,SC2317,SC2012
set -uo pipefail
source "$(dirname "$0")/../e2e/lib.sh" # JCR_NODES: the simulated host's nodes
CLI_NODES="${JCR_NODES[*]}"
source "$(dirname "$0")/lib.sh"
cli_enter "$@"
umask 022
SHIM=$(realpath "$3") FAKE=$(realpath "$4") SIM=$(realpath "$5")
BIN=$W/bin LOG=$W/debug.log B=$W/bundle
mkdir -p "$BIN" "$B"
cp "$FAKE" "$BIN/runc"
settings "[jentor-container-runtime]
debug_runtime = \"$LOG\""
P="$BIN:/usr/sbin:/usr/bin:/sbin:/bin"
runc spec --bundle "$W" # the indented config.json that runc writes
BASE=$W/config.json

# Two JX300 cards (library numbers 3 and 7) with two dies each: the end-to-end tests' host.
cp "$(dirname "$0")/../data/hosts/two-cards.toml" "$W/jx300.toml"
# Two JT24 cards: the PCIe nodes belong to each die, never to the card.
cp "$(dirname "$0")/../data/hosts/two-jt24.toml" "$W/jt24.toml"

# card NAMES...: the node names of a card's dies or of single dies, as the builders list them.
jx_card0="jtpcie0 jtpcie_ver0 jtpcie_ctl0 jtacc0 dri/renderD128 jtvideo0 jtacc1 dri/renderD129 jtvideo1"
jx_card1="jtpcie1 jtpcie_ver1 jtpcie_ctl1 jtacc2 dri/renderD130 jtvideo2 jtacc3 dri/renderD131 jtvideo3"
jx_die11="jtpcie1 jtpcie_ver1 jtpcie_ctl1 jtacc3 dri/renderD131 jtvideo3"
jt_die00="jtpcie0 jtpcie_ver0 jtpcie_ctl0 jtacc0 dri/renderD128 jtvideo0"
jt_die01="jtpcie1 jtpcie_ctl1 jtacc1 dri/renderD129 jtvideo1"
jt_card1="jtpcie_ver1 jtacc2 dri/renderD130 jtvideo2"

# number NAME: "major minor mode" of a node as the fake /dev was built (mode in decimal).
number() {
  local ma mi mo
  IFS=: read -r _ _ ma mi mo <<<"$(printf '%s\n' "${JCR_NODES[@]}" | grep "^/dev/$1:")"
  echo "$ma $mi $((8#${mo:-666}))"
}
# want_devices NAME...: the linux.devices list after the rewrite (runc spec has none before).
want_devices() {
  local out="" n ma mi mo
  for n in "$@"; do
    read -r ma mi mo <<<"$(number "$n")"
    out+=",{\"path\":\"/dev/$n\",\"type\":\"c\",\"major\":$ma,\"minor\":$mi,\"fileMode\":$mo,\"uid\":0,\"gid\":0}"
  done
  echo "[${out#,}]"
}
# want_rules NAME...: runc spec's deny-all first, then one allow rule per node.
want_rules() {
  local out='{"allow":false,"access":"rwm"}' n ma mi mo
  for n in "$@"; do
    read -r ma mi mo <<<"$(number "$n")"
    out+=",{\"allow\":true,\"type\":\"c\",\"major\":$ma,\"minor\":$mi,\"access\":\"rwm\"}"
  done
  echo "[$out]"
}
# bundle VALUE: a fresh bundle whose container environment holds VALUE ("-": no variable).
bundle() {
  if [ "$1" = - ]; then cp "$BASE" "$B/config.json"
  else jq --arg v "JENTOR_VISIBLE_DEVICES=$1" '.process.env += [$v]' "$BASE" >"$B/config.json"; fi
  cp "$B/config.json" "$W/before.json"
  rm -f "$BIN"/{argv,environ,cwd} "$LOG"
}
started() { [ -e "$BIN/argv" ] && echo yes || echo no; }
unchanged() { cmp -s "$B/config.json" "$W/before.json" && echo yes || echo no; }
# my_lines: the create path's own debug-log lines, without timestamps.
my_lines() { rd "$LOG" | cut -c21- | grep -E '^(Bundle dirr|Using bundle|visibleDevices|nodePaths|Prestart|Runc path|ERROR)'; }
create() {  # create INVENTORY [ARG...]: the shim as an engine's create, with the library
  local inv=$1
  shift
  run PATH="$P" LD_LIBRARY_PATH="$SIM" JTML_SIM_INVENTORY="$W/$inv.toml" -- \
    "$SHIM" --root "$W/state" create --bundle "$B" "$@" ctr1
}

# --- success: the selected nodes after everything present, the control node first ---
# Chosen devices are visited in no fixed order, so with several chosen devices ("any") only the
# set of entries is compared; with one chosen device ("exact") the builders' order is checked too.
success() {  # success NAME exact|any INVENTORY VALUE NODE...
  local name=$1 order=$2 inv=$3 value=$4
  shift 4
  bundle "$value"
  create "$inv"
  expect_eq "$name: status 0, runc started" "$RC/$(started)" 0/yes
  local got want
  got=$(jq -c .linux.devices "$B/config.json")
  want=$(want_devices jttools "$@")
  if [ "$order" = any ]; then
    expect_eq "$name: control node first" "$(jq -c '.[0].path' <<<"$got")" '"/dev/jttools"'
    got=$(jq -c sort <<<"$got") want=$(jq -c sort <<<"$want")
  fi
  expect_eq "$name: devices" "$got" "$want"
  expect_eq "$name: one allow rule per entry, in entry order, after the deny-all" \
    "$(jq -c .linux.resources.devices "$B/config.json")" \
    "$(jq -c '[{allow: false, access: "rwm"}] + [.linux.devices[]
       | {allow: true, type, major, minor, access: "rwm"}]' "$B/config.json")"
  expect_eq "$name: one compact line" "$(wc -l <"$B/config.json")/$(jq -s length "$B/config.json")" 0/1
  expect_eq "$name: debug log" "$(my_lines)" "Using bundle file: $B/config.json
visibleDevices: $value
$(jq -r '.linux.devices[] | "nodePaths: \(.path)"' "$B/config.json")
Prestart hook added, executing runc
Runc path: $BIN/runc"
  expect_eq "$name: runc's argv" "$(rd "$BIN/argv")" "$BIN/runc
--root
$W/state
create
--bundle
$B
ctr1"
  expect_eq "$name: stdout silent" "$OUT" ""
  # Standard error carries only the library's own lines: the loader's and the JT24 info lines.
  expect_eq "$name: stderr holds only library lines" "$(grep -cvE \
    "^($TS lookupSymbol jtmlShutDown:0|time=\"[^\"]+\" level=info msg=\"devicePath:.*)$" <<<"$ERR")" 0
}
success "JX300 all" any jx300 all $jx_card0 $jx_card1
success "JX300 all with blanks" any jx300 " all " $jx_card0 $jx_card1
success "JX300 card" exact jx300 1 $jx_card1
success "JX300 die" exact jx300 1.1 $jx_die11
success "JX300 card and its die" exact jx300 0,0.1 $jx_card0
success "JT24 all" any jt24 all $jt_die00 $jt_die01 $jt_card1
success "JT24 card" exact jt24 0 $jt_die00 $jt_die01
success "JT24 die" exact jt24 0.1 $jt_die01
success "JT24 card and its die" any jt24 0.1,0 $jt_die00 $jt_die01

# A node already listed gets a second identical entry; entries from the engine stay first.
jq '.process.env += ["JENTOR_VISIBLE_DEVICES=1.1"]
  | .linux.devices = [{"path":"/dev/jttools","type":"c","major":121,"minor":0,"fileMode":8630}]' \
  "$BASE" >"$B/config.json"
rm -f "$BIN/argv"
create jx300
expect_eq "node already listed: status 0" "$RC" 0
expect_eq "node already listed: second entry after the engine's" \
  "$(jq -c '[.linux.devices[] | [.path, .fileMode]] | .[0:3]' "$B/config.json")" \
  '[["/dev/jttools",8630],["/dev/jttools",438],["/dev/jtpcie1",438]]'

# --- no device asked: rewritten all the same, nothing added ---
for value in - ""; do
  bundle "$value"
  create jx300
  expect_eq "value '$value': status 0, runc started" "$RC/$(started)" 0/yes
  expect_eq "value '$value': nothing added" \
    "$(jq -c '[.linux.devices, .linux.resources.devices]' "$B/config.json")" \
    '[null,[{"allow":false,"access":"rwm"}]]'
  expect_eq "value '$value': one compact line, shorter, no stale tail" \
    "$(wc -l <"$B/config.json")/$(($(stat -c %s "$B/config.json") < $(stat -c %s "$W/before.json")))/$(jq -s length "$B/config.json")" \
    0/1/1
  expect_eq "value '$value': no visibleDevices line" "$(my_lines | grep -c visibleDevices)" 0
done

# --- failures: status 1, both error lines, config.json byte-identical, runc not started ---
failure() {  # failure NAME CONTEXT-AND-ERROR (regex)
  expect_eq "$1: status 1, unchanged, runc not started" "$RC/$(unchanged)/$(started)" 1/yes/no
  expect_match "$1: stderr" "$(tail -n 1 <<<"$ERR")" "$TS ERROR: $SHIM: $2"
  expect_match "$1: debug log" "$(my_lines | tail -n 1)" "ERROR: $2"
}
for inv in jx300 jt24; do
  for value in 2 0.2 "0," "all,0" ALL; do
    bundle "$value"
    create $inv
    failure "$inv unknown identifier '$value'" "addDevice error: device not found"
  done
done

# Odd values (given as JSON texts) reach selection as they are and fail there, never half-way
# through the rewrite.
for value in '"\u0000"' '" "' '"0\n1"' '"%s%n"' '"\u00ff\u2028"'; do
  jq --argjson v "$value" '.process.env += ["JENTOR_VISIBLE_DEVICES=" + $v]' "$BASE" >"$B/config.json"
  cp "$B/config.json" "$W/before.json"
  rm -f "$BIN/argv" "$LOG"
  create jx300
  failure "value $value" "addDevice error: device not found"
done

bundle 0
run PATH="$P" JTML_SIM_INVENTORY="$W/jx300.toml" -- "$SHIM" create --bundle "$B" ctr1
failure "library not on the loader path" "addDevice error: .+"

mv /dev/jttools "$W/jttools.saved"
bundle 0
create jx300
failure "missing control node" \
  'addDevice error: failed to add /dev/jttools to spec : &jcr.textError\{s:"failed to get device info : 0x2"\}'
ln -s /dev/jtacc0 /dev/jttools
bundle 0
create jx300
failure "control node as a symlink" \
  'addDevice error: failed to add /dev/jttools to spec : &jcr.textError\{s:"failed to get device info : &jcr.textError\{s:\\"not a device node\\"\}"\}'
rm /dev/jttools && mv "$W/jttools.saved" /dev/jttools

deep=$(printf '%*s' 20000 '' | tr ' ' '[')
for text in "" "{" '{"ociVersion": 1}' '{} {}' "{\"process\": $deep"; do
  printf '%s' "$text" >"$B/config.json"
  cp "$B/config.json" "$W/before.json"
  rm -f "$BIN/argv" "$LOG"
  create jx300
  failure "malformed config.json '${text:0:20}'" "unmarshal OCI spec file: .+"
done

# A config.json the process cannot open for writing fails even when no device is asked for.
mkdir -p "$W/ro"
bundle -
mount --bind "$B" "$W/ro" && mount -o remount,bind,ro "$W/ro"
run PATH="$P" -- "$SHIM" create --bundle "$W/ro" ctr1
failure "read-only config.json" "open OCI spec file: open $W/ro/config.json: Read-only file system"
umount "$W/ro"

mkdir -p "$W/empty"
rm -f "$BIN/argv"
run PATH="$P" -- "$SHIM" create --bundle "$W/empty" ctr1
expect_eq "missing config.json: status 1, none created" "$RC/$(ls "$W/empty" | wc -l)/$(started)" 1/0/no
expect_match "missing config.json: stderr" "$ERR" \
  "$TS ERROR: $SHIM: open OCI spec file: open $W/empty/config.json: No such file or directory"

# --- where the bundle comes from ---
bundle -
run PATH="$P" -- "$SHIM" create --bundle "$B/" ctr1
expect_eq "trailing slash: doubled in the path" "$RC/$(my_lines | head -n 1)" \
  "0/Using bundle file: $B//config.json"

bundle -
(cd "$B" && run PATH="$P" PWD="$B" -- "$SHIM" create ctr1)
expect_eq "no bundle option: the working directory" "$(my_lines | head -n 2)" \
  "Bundle dirrectory path is empty, using working directory: $B
Using bundle file: $B/config.json"
expect_eq "no bundle option: rewritten" "$(unchanged)" no

mkdir -p "$W/gone"
rm -f "$LOG"
(cd "$W/gone" && rmdir "$W/gone" && run PATH="$P" PWD="$W/gone" -- "$SHIM" create ctr1 &&
  echo "$RC" >"$W/rc" && echo "$ERR" >"$W/err")
expect_eq "working directory removed: status 1" "$(rd "$W/rc")" 1
expect_match "working directory removed: message" "$(rd "$W/err")" \
  "$TS ERROR: $SHIM: get working directory: getwd: No such file or directory"

# The bundle runc reads, in every form runc accepts, and from another bundle's directory.
mkdir -p "$W/other" && cp "$BASE" "$W/other/config.json"
for form in "create --bundle=$B" "create -b=$B" "create -bundle $B" "create -b /nowhere -b $B" \
  "run -d --bundle $B" "create --pid-file $W/pid ctr1 --bundle $B --"; do
  bundle -
  (cd "$W/other" && run PATH="$P" PWD="$W/other" -- "$SHIM" --log "$W/log.json" --log-format json $form)
  expect_eq "'$form': this bundle rewritten, the working directory's untouched" \
    "$RC/$(unchanged)/$(cmp -s "$W/other/config.json" "$BASE" && echo same)" 0/no/same
  expect_eq "'$form': runc gets the command line unchanged" "$(rd "$BIN/argv" | tail -n +2 | tr '\n' ' ')" \
    "--log $W/log.json --log-format json $form "
done

# Other commands are handed over, whatever their arguments read.
for cl in "state create" "--root create state x" "exec x ls -b $B" "spec --bundle $B"; do
  bundle -
  (cd "$B" && run PATH="$P" PWD="$B" -- "$SHIM" $cl)
  expect_eq "'$cl': handed over, config.json untouched" "$RC/$(unchanged)/$(my_lines | grep -c 'Using bundle')" 0/yes/0
  expect_eq "'$cl': runc gets the command line unchanged" "$(rd "$BIN/argv" | tail -n +2 | tr '\n' ' ')" "$cl "
done
bundle -
(cd "$B" && run PATH="$P" -- bash -c "exec -a create \"$SHIM\" state x")
expect_eq "element 0 'create' is only the program's name" "$RC/$(unchanged)/$(started)" 0/yes/yes

# An entry without "=" before the variable does not hide it.
jq '.process.env = ["NOEQUALS"] + .process.env + ["JENTOR_VISIBLE_DEVICES=1.1"]' "$BASE" >"$B/config.json"
rm -f "$LOG"
create jx300
expect_eq "entry without '=' first: devices still added" "$RC/$(jq -c '[.linux.devices[].path]' "$B/config.json")" \
  "0/$(jq -c '[.[].path]' <<<"$(want_devices jttools $jx_die11)")"
expect_eq "entry without '=' first: logged" "$(rd "$LOG" | grep -c 'environment error')" 1

# --- config.json is replaced by a new file, never rewritten in place ---
bundle 0
chown 1234:5678 "$B/config.json" && chmod 0640 "$B/config.json"
ino=$(stat -c %i "$B/config.json")
create jx300
expect_eq "replaced: status 0, a new file with the owner and mode kept, nothing left beside it" \
  "$RC/$([ "$(stat -c %i "$B/config.json")" != "$ino" ] && echo new)/$(stat -c '%u:%g %a' "$B/config.json")/$(ls -A "$B" | tr '\n' ' ')" \
  "0/new/1234:5678 640/config.json "

# A link is replaced by the new file; its target keeps its bytes.
bundle 0
mv "$B/config.json" "$W/target.json" && ln -s "$W/target.json" "$B/config.json"
create jx300
expect_eq "config.json a link: replaced by a regular file with the devices, target untouched" \
  "$RC/$(stat -c %F "$B/config.json")/$(jq '.linux.devices | length' "$B/config.json")/$(cmp -s "$W/target.json" "$W/before.json" && echo same)" \
  "0/regular file/10/same"

# Only when the bundle directory cannot be written to is config.json rewritten in place.
mkdir -p "$W/rodir"
bundle 0
cp "$B/config.json" "$W/rw.json"
mount --bind "$B" "$W/rodir" && mount -o remount,bind,ro "$W/rodir" && mount --bind "$W/rw.json" "$W/rodir/config.json"
ino=$(stat -c %i "$W/rw.json")
run PATH="$P" LD_LIBRARY_PATH="$SIM" JTML_SIM_INVENTORY="$W/jx300.toml" -- "$SHIM" create --bundle "$W/rodir" ctr1
expect_eq "read-only bundle directory, writable config.json: rewritten in place" \
  "$RC/$([ "$(stat -c %i "$W/rw.json")" = "$ino" ] && echo same)/$(jq '.linux.devices | length' "$W/rw.json")" 0/same/10
umount "$W/rodir/config.json" && umount "$W/rodir"

# --- config.json that is not a regular file: refused at once, left as it is ---
mkdir -p "$W/adir"
for kind in fifo directory link-to-directory link-to-zero link-to-device; do
  rm -rf "$B/config.json"
  case $kind in
    fifo) mkfifo "$B/config.json"; what="a FIFO" ;;
    directory) mkdir "$B/config.json"; what="a directory" ;;
    link-to-directory) ln -s "$W/adir" "$B/config.json"; what="a symbolic link to a directory" ;;
    link-to-zero) ln -s /dev/zero "$B/config.json"; what="a symbolic link to a character device" ;;
    link-to-device) ln -s /dev/jttools "$B/config.json"; what="a symbolic link to a character device" ;;
  esac
  type=$(stat -c %F "$B/config.json")
  rm -f "$BIN/argv" "$LOG"
  run PATH="$P" -- timeout 10 "$SHIM" create --bundle "$B" ctr1
  expect_eq "config.json $kind: status 1 at once, left as it was, runc not started" \
    "$RC/$(stat -c %F "$B/config.json")/$(started)" "1/$type/no"
  expect_match "config.json $kind: message" "$ERR" \
    "$TS ERROR: $SHIM: open OCI spec file: open $B/config.json: $what, not a regular file"
done
rm -rf "$B/config.json"

# --- a full disk: the original stays, nothing is left beside it ---
# About 700 KB of annotations, indented as engines write it.
jq '.annotations = ([range(0; 17000) | {key: "key\(.)", value: "annotation value \(.)"}] | from_entries)' \
  "$BASE" >"$W/big.json"
mkdir -p "$W/full" && mount -t tmpfs -o size=1m tmpfs "$W/full"
cp "$W/big.json" "$W/full/config.json"
rm -f "$BIN/argv"
run PATH="$P" -- "$SHIM" create --bundle "$W/full" ctr1
expect_eq "full disk: status 1, original unchanged, nothing left beside it, runc not started" \
  "$RC/$(cmp -s "$W/full/config.json" "$W/big.json" && echo same)/$(ls -A "$W/full" | tr '\n' ' ')/$(started)" \
  "1/same/config.json /no"
expect_match "full disk: message" "$ERR" \
  "$TS ERROR: $SHIM: write OCI spec file: write $W/full/\.config\.json\.[A-Za-z0-9]{6}: No space left on device"
umount "$W/full"

# --- a kill at any moment leaves the old file or the new one, whole ---
# The engine kills the shim at random moments of creates on the 700 KB file, spread over the
# time one create takes. A kill between the new file's creation and the rename leaves that file
# behind as .config.json.<6 characters>; runc never reads it, and it goes with the bundle
# directory.
cp "$W/big.json" "$B/config.json"
run PATH="$P" -- "$SHIM" create --bundle "$B" ctr1
cp "$B/config.json" "$W/big.new"
mkfifo "$W/never" && exec 9<>"$W/never" # read -t on it waits without starting a process
took=0
for i in 1 2 3 4 5; do
  cp "$W/big.json" "$B/config.json"
  t0=${EPOCHREALTIME/./}
  PATH="$P" "$SHIM" create --bundle "$B" ctr1 >/dev/null 2>&1
  t=$((${EPOCHREALTIME/./} - t0))
  [ $t -gt $took ] && took=$t
done
old=0 new=0 torn=0 left=0
for i in $(seq 1 ${KILLS:-100}); do
  cp "$W/big.json" "$B/config.json"
  PATH="$P" "$SHIM" create --bundle "$B" ctr1 >/dev/null 2>&1 &
  read -r -u 9 -t "$(printf '0.%06d' $((RANDOM * 32768 % (took + 1))))"
  kill -KILL $! 2>/dev/null
  wait $! 2>/dev/null
  if cmp -s "$B/config.json" "$W/big.json"; then old=$((old + 1))
  elif cmp -s "$B/config.json" "$W/big.new"; then new=$((new + 1))
  else torn=$((torn + 1)); fi
  for f in "$B"/.config.json.*; do
    [ -e "$f" ] || continue
    [[ "${f##*/}" =~ ^\.config\.json\.[A-Za-z0-9]{6}$ ]] && left=$((left + 1)) || torn=$((torn + 1))
    rm -f "$f"
  done
done
exec 9<&-
echo "     (a create takes up to ${took} us; $i kills: $old old, $new new, $left new files left behind)"
expect_eq "killed creates: config.json always old or new, whole" "$torn" 0

# --- stable IDs: a card keeps its ID when the library lists it elsewhere, or when a card leaves ---
# card3-die1 is die 1 of the card the library numbers 3, wherever it is listed; with card 3 gone,
# card7-die0 is position 0.0 now and still names card 7's die 0.
awk '/^\[\[card\]\]/{n++} n==2' "$W/jx300.toml" >"$W/card7.toml"
bundle card7-die0,card3-die1
create jx300
expect_eq "stable IDs: card 7's die 0 and card 3's die 1" "$RC $(jq -c '[.linux.devices[].path] | sort' "$B/config.json")" \
  "0 $(printf '/dev/%s\n' jttools jtpcie0 jtpcie_ver0 jtpcie_ctl0 jtacc1 dri/renderD129 jtvideo1 \
    jtpcie1 jtpcie_ver1 jtpcie_ctl1 jtacc2 dri/renderD130 jtvideo2 | jq -R . | jq -sc sort)"
bundle card7-die0
create card7
expect_eq "stable IDs: with card 3 gone, card7-die0 is still card 7's die 0" \
  "$RC $(jq -c '[.linux.devices[].path]' "$B/config.json")" \
  '0 ["/dev/jttools","/dev/jtpcie1","/dev/jtpcie_ver1","/dev/jtpcie_ctl1","/dev/jtacc2","/dev/dri/renderD130","/dev/jtvideo2"]'
bundle card3-die1
create card7
expect_eq "stable IDs: an ID whose card is gone fails, named, and resolves to no other card" \
  "$RC $(started) $(unchanged)|$(tail -1 <<<"$ERR" | cut -c21-)" \
  "1 no yes|ERROR: $SHIM: addDevice error: device not found: \"card3-die1\" is no card or die of this host now (a card removed, or an ID of another node); jentor-ctk list shows the IDs"
sed 's/^cardId = 7/cardId = 7\nbusId = "0000:3b:00.0"/' "$W/jx300.toml" >"$W/bus.toml"
bundle 0000:3b:00.0-die1,card3
create bus
expect_eq "stable IDs: a bus id names its card, -die<i> its die" \
  "$RC $(jq -c '[.linux.devices[].path] | length' "$B/config.json")" "0 16"

# --- settings are checked: a misspelt key or table fails a create, and only a create ---
for bad in 'accept_env_when_unpriviledged = false|unknown key "accept_env_when_unpriviledged" in [jentor-container-runtime] (line 3 of '"$SETTINGS"'): did you mean "accept_env_when_unprivileged"?' \
  '"accept_device_list_as_mounts " = true|unknown key "accept_device_list_as_mounts " in [jentor-container-runtime] (line 3 of '"$SETTINGS"'): did you mean "accept_device_list_as_mounts"?'; do
  settings "[jentor-container-runtime]
debug_runtime = \"$LOG\"
${bad%%|*}"
  bundle all
  create jx300
  expect_eq "settings ${bad%% =*}: the create fails, named, nothing started or changed" \
    "$RC $(started) $(unchanged)|$(tail -1 <<<"$ERR" | cut -c21-)" \
    "1 no yes|ERROR: $SHIM: fail to get config: ${bad#*|}"
  run PATH="$P" -- "$SHIM" state ctr1
  expect_eq "settings ${bad%% =*}: other commands still reach runc" "$(started)" yes
done
settings "[jentor_container_runtime]
accept_env_when_unprivileged = false"
bundle all
create jx300
expect_eq "settings: a near-miss table fails the create, named" "$RC $(started)|$(tail -1 <<<"$ERR" | cut -c21-)" \
  "1 no|ERROR: $SHIM: fail to get config: table \"jentor_container_runtime\" (line 1 of $SETTINGS) is not read: did you mean \"jentor-container-runtime\"?"

# --- a hung library: the create ends at library_timeout_ms, and nothing is left ---
printf '%s\n' '[behaviour]' 'hangInit = true' >>"$W/hang.toml"
cat "$W/jx300.toml" >>"$W/hang.toml"
settings "[jentor-container-runtime]
debug_runtime = \"$LOG\"
library_timeout_ms = 300"
bundle 0
t0=${EPOCHREALTIME/./}
run PATH="$P" LD_LIBRARY_PATH="$SIM" JTML_SIM_INVENTORY="$W/hang.toml" -- \
  "$SHIM" --root "$W/state" --log "$W/runc.log" --log-format json create --bundle "$B" ctr1
took=$(((${EPOCHREALTIME/./} - t0) / 1000))
want="addDevice error: the management library (libjtml.so) did not answer within 300 ms (library_timeout_ms): its function jtmlInit had not returned; check the library and the cards' driver (jentor-ctk list shows whether the library answers), or raise library_timeout_ms in $SETTINGS"
expect_eq "hung library: status 1 with the limit and the call named, runc not started, config.json unchanged" \
  "$RC $(started) $(unchanged)|$(tail -1 <<<"$ERR" | cut -c21-)" "1 no yes|ERROR: $SHIM: $want"
expect_eq "hung library: the debug log ends in the same error" "$(rd "$LOG" | tail -1 | cut -c21-)" "ERROR: $want"
expect_eq "hung library: the runtime log holds it as runc writes errors" \
  "$(jq -r '.level + " " + .msg' "$W/runc.log")" "error $want"
expect_match "hung library: the runtime log's time is RFC 3339" "$(jq -r .time "$W/runc.log")" \
  '[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})'
[ "$took" -ge 300 ] && [ "$took" -lt 5000 ] && took=ok
expect_eq "hung library: the create took the limit, not longer (no waiting for the library)" "$took" ok
expect_eq "hung library: no process of the create is left" "$(pgrep -f "$W/hang.toml" || true)" ""
settings "[jentor-container-runtime]
debug_runtime = \"$LOG\""

cli_done
