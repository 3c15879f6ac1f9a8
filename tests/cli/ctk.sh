#!/bin/bash
# jentor-ctk on a simulated host (the end-to-end tests' two-card /dev in a private mount
# namespace): list, explain and cdi generate for both card families. explain's JSON is checked
# against what the shim's create really writes into config.json for the same value.
#   ctk_cli.sh CTK SHIM FAKE_RUNC SIM_DIR VERSION COMMIT   (the build's version and commit, or "")
# Command words are split on purpose (SC2086); the bash -c programs take their arguments as $0 and
# "$@" (SC2016); ls only lists directories the test made (SC2010).
# shellcheck disable=SC2086,SC2016,SC2010
set -uo pipefail
source "$(dirname "$0")/../e2e/lib.sh" # JCR_NODES: the simulated host's nodes
CLI_NODES="${JCR_NODES[*]}"
source "$(dirname "$0")/lib.sh"
cli_enter "$@"
umask 022
CTK=$(realpath "$3") SHIM=$(realpath "$4") FAKE=$(realpath "$5") SIM=$(realpath "$6") VERSION=$7 COMMIT=$8
BIN=$W/bin B=$W/bundle
mkdir -p "$BIN" "$B" "$W/cdi" "$W/cdi-bare" "$W/cdi-die" # one spec of the kind per directory
cp "$FAKE" "$BIN/runc"
settings "[jentor-container-runtime]
debug_runtime = \"$W/debug.log\""

# The end-to-end host with PCI bus ids, and a JT24 host whose PCIe nodes come from each die.
sed -e '/^cardId = 3/a busId = "0000:3b:00.0"' -e '/^cardId = 7/a busId = "0000:af:00.0"' \
  "$(dirname "$0")/../data/hosts/two-cards.toml" >"$W/jx300.toml"
cp "$(dirname "$0")/../data/hosts/two-jt24.toml" "$W/jt24.toml"
: >"$W/none.toml"

# ctk INVENTORY ARG...: jentor-ctk on the simulated library with that inventory.
ctk() {
  local inv=$1
  shift
  run LD_LIBRARY_PATH="$SIM" JTML_SIM_INVENTORY="$W/$inv.toml" -- "$CTK" "$@"
}

# --- the command line ---
run -- "$CTK" --version
expect_eq "--version prints the build's version and commit" "$RC $OUT" \
  "0 jentor-ctk v$VERSION${COMMIT:+ (commit $COMMIT)}"
run -- "$CTK" --help
expect_match "--help lists every command" "$RC $(echo "$OUT" | grep -oE '^  (list|explain|labels|cdi|runtime|config)' | tr -d ' ' | tr '\n' ' ')" \
  "0 list explain labels cdi runtime config "
run -- "$CTK" cdi generate --help
expect_match "each command has --help" "$RC $OUT" "0 .*--output.*--format.*"
run -- "$CTK" explain
expect_match "explain without a value or a bundle is a usage error" "$RC $ERR" "2 .*VALUE or --bundle.*"
run -- "$CTK" explain 0 --bundle "$B"
expect_match "explain takes a value or a bundle, not both" "$RC" "2"
# Usage errors exit 2 and name what was not understood: WORDS|ERROR-REGEX.
for c in "bogus|jentor-ctk: unknown command \"bogus\" \(use list, explain, labels, cdi, runtime, config; .*" \
         "cdi bogus|jentor-ctk cdi: unknown command \"bogus\" \(use generate, list, validate; .*" \
         "runtime configure --engine nope|.*--engine: nope not in .*" \
         "list --format yaml|.*--format: yaml not in .*" \
         "list --bogus|.*--bogus.*" \
         "labels --replicas 0|.*--replicas: Value 0 not in range 1 to 64.*" \
         "labels --format yaml|.*--format: yaml not in .*" \
         "labels --rename-shared|jentor-ctk labels: --rename-shared applies only to shared devices: give --replicas 2 or more \(see --help\)" \
         "|.*A subcommand is required.*"; do
  read -ra words <<<"${c%%|*}"
  run -- "$CTK" "${words[@]}"
  expect_match "usage error \"${c%%|*}\": exit 2, named" "$RC|$OUT|$(echo "$ERR" | head -1)" "2||${c#*|}"
done
for words in "help" "cdi help"; do
  run -- "$CTK" $words
  expect_match "$words prints the help" "$RC|$ERR|$OUT" "0||.*Usage: .*"
done

# --- list ---
ctk jx300 list
expect_eq "list: the cards, dies and nodes of a JX300 host" "$RC|$ERR|$OUT" "0||$(cat <<'TEXT'
ID   STABLE ID          CARD  DIE  TYPE   FAMILY  BUS ID
0    0000:3b:00.0       3     -    JX300  JX300   0000:3b:00.0
0.0  0000:3b:00.0-die0  3     0    JX300  JX300
0.1  0000:3b:00.0-die1  3     1    JX300  JX300
1    0000:af:00.0       7     -    JX300  JX300   0000:af:00.0
1.0  0000:af:00.0-die0  7     0    JX300  JX300
1.1  0000:af:00.0-die1  7     1    JX300  JX300

NODE                 TYPE  NUMBERS  MODE  OWNER  IDENTIFIERS
/dev/jttools         c     121:0    0666  0:0    every identifier
/dev/jtpcie0         c     124:0    0666  0:0    0 0.0 0.1
/dev/jtpcie_ver0     c     125:0    0666  0:0    0 0.0 0.1
/dev/jtpcie_ctl0     c     126:0    0666  0:0    0 0.0 0.1
/dev/jtacc0          c     120:0    0666  0:0    0 0.0
/dev/dri/renderD128  c     122:128  0660  0:0    0 0.0
/dev/jtvideo0        c     123:0    0666  0:0    0 0.0
/dev/jtacc1          c     120:1    0666  0:0    0 0.1
/dev/dri/renderD129  c     122:129  0660  0:0    0 0.1
/dev/jtvideo1        c     123:1    0666  0:0    0 0.1
/dev/jtpcie1         c     124:1    0666  0:0    1 1.0 1.1
/dev/jtpcie_ver1     c     125:1    0666  0:0    1 1.0 1.1
/dev/jtpcie_ctl1     c     126:1    0666  0:0    1 1.0 1.1
/dev/jtacc2          c     120:2    0666  0:0    1 1.0
/dev/dri/renderD130  c     122:130  0660  0:0    1 1.0
/dev/jtvideo2        c     123:2    0666  0:0    1 1.0
/dev/jtacc3          c     120:3    0666  0:0    1 1.1
/dev/dri/renderD131  c     122:131  0660  0:0    1 1.1
/dev/jtvideo3        c     123:3    0666  0:0    1 1.1
TEXT
)"
ctk jt24 list --json
expect_eq "list --json: a JT24 host's cards, dies, bus ids and die nodes, standard error clean" \
  "$RC|$ERR|$(echo "$OUT" | jq -c '[.cards[] | {id, card, type, family, busId, dies: [.dies[] | [.id, .die, .nodes]]}]')" \
  '0||[{"id":"0","card":4,"type":"JT24","family":"JT24","busId":"0000:17:00.0","dies":[["0.0",0,["/dev/jtpcie0","/dev/jtpcie_ver0","/dev/jtpcie_ctl0","/dev/jtacc0","/dev/dri/renderD128","/dev/jtvideo0"]],["0.1",1,["/dev/jtpcie1","/dev/jtpcie_ctl1","/dev/jtacc1","/dev/dri/renderD129","/dev/jtvideo1"]]]},{"id":"1","card":6,"type":"JT24","family":"JT24","busId":"","dies":[["1.0",0,["/dev/jtpcie_ver1","/dev/jtacc2","/dev/dri/renderD130","/dev/jtvideo2"]]]}]'
expect_eq "list --json: a node's numbers, mode and owner from /dev" \
  "$(echo "$OUT" | jq -c '.nodes[] | select(.path == "/dev/dri/renderD129")')" \
  '{"path":"/dev/dri/renderD129","type":"c","major":122,"minor":129,"fileMode":432,"uid":0,"gid":0}'

# --- explain, against the create ---
# create VALUE: the shim's create on a bundle whose config.json holds the value; CREATED is the
# device entries and rules it wrote, CRC its exit status, CERR its standard error.
bundle() {
  printf '{"ociVersion":"1.1.0","process":{"env":["JENTOR_VISIBLE_DEVICES=%s"]}}' "$1" >"$B/config.json"
}
create() {
  bundle "$1"
  run LD_LIBRARY_PATH="$SIM" JTML_SIM_INVENTORY="$W/$INV.toml" PATH="$BIN:/usr/sbin:/usr/bin:/sbin:/bin" \
    -- "$SHIM" create --bundle "$B" ctk-test
  CRC=$RC CERR=$ERR
  CREATED=$(jq -c '{devices: (.linux.devices // []), rules: (.linux.resources.devices // [])}' "$B/config.json")
}
for INV in jx300 jt24; do
  for value in 0 1.1 "0,1.1" " 1 , 0.0" "0.0,0" all "" 2 0.2 "x,0"; do
    name="$INV explain \"$value\""
    ctk "$INV" explain --json "$value"
    ERC=$RC EOUT=$OUT EERR=$ERR
    bundle "$value"
    ctk "$INV" explain --json --bundle "$B"
    expect_eq "$name: --bundle gives the same answer" "$RC $OUT" "$ERC $EOUT"
    create "$value"
    if [ "$ERC" = 0 ]; then
      expect_eq "$name: exit 0, clean standard error, and the create succeeds" "$ERC $CRC|$EERR" "0 0|"
      expect_eq "$name: the same device entries and rules as the create writes, in order" \
        "$(echo "$EOUT" | jq -c '{devices, rules}')" "$CREATED"
    else
      expect_eq "$name: exit 1 when the create fails" "$ERC $CRC" "1 1"
      err=$(echo "$EOUT" | jq -r .error)
      expect_match "$name: the create's own error" "$CERR" ".*: $err"
    fi
  done
done
INV=jx300
ctk jx300 explain --json " 1 , 0.0"
expect_eq "explain: the identifiers understood" "$(echo "$OUT" | jq -c .identifiers)" '["1","0.0"]'
ctk jx300 explain 2
expect_eq "explain: a refused value, with the create's error and this host's identifiers" "$RC
$OUT" "1
JENTOR_VISIBLE_DEVICES=\"2\"
identifiers: 2
the create would fail: addDevice error: device not found
this host has: cards 0-1, dies 0.0-1.1"
ctk jt24 explain --json 1.1
expect_eq "explain: the identifiers of a host whose cards have different die counts" \
  "$RC $(echo "$OUT" | jq -r .available)" "1 cards 0-1, dies 0.0-0.1, 1.0"
ctk jx300 explain 1.1
expect_eq "explain: the table of what is added" "$RC
$OUT" "0
$(cat <<'TEXT'
JENTOR_VISIBLE_DEVICES="1.1"
identifiers: 1.1

the create adds these device entries, in this order:
DEVICE               TYPE  NUMBERS  MODE  OWNER
/dev/jttools         c     121:0    0666  0:0
/dev/jtpcie1         c     124:1    0666  0:0
/dev/jtpcie_ver1     c     125:1    0666  0:0
/dev/jtpcie_ctl1     c     126:1    0666  0:0
/dev/jtacc3          c     120:3    0666  0:0
/dev/dri/renderD131  c     122:131  0660  0:0
/dev/jtvideo3        c     123:3    0666  0:0

and these device cgroup rules:
RULE   TYPE  NUMBERS  ACCESS
allow  c     121:0    rwm
allow  c     124:1    rwm
allow  c     125:1    rwm
allow  c     126:1    rwm
allow  c     120:3    rwm
allow  c     122:131  rwm
allow  c     123:3    rwm
TEXT
)"
ctk jx300 explain ""
expect_eq "explain: an empty value adds nothing and succeeds" "$RC
$OUT" "0
JENTOR_VISIBLE_DEVICES is unset or empty
the create adds no device"

# --- explain --bundle under the settings file's policy, against the create ---
# policy_case NAME ENV BOUNDING MOUNTS WANT-SOURCE: a container with that environment entry,
# bounding set and mount destinations (JSON lists' insides); explain --bundle must give the
# source and the create's own entries or error. The container's device rules are the engines'
# for a privileged container ($EVERY) when the bounding set is $PRIVILEGED, else a deny-all.
D=/var/run/jentor-container-devices
policy_case() {
  local json rules='{"allow":false,"access":"rwm"}'
  [ "$3" = "$PRIVILEGED" ] && rules=$EVERY
  json=$(printf '{"ociVersion":"1.1.0","process":{"env":[%s],"capabilities":{"bounding":[%s]}},"mounts":[%s],"linux":{"resources":{"devices":[%s]}}}' \
    "$2" "$3" "$(for m in $4; do printf '{"destination":"%s","type":"bind","source":"/dev/null","options":["ro"]},' "$m"; done | sed 's/,$//')" "$rules")
  echo "$json" >"$B/config.json"
  ctk jx300 explain --json --bundle "$B"
  local erc=$RC eout=$OUT
  expect_eq "$1: explain's source" "$(echo "$eout" | jq -r .source)" "$5"
  echo "$json" >"$B/config.json"
  run LD_LIBRARY_PATH="$SIM" JTML_SIM_INVENTORY="$W/jx300.toml" PATH="$BIN:/usr/sbin:/usr/bin:/sbin:/bin" \
    -- "$SHIM" create --bundle "$B" ctk-test
  if [ "$erc" = 0 ]; then
    expect_eq "$1: explain gives the create's entries" "$RC $(echo "$eout" | jq -c '{devices, rules}')" \
      "0 $(jq -c '{devices: (.linux.devices // []), rules: (.linux.resources.devices // [])[1:]}' "$B/config.json")"
  else
    expect_match "$1: explain fails with the create's error" "$RC|$ERR" "1|.*: $(echo "$eout" | jq -r .error)"
  fi
}
ALL='"JENTOR_VISIBLE_DEVICES=all"' ADMIN='"CAP_CHOWN","CAP_SYS_ADMIN"'
PRIVILEGED='"CAP_CHOWN","CAP_SYS_ADMIN","CAP_MKNOD"' EVERY='{"allow":true,"access":"rwm"}'
settings "[jentor-container-runtime]
debug_runtime = \"$W/debug.log\"
accept_env_when_unprivileged = false
accept_device_list_as_mounts = true"
policy_case "hardened, unprivileged, =all" "$ALL" '"CAP_CHOWN"' "" env-ignored
expect_eq "hardened, unprivileged, =all: nothing added" "$(jq -c '.linux.devices // []' "$B/config.json")" "[]"
expect_eq "hardened, unprivileged, =all: the debug log says the variable was ignored" \
  "$(grep 'visibleDevices' "$W/debug.log" | tail -1 | cut -c21-)" \
  "visibleDevices ignored (the container is not privileged and accept_env_when_unprivileged is false): all"
policy_case "hardened, unprivileged, =all and a mount of die 0.1" "$ALL" '"CAP_CHOWN"' "$D/0.1" mounts
expect_eq "hardened, mount of die 0.1: its nodes only" "$(jq -c '[.linux.devices[].path]' "$B/config.json")" \
  '["/dev/jttools","/dev/jtpcie0","/dev/jtpcie_ver0","/dev/jtpcie_ctl0","/dev/jtacc1","/dev/dri/renderD129","/dev/jtvideo1"]'
policy_case "hardened, privileged, =1" '"JENTOR_VISIBLE_DEVICES=1"' "$PRIVILEGED" "" env
policy_case "hardened, CAP_SYS_ADMIN without the rules of a privileged container, =1" \
  '"JENTOR_VISIBLE_DEVICES=1"' "$ADMIN" "" env-ignored
policy_case "hardened, a mount of a die this host lacks" "" '"CAP_CHOWN"' "$D/0.2" mounts
ctk jx300 explain --bundle "$B"
expect_eq "explain's text names the mounts" "$(echo "$OUT" | head -1)" \
  'device-list mounts request "0.2" (JENTOR_VISIBLE_DEVICES is not read)'
settings "[jentor-container-runtime]
debug_runtime = \"$W/debug.log\""
policy_case "default settings, unprivileged, =all and a mount" "$ALL" '"CAP_CHOWN"' "$D/0.1" env
expect_eq "default settings: the variable gives every node" "$(jq '.linux.devices | length' "$B/config.json")" 19
settings "[jentor-container-runtime]
accept_device_list_as_mounts = \"yes\""
ctk jx300 explain --bundle "$B"
expect_eq "explain --bundle refuses a settings key of the wrong type, naming it" "$RC|$ERR" \
  "1|jentor-ctk explain: the settings file /etc/jentor-container-runtime/jentor_config.toml, which every create reads: jentor-container-runtime.accept_device_list_as_mounts must be a boolean"
settings "[jentor-container-runtime]
debug_runtime = \"$W/debug.log\""

# --- one library session per command: the simulated library's trace counts its starts ---
for cmd in "list" "explain 0.1,1" "explain --bundle $B" "explain 7" "cdi generate --output $W/sessions.json"; do
  rm -f "$W/trace"
  # shellcheck disable=SC2086
  run LD_LIBRARY_PATH="$SIM" JTML_SIM_INVENTORY="$W/jx300.toml" JTML_SIM_TRACE="$W/trace" -- "$CTK" $cmd
  expect_eq "$cmd: one library session" "$(grep -cx jtmlInit "$W/trace")" 1
done
rm -f "$W/sessions.json"

# --- cdi generate ---
F=$W/cdi/jentor.json
ctk jx300 cdi generate --output "$F"
expect_eq "cdi generate --output: exit 0, nothing on standard output or error" "$RC|$OUT|$ERR" "0||"
expect_eq "the CDI spec file has mode 0644" "$(stat -c %a "$F")" 644
first=$(cat "$F") inode=$(stat -c %i "$F")
expect_eq "the CDI spec: version, kind, device names, spec-wide control node" \
  "$(jq -c '[.cdiVersion, .kind, [.devices[].name], [.containerEdits.deviceNodes[].path]]' "$F")" \
  '["0.5.0","jentor.com/device",["0","0.0","0.1","1","1.0","1.1","0000:3b:00.0","0000:3b:00.0-die0","0000:3b:00.0-die1","0000:af:00.0","0000:af:00.0-die0","0000:af:00.0-die1","all"],["/dev/jttools"]]'
ctk jx300 cdi generate --output "$F"
expect_eq "a second run on the same host writes the same bytes" "$(cat "$F")" "$first"
expect_eq "... into a new file renamed over the old one" "$([ "$(stat -c %i "$F")" != "$inode" ] && echo new)" new
ctk jx300 cdi generate
expect_eq "cdi generate without --output writes the same spec on standard output" "$RC $OUT" "0 $first"
ctk jt24 cdi generate --output "$W/cdi/jentor.yaml"
expect_match "a .yaml file gets YAML, names kept as texts" "$RC $(cat "$W/cdi/jentor.yaml")" \
  "0 cdiVersion: \"0.5.0\".*- name: \"0.1\".*"
ctk jt24 cdi generate --format json --output "$W/cdi/x.yaml"
expect_eq "--format wins over the file name" "$RC $(jq -r .kind "$W/cdi/x.yaml")" "0 jentor.com/device"

# What --output names is replaced only when it is a regular file or missing: a device, a FIFO or a
# terminal is written to as it is, and standard output through the open descriptor.
ctk jx300 cdi generate --output /dev/stdout
expect_eq "cdi generate --output /dev/stdout prints the CDI spec, /dev/stdout stays a link" \
  "$RC|$OUT|$ERR|$(stat -c %F /dev/stdout)" "0|$first||symbolic link"
# A link in the CDI directory to a CDI file kept elsewhere stays a link, the file it leads to (there or
# not yet) written: LINK TEXT|FILE IT LEADS TO
mkdir -p "$W/managed" "$W/cdi-link"
for c in "../managed/spec.json|$W/managed/spec.json" "$W/managed/new.json|$W/managed/new.json"; do
  rm -f "$W/cdi-link/jentor.json" && ln -s "${c%%|*}" "$W/cdi-link/jentor.json"
  ctk jx300 cdi generate --output "$W/cdi-link/jentor.json"
  expect_eq "cdi generate --output onto a link to ${c%%|*}: the link stays, its target holds the CDI file" \
    "$RC|$ERR|$(stat -c %F "$W/cdi-link/jentor.json")|$(cat "${c#*|}")" "0||symbolic link|$first"
done
for dev in null full; do
  ctk jx300 cdi generate --output /dev/$dev
  expect_eq "cdi generate --output /dev/$dev writes to the device, which stays one" "$RC|$OUT|$ERR|$(stat -c %F /dev/$dev)" \
    "$([ $dev = null ] && echo "0||" || echo "1||jentor-ctk cdi generate: write /dev/full: No space left on device")|character special file"
done
mkfifo "$W/spec.fifo"
run LD_LIBRARY_PATH="$SIM" JTML_SIM_INVENTORY="$W/jx300.toml" -- timeout 10 "$CTK" cdi generate --output "$W/spec.fifo"
expect_eq "cdi generate to a FIFO without a reader fails at once" "$RC|$OUT|$ERR|$(stat -c %F "$W/spec.fifo")" \
  "1||jentor-ctk cdi generate: open $W/spec.fifo: no process reads the FIFO|fifo"
timeout 10 cat "$W/spec.fifo" >"$W/fifo.out" &
reader=$!
sleep 0.2
ctk jx300 cdi generate --format yaml --output "$W/spec.fifo"
wait $reader
yaml=$(cat "$W/fifo.out")
ctk jx300 cdi generate --format yaml
expect_eq "cdi generate to a FIFO with a reader: the whole spec in the format asked for" "$RC|$yaml" "0|$OUT"

# Engines read only *.json and *.yaml from their CDI directories.
for args in "--output $W/cdi/jentor.yml" "--format yaml --output $W/cdi/jentor.yml" "--output $W/cdi/jentor"; do
  ctk jx300 cdi generate $args
  expect_match "cdi generate $args: refused, nothing written" "$RC|$OUT|$ERR|$(ls "$W/cdi" | grep -vc '^jentor.json$\|^jentor.yaml$\|^x.yaml$')" \
    "1||jentor-ctk cdi generate: CDI spec file $W/cdi/jentor(.yml)?: the name must end in .json or .yaml, .*|0"
done
# A card that selects no node of its own would be a device without edits, which engines refuse
# with the whole spec: it is left out, and standard error says so.
cp "$W/jt24.toml" "$W/jt24-bare.toml"
printf '[[card]]\ncardId = 8\ntype = "JT24"\ndieNum = 0\n' >>"$W/jt24-bare.toml"
ctk jt24-bare cdi generate --output "$W/cdi-bare/bare.json"
expect_eq "cdi generate leaves out a card and die without nodes and says why" \
  "$RC|$ERR|$(jq -c '[.devices[].name]' "$W/cdi-bare/bare.json")" \
  "0|jentor-ctk cdi generate: left out 2, 2.0: no node of their own: a create adds only /dev/jttools for them, which the CDI spec gives every device, and engines refuse a CDI device without edits (and with it the whole spec)|[\"0\",\"0.0\",\"0.1\",\"1\",\"1.0\",\"0000:17:00.0\",\"0000:17:00.0-die0\",\"0000:17:00.0-die1\",\"card6\",\"card6-die0\",\"all\"]"
note=$ERR
ctk jt24-bare cdi generate
expect_eq "... on standard output too, the same note on standard error" "$RC|$ERR|$OUT" "0|$note|$(cat "$W/cdi-bare/bare.json")"
# A die whose index the library does not know: a create accepts only "all", and so does the CDI spec.
sed '/jtacc = "jtacc3"/i dieIndex = 300' "$W/jx300.toml" >"$W/jx300-die.toml"
ctk jx300-die cdi generate --output "$W/cdi-die/die.json"
expect_match "cdi generate on a host with an unresolvable die keeps \"all\" and names what it left out" \
  "$RC|$ERR|$(jq -c '[.devices[].name]' "$W/cdi-die/die.json")" \
  '0\|jentor-ctk cdi generate: left out 0, 1: these cards and every die of them: the management library cannot resolve all dies \(.*not found\), so a create refuses every identifier but "all"; check .*\|\["all"\]'
INV=jx300-die
create all
expect_eq "... where the create accepts \"all\"" "$CRC" 0
create 0
expect_eq "... and refuses \"0\"" "$CRC" 1

# --- text from the library that engines or terminals would misread ---
# Control characters in a card type are escaped in list's table; a bus id cut inside a character
# by its 16-byte field loses that character; a node name holding DEL is refused with its card.
sed -e 's/^type = "JX300"/type = "JX300\\u001b[2J\\rX"/' -e '/^cardId = 3/a busId = "0000:3b:00.0abcé"' \
  "$(dirname "$0")/../data/hosts/two-cards.toml" >"$W/odd.toml"
ctk odd list
expect_match "list escapes the controls of library texts in its table" "$RC|$ERR|$(echo "$OUT" | sed -n 2p)" \
  '0\|\|0 +0000:3b:00\.0abc +3 +- +JX300\\u001b\[2J\\u000dX +JX300 +0000:3b:00\.0abc'
expect_eq "... and writes no escape or carriage return" "$(printf '%s' "$OUT" | tr -d '\n' | tr -dc '\033\r' | wc -c)" 0
ctk odd list --json
expect_eq "list --json: the cut bus id as valid text, the type as it is" \
  "$RC|$ERR|$(echo "$OUT" | jq -c '[.cards[0].busId, .cards[0].type]')" '0||["0000:3b:00.0abc","JX300\u001b[2J\rX"]'
sed 's/render = "renderD129"/render = "renderD129\\u007f"/' "$W/jx300.toml" >"$W/del.toml"
ctk del cdi generate --output "$W/cdi/del.json"
expect_match "cdi generate refuses a node name holding DEL, naming the card, and writes nothing" \
  "$RC|$ERR|$(ls "$W/cdi/del.json" 2>/dev/null)" \
  '1\|jentor-ctk cdi generate: .*node name "dri/renderD129\\x7f" of (card 0|die 0\.1) holds the character U\+007F, .*\|'
ctk jx300 explain --json $'0\xff'
expect_eq "explain --json with a value that is not UTF-8: an answer, each bad byte as U+FFFD" \
  "$RC|$(echo "$OUT" | jq -ac '[.value, .ok]')" '1|["0\ufffd",false]'

# --- --format json|table on list and explain, as --json and the default ---
for c in "list" "explain 0"; do
  ctk jx300 $c --json; want=$OUT
  ctk jx300 $c --format json
  expect_eq "$c --format json is --json" "$RC|$OUT" "0|$want"
  ctk jx300 $c; want=$OUT
  ctk jx300 $c --format table
  expect_eq "$c --format table is the default" "$RC|$OUT" "0|$want"
done

# --- cdi generate makes the directory; cdi list; cdi validate ---
ctk jx300 cdi generate --output "$W/fresh/cdi/jentor.json"
expect_eq "cdi generate makes a missing CDI directory, mode 0755" \
  "$RC|$ERR|$(stat -c %a "$W/fresh/cdi" "$W/fresh")|$(jq -r .kind "$W/fresh/cdi/jentor.json")" \
  "0||755
755|jentor.com/device"
# A write that fails (no file may grow past 1 KiB, RLIMIT_FSIZE) takes the directories it made away.
run LD_LIBRARY_PATH="$SIM" JTML_SIM_INVENTORY="$W/jx300.toml" -- \
  bash -c 'trap "" XFSZ; ulimit -f 1; exec "$@"' - "$CTK" cdi generate --output "$W/unmade/a/b/jentor.json"
expect_match "cdi generate that cannot write leaves no directory it made" \
  "$RC|$([ -e "$W/unmade" ] && echo left || echo none)|$ERR" "1\|none\|jentor-ctk cdi generate: .*"
A=$W/cdi-a Y=$W/cdi-b
mkdir -p "$A" "$Y"
ctk jx300 cdi generate --output "$A/jentor.json"
echo '{"cdiVersion": "0.5.0", "kind": "other.com/x", "devices": []}' >"$Y/other.json"
ctk jx300 cdi list --dir "$A" --dir "$Y"
expect_eq "cdi list: every device of the kind and its file, other kinds left out" "$RC|$ERR|$(echo "$OUT" | sed -n '1p;2p;$p')" \
  "0||DEVICE                               FILE
jentor.com/device=0                  $A/jentor.json
jentor.com/device=all                $A/jentor.json"
ctk jx300 cdi list --dir "$A" --format json
expect_eq "cdi list --format json" "$RC|$(echo "$OUT" | jq -c '.[-1]')" "0|{\"device\":\"jentor.com/device=all\",\"file\":\"$A/jentor.json\"}"
ctk jx300 cdi list --dir "$W/nothing-here"
expect_eq "cdi list of a missing directory: nothing, exit 0" "$RC|$ERR|$OUT" "0||DEVICE  FILE"
ctk jx300 cdi generate --output "$Y/jentor.yaml"
expect_eq "cdi generate into a directory without the kind: no warning" "$RC|$ERR" "0|"
ctk jx300 cdi list --dir "$A" --dir "$Y"
expect_eq "cdi list: the kind in two directories, the one read last wins" "$RC|$(echo "$OUT" | grep -c jentor.com/device)|$ERR" \
  "0|26|jentor-ctk cdi list: note: the kind jentor.com/device is in 2 directories; engines use the file in the one read last ($Y/jentor.yaml) for every device it names"
cp "$Y/jentor.yaml" "$A/extra.yaml"
ctk jx300 cdi list --dir "$A"
expect_match "cdi list: the kind in two files of one directory is an error naming both" "$RC|$(echo "$OUT" | grep -c jentor.com/device)|$ERR" \
  "1\|26\|jentor-ctk cdi list: error: the kind jentor.com/device is in 2 files of $A \($A/extra.yaml, $A/jentor.json\); .*"
ctk jx300 cdi generate --output "$A/jentor.json"
expect_eq "cdi generate warns about another file of the kind in its directory" "$RC|$ERR" \
  "0|jentor-ctk cdi generate: warning: $A/extra.yaml also holds the kind jentor.com/device; engines refuse a kind given twice: remove one of the two"
rm "$A/extra.yaml"
run LD_LIBRARY_PATH="$SIM" JTML_SIM_INVENTORY="$W/jx300.toml" -- "$CTK" cdi validate --dir "$A" --dir "$Y"
expect_match "cdi validate without FILE refuses two files of the kind" "$RC|$ERR" "1\|.*several files.*cdi list.*"
rm "$Y/jentor.yaml"
ctk jx300 cdi validate --dir "$A" --dir "$Y"
expect_eq "cdi validate: the one spec cdi list finds, up to date" "$RC|$ERR|$OUT" "0||$A/jentor.json: up to date with this host"
ctk jx300 cdi generate --output "$W/v.yaml"
ctk jx300 cdi validate "$W/v.yaml"
expect_eq "cdi validate reads YAML" "$RC|$ERR|$OUT" "0||$W/v.yaml: up to date with this host"
ctk jx300 cdi validate --dir "$A" "$W/v.yaml"
expect_eq "cdi validate --dir D FILE: FILE is the file checked, D only where to look without it" \
  "$RC|$ERR|$OUT" "0||$W/v.yaml: up to date with this host"
# Files another tool or a person left in a CDI directory: each is named with what is wrong, the
# good spec beside it still counts, and no command crashes or runs out of bounds (a YAML alias
# bomb under a 1 GB address-space limit, which a sanitizer build cannot run under: there the
# time limit alone). FILE|CONTENT|WARNING REGEX
O=$W/cdi-odd
VMEM=1000000
ldd "$CTK" | grep -q libasan && VMEM=unlimited
bomb='a1: &a1 [x, x, x, x, x, x, x, x, x]'
for i in 2 3 4 5 6 7 8 9; do
  bomb+=$'\n'"a$i: &a$i [$(for _ in 1 2 3 4 5 6 7 8 9; do printf '*a%d, ' $((i - 1)); done | sed 's/, $//')]"
done
for c in 'x.json|{"cdiVersion":"0.5.0","kind":7}|kind is a number, not a text \(7\).*' \
         'x.json|{"cdiVersion":"0.5.0","kind":"jentor.com/device","devices":{}}|devices is a mapping, not a list' \
         'x.json|{"cdiVersion":"0.5.0","kind":"jentor.com/device","devices":[{"name":1}]}|devices\[0\]\.name is a number, not a text \(1\); quote it \("1"\)' \
         "x.yaml|$(printf 'cdiVersion: 0.5.0\nkind: jentor.com/device\ndevices:\n- name: 0\n')|devices\[0\]\.name is a number, not a text \(0\); quote it \(\"0\"\)" \
         "x.yaml|$bomb|line 7: more than 1048576 values, aliases expanded"; do
  file=${c%%|*} rest=${c#*|}
  want=${rest##*|} content=${rest%|*}
  rm -rf "$O" && mkdir -p "$O" && printf '%s\n' "$content" >"$O/$file"
  run LD_LIBRARY_PATH="$SIM" JTML_SIM_INVENTORY="$W/jx300.toml" -- \
    bash -c 'ulimit -v "$0"; exec timeout 30 "$@"' "$VMEM" "$CTK" cdi generate --output "$O/jentor.json"
  expect_eq "cdi generate beside $file (${want:0:40}...): written, exit 0" "$RC|$ERR|$(jq -r .kind "$O/jentor.json")" \
    "0||jentor.com/device"
  run -- bash -c 'ulimit -v "$0"; exec timeout 30 "$@"' "$VMEM" "$CTK" cdi list --dir "$O"
  expect_match "cdi list beside $file (${want:0:40}...): the file named, the good spec listed" \
    "$RC|$(echo "$OUT" | grep -c "$O/jentor.json")|$ERR" \
    "0\|13\|jentor-ctk cdi list: warning: $O/$file: not a CDI spec that can be read: $want \(when it is a spec of this kind, engines refuse it\)"
  run LD_LIBRARY_PATH="$SIM" JTML_SIM_INVENTORY="$W/jx300.toml" -- \
    bash -c 'ulimit -v "$0"; exec timeout 30 "$@"' "$VMEM" "$CTK" cdi validate "$O/$file"
  expect_match "cdi validate $file: refused, named" "$RC|$OUT|$ERR" \
    "1\|\|jentor-ctk cdi validate: $O/$file: not a CDI spec that can be read: ${want}"
done
# A directory this user cannot list: engines (root) may read specs there, so an empty answer
# would be a false one.
mkdir -p "$W/locked-cdi" && chmod 0700 "$W/locked-cdi"
cp "$A/jentor.json" "$W/locked-cdi/"
chmod o+x "$W"
run -- setpriv --reuid=65534 --regid=65534 --clear-groups "$CTK" cdi list --dir "$W/locked-cdi"
expect_eq "cdi list of a directory it cannot read: exit 1, named" "$RC|$ERR" \
  "1|jentor-ctk cdi list: error: $W/locked-cdi: cannot list the directory: Permission denied; the list lacks what it holds: run as a user who may read it (root)"
run -- setpriv --reuid=65534 --regid=65534 --clear-groups "$CTK" cdi validate --dir "$W/locked-cdi"
expect_match "cdi validate without FILE in a directory it cannot read: exit 1, named" "$RC|$ERR" \
  "1\|jentor-ctk cdi validate: $W/locked-cdi: cannot list the directory: Permission denied; give FILE.*"
chmod o-x "$W"
# Stale specs: NAME;JQ-EDIT;INVENTORY;SECOND LINE OF STANDARD ERROR. jx300-swapped: the two dies of
# card 0 have each other's accelerator node.
sed -e 's/"jtacc0"/"jtaccX"/; s/"jtacc1"/"jtacc0"/; s/"jtaccX"/"jtacc1"/' "$W/jx300.toml" >"$W/jx300-swapped.toml"
for c in "node gone;.containerEdits.deviceNodes[0].path = \"/dev/jtgone\";jx300;  spec-wide edits: node /dev/jtgone is gone" \
         "numbers changed;(.devices[] | select(.name == \"0.0\") | .containerEdits.deviceNodes[] | select(.path == \"/dev/jtacc0\") | .major) = 99;jx300;  identifier 0.0: node /dev/jtacc0 is c 120:0 now, the CDI spec says c 99:0" \
         "identifier vanished;.devices += [{name: \"7\", containerEdits: {deviceNodes: [{path: \"/dev/jtacc0\", type: \"c\", major: 120, minor: 0}]}}];jx300;  identifier 7 is no longer on this host" \
         "identifier missing from the CDI spec;del(.devices[] | select(.name == \"1.1\"));jx300;  identifier 1.1 is on this host but not in the CDI spec" \
         "identifiers moved;.;jx300-swapped;  identifier 0 moved: .*"; do
  IFS=';' read -r name edit inv want <<<"$c"
  jq "$edit" "$A/jentor.json" >"$W/stale.json"
  ctk "$inv" cdi validate "$W/stale.json"
  expect_match "cdi validate: $name: exit 1, named" "$RC|$OUT|$ERR" \
    "1\|\|$W/stale.json: stale; write it again: jentor-ctk cdi generate --output $W/stale.json
$want(
.*)?"
done

# --- labels: the feature file's lines the plugin writes (tests/plugin/labels_test.cpp compares them)
ctk jx300 labels --resource die --strategy cdi --replicas 2 --rename-shared
expect_eq "labels for the two-card host and the plugin's options" "$RC|$ERR|$OUT" "0||jentor.com/card.count=2
jentor.com/die.count=4
jentor.com/card.type=JX300
jentor.com/card.family=JX300
jentor.com/card.dies=2
jentor.com/plugin.resource=die.shared
jentor.com/plugin.strategy=cdi
jentor.com/sharing.mode=replicas
jentor.com/sharing.replicas=2
jentor.com/plugin.version=v${VERSION%%+*}"
ctk jt24 labels --format json
expect_eq "labels --format json: one member a label" "$RC $(echo "$OUT" | jq -c '[length, .["jentor.com/card.family"]]')" '0 [11,"JT24"]'
ctk jx300 labels --format table
expect_match "labels --format table: aligned" "$RC|$(echo "$OUT" | head -2 | tr '\n' '|')" \
  "0\|LABEL +VALUE\|jentor.com/card.count +2\|"
ctk none labels
expect_match "labels on a host without cards: no card, no die" "$RC|$(echo "$OUT" | head -2 | tr '\n' ' ')" \
  "0\|jentor.com/card.count=0 jentor.com/die.count=0 "

# --- errors ---
ctk none list
expect_match "list on a host without cards says so" "$RC $ERR" "1 jentor-ctk list: no cards: .*check that the driver is loaded.*"
ctk none cdi generate --output "$W/cdi/none.json"
expect_match "cdi generate on a host without cards fails and writes nothing" \
  "$RC $ERR $(ls "$W/cdi/none.json" 2>&1 >/dev/null | grep -c 'No such file')" \
  "1 jentor-ctk cdi generate: no cards: .* 1"
run LD_LIBRARY_PATH=/nonexistent JTML_SIM_INVENTORY="$W/jx300.toml" -- "$CTK" list
expect_match "a missing library names the loader path to check" "$RC $ERR" \
  "1 jentor-ctk list: could not load JTML library; check that libjtml.so is on the loader's path .*"
# The hint follows what failed: INVENTORY|LIBRARY DIRECTORY|ERROR REGEX
printf '[fail]\njtmlInit = 70005\n' | cat "$W/jx300.toml" - >"$W/init-fails.toml"
printf '[fail]\njtmlGetCardCount = 70004\n' | cat "$W/jx300.toml" - >"$W/count-fails.toml"
for c in "init-fails|$SIM|could not load JTML library; the library loads, but it failed to start \(jtmlInit returned 70005, \"initialization failed\"\): check that the card driver is loaded .*" \
         "count-fails|$SIM|.*getCount, errorCode: 70004, msg: not found; the library started, but a query failed .*dmesg.*" \
         "jx300|$SIM/no-jtmlGetCardInfo|could not load JTML library: .*jtmlGetCardInfo.*; the libjtml.so the loader found lacks these functions: .*" \
         "jx300|/nonexistent|could not load JTML library; check that libjtml.so is on the loader's path .*\(the loader says: libjtml.so: cannot open shared object file.*\)"; do
  IFS='|' read -r inv lib want <<<"$c"
  run LD_LIBRARY_PATH="$lib" JTML_SIM_INVENTORY="$W/$inv.toml" -- "$CTK" list
  expect_match "list's hint with $inv and $lib" "$RC|$ERR" "1\|jentor-ctk list: $want"
done
run LD_LIBRARY_PATH="$SIM" JTML_SIM_INVENTORY="$W/init-fails.toml" -- "$CTK" labels
expect_match "labels with a failing library fails with the hint" "$RC|$OUT|$ERR" \
  "1\|\|jentor-ctk labels: could not load JTML library; the library loads, but it failed to start .*"
run LD_LIBRARY_PATH=/nonexistent JTML_SIM_INVENTORY="$W/jx300.toml" -- "$CTK" explain 0
expect_eq "explain with a missing library fails as the create would" "$(echo "$OUT" | tail -2 | head -1)" \
  "the create would fail: addDevice error: could not load JTML library"
rm /dev/jtvideo3
ctk jx300 list
expect_match "list marks a node missing from /dev" "$(echo "$OUT" | grep jtvideo3)" \
  "/dev/jtvideo3 +missing +1 1\.1"
ctk jx300 explain 1.1
expect_eq "explain of a value whose node is missing fails with the create's error" "$RC $(echo "$OUT" | grep 'would fail')" \
  "1 the create would fail: addDevice error: failed to add /dev/jtvideo3 to spec : &jcr.textError{s:\"failed to get device info : 0x2\"}"
ctk jx300 cdi generate --output "$F"
expect_match "cdi generate names the missing node and keeps the old spec" "$RC $ERR $(head -c 1 "$F")" \
  "1 jentor-ctk cdi generate: identifier 1: addDevice error: failed to add /dev/jtvideo3 to spec : .*0x2.*; .*list.* \{"

# --- files that must be regular: a FIFO or a device is refused at once, never waited on or read
# (timeout ends a run that would wait for ever) ---
mkdir -p "$W/fifo-bundle" && mkfifo "$W/fifo-bundle/config.json" "$W/daemon.fifo"
run -- timeout 10 "$CTK" explain --bundle "$W/fifo-bundle"
expect_eq "explain --bundle refuses a config.json that is a FIFO" "$RC|$OUT|$ERR" \
  "1||jentor-ctk explain: $W/fifo-bundle/config.json is not a regular file: it is a FIFO"
for config in "$W/daemon.fifo|a FIFO" "/dev/zero|a character device"; do
  run -- timeout 10 "$CTK" runtime configure --engine docker --config "${config%|*}"
  expect_eq "runtime configure refuses --config ${config%|*}" "$RC|$OUT|$ERR" \
    "1||jentor-ctk runtime configure: ${config%|*} is not a regular file: it is ${config#*|}"
done
# --- runtime configure --path: by default the shim beside jentor-ctk; a warning when it is no program ---
mkdir -p "$W/inst"
cp "$CTK" "$W/inst/jentor-ctk"
run -- "$W/inst/jentor-ctk" runtime configure --engine docker --config "$W/d.json" --dry-run
expect_match "without a shim beside it, configure names /usr/bin's, and warns when it is missing" "$RC|$OUT|$ERR" \
  "0\|.*\"/usr/bin/jentor-container-runtime\".*\|($|jentor-ctk runtime configure: warning: --path /usr/bin/jentor-container-runtime is not an executable file here; .*)"
cp "$SHIM" "$W/inst/jentor-container-runtime"
run -- "$W/inst/jentor-ctk" runtime configure --engine docker --config "$W/d.json" --dry-run
expect_match "configure's default --path is the shim beside jentor-ctk" "$RC|$OUT|$ERR" "0\|.*\"$W/inst/jentor-container-runtime\".*\|"
run -- "$CTK" runtime configure --engine docker --config "$W/d.json" --path "$W/inst/nothing"
expect_match "configure warns about a --path that is no program, and writes" "$RC|$ERR|$(jq -r .runtimes.jentor.path "$W/d.json")" \
  "0\|jentor-ctk runtime configure: warning: --path $W/inst/nothing is not an executable file here; .*\|$W/inst/nothing"
cli_done
