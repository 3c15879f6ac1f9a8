#!/usr/bin/env bash
# The hardened settings of a shared cluster (accept_env_when_unprivileged = false,
# accept_device_list_as_mounts = true) under attack on the simulated two-card host, through podman
# and containerd's CRI service (each with the shim and the real runc behind it) and through the
# shim called as runc directly:
#   1. a mount on /var/run/jentor-container-devices/<ID> grants <ID> only when it is a bind of
#      /dev/null (the device plugin's); an image's VOLUME there, a directory (emptyDir, configMap),
#      a tmpfs, a bind of another file or of a link to /dev/null grant nothing, and the debug log
#      says why;
#   2. stable IDs (card<N>-die<M>, a card's PCI bus id, <bus id>-die<M>) name the same die while
#      other cards come and go, as a variable and as a mount's name; one whose card left fails the
#      create and names the ID;
#   3. privileged is what the device cgroup rules say (every device allowed), not CAP_SYS_ADMIN;
#   4. a misspelt key or table in the settings file fails a create with the name and the nearest
#      known one, while other commands still reach runc;
#   5. a hung library ends a create after library_timeout_ms: config.json unchanged, no container,
#      no process left.
#
#   bash tests/e2e/isolation.sh SHIM SIMDIR CTK CRI_TOOL
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
# shellcheck source=cri_lib.sh
source "$(dirname "$0")/cri_lib.sh"

DIR=/var/run/jentor-container-devices
LOG=/run/jentor-debug.log
SETTINGS=/etc/jentor-container-runtime/jentor_config.toml
HARDENED=('accept_env_when_unprivileged = false' 'accept_device_list_as_mounts = true')
PLAIN_IMAGE=localhost/jcr-probe:1     # the busybox rootfs with the probe; `sleep` its entrypoint
VOLUME_IMAGE=localhost/jcr-volume:1   # the same with VOLUME $DIR/1 in its config

# shim_settings LINE...: the shim's settings file holds the debug log's key and these lines.
shim_settings() {
  printf '%s\n' '[jentor-container-runtime]' "debug_runtime = \"$LOG\"" "$@" >"$SETTINGS"
}

# inventory CARD...: the library's inventory ($JCR_INVENTORY, read at every library start) lists
# these cards in this order: 3 (with card 0's nodes of the fake /dev) or 7 (card 1's), with a bus
# id as 3@BUSID; `hang` makes jtmlInit never return.
inventory() {
  local c id n d
  for c; do
    [ "$c" = hang ] && { printf '[behaviour]\nhangInit = true\n'; continue; }
    id=${c%%@*}
    n=$([ "$id" = 3 ] && echo 0 || echo 1)
    printf '[[card]]\ncardId = %s\ntype = "JX300"\n' "$id"
    [[ $c == *@* ]] && printf 'busId = "%s"\n' "${c#*@}"
    printf 'pcie = ["jtpcie%s", "jtpcie_ver%s", "jtpcie_ctl%s"]\n' "$n" "$n" "$n"
    for d in $((2 * n)) $((2 * n + 1)); do
      printf '  [[card.die]]\n  jtacc = "jtacc%s"\n  render = "renderD%s"\n  video = "jtvideo%s"\n' \
        "$d" $((128 + d)) "$d"
    done
  done >"$JCR_INVENTORY"
}

prun() { podman run --rm --runtime "$RT" --cgroup-parent "/$PODMAN_CG" "$@"; }

# sees WHAT WANT PODMAN-OPTION... (ending in --rootfs DIR or an image): the container runs the
# probe and sees exactly WANT (jcr_expected's text). The debug log starts empty.
sees() {
  local what=$1 want=$2
  shift 2
  : >"$LOG"
  jcr_check "$what" "$want" "$(prun "$@" /bin/probe "${PROBE[@]}" 2>"$JCR_W/err")"
  grep -v 'lookupSymbol jtmlShutDown:0' "$JCR_W/err" | sed 's/^/    podman: /'
}

# refused WHAT PODMAN-OPTION...: podman run fails; its output (with the runtime's stderr) in OUT.
refused() {
  local what=$1 rc
  shift
  : >"$LOG"
  OUT=$(prun "$@" --rootfs "$RF" /bin/true 2>&1)
  rc=$?
  jcr_check "$what: podman run fails" failed "$([ "$rc" -ne 0 ] && echo failed || echo "exit $rc")"
}

# ignored WHAT ID: the debug log has a line beginning "deviceListMount ignored: $DIR/ID" (after
# the logger's time stamp) that goes on to say why.
ignored() {
  local p="deviceListMount ignored: $DIR/$2" lines
  lines=$(sed -E 's|^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:.]+ ||' "$LOG" | awk -v p="$p" \
    'index($0, p) == 1 && substr($0, length(p) + 1) ~ /^([^[:alnum:]._:-]|:[[:space:]]).*[[:alpha:]]/')
  if [ -n "$lines" ]; then jcr_pass "$1: the debug log says why: $lines"; else
    jcr_fail "$1: no line \"$p <why>\" in the debug log:"; sed 's/^/    /' "$LOG"
  fi
}

# The shim called as runc: a bundle of runc's default spec (deny-all device rule, no
# CAP_SYS_ADMIN) running `sleep`, edited by a jq filter; create, the nodes it added, delete.
shim() { LD_LIBRARY_PATH=$JCR_SIMDIR JTML_SIM_INVENTORY=$JCR_INVENTORY "$JCR_SHIM" --root "$R" "$@"; }

bundle() {
  B=$JCR_W/bundle
  rm -rf "$B" "$JCR_W/runc-rootfs/var" && mkdir -p "$B"  # no mount point left by the last case
  runc spec --bundle "$B"
  jq --arg rf "$JCR_W/runc-rootfs" --arg cg "/$PODMAN_CG/runc-$RUNS" "
      .process.terminal = false | .process.args = [\"/bin/sleep\", \"600\"]
    | .root = {path: \$rf, readonly: false} | .linux.cgroupsPath = \$cg | $1" \
    "$B/config.json" >"$B/c" && mv "$B/c" "$B/config.json"
  cp "$B/config.json" "$JCR_W/config.orig.json"
}

# nodes SPEC...: the paths of the node specs, sorted, on one line (what `added` prints).
nodes() { local n; for n; do echo "${n%%:*}"; done | sort | tr '\n' ' '; }
added() { jq -r '.linux.devices[]?.path' "$B/config.json" | sort | tr '\n' ' '; }

# runc_case WHAT WANT JQ-FILTER: the create through the shim and the real runc succeeds, and the
# nodes added to config.json are WANT (`nodes`' text).
runc_case() {
  local what=$1 want=$2 id rc
  RUNS=$((RUNS + 1)) id=jcr-isolation-$RUNS-$JCR_TAG
  bundle "$3"
  : >"$LOG"
  shim create --bundle "$B" "$id" >/dev/null 2>"$JCR_W/err"
  rc=$?
  jcr_check "$what: runc created the container" "0 created" "$rc $(shim state "$id" 2>/dev/null | jq -r .status)"
  [ "$rc" = 0 ] || sed 's/^/    shim: /' "$JCR_W/err"
  jcr_check "$what: the nodes added" "$want" "$(added)"
  shim delete --force "$id" >/dev/null 2>&1
}

# 1. Only the plugin's mounts grant devices.
mounts() {
  jcr_log "1. mounts on $DIR that are not a bind of /dev/null, hardened settings"
  shim_settings "${HARDENED[@]}"
  inventory 3 7
  sees "podman, an image's VOLUME $DIR/1, no allocation: no node" "$NONE" --entrypoint "" "$VOLUME_IMAGE"
  ignored "podman, image VOLUME" 1
  mkdir -p "$JCR_W/emptydir"
  sees "podman, a directory on $DIR/1 beside the allocated die 0.1: die 0.1's nodes only" "$DIE01" \
    -v "$JCR_W/emptydir:$DIR/1" --mount "type=bind,src=/dev/null,dst=$DIR/0.1,ro" --rootfs "$RF"
  ignored "podman, a directory" 1
  sees "podman, a tmpfs on $DIR/1: no node" "$NONE" --tmpfs "$DIR/1" --rootfs "$RF"
  ignored "podman, a tmpfs" 1

  # The source counts as written, cleaned of doubled slashes and "." parts, never resolved.
  ln -sf /dev/null "$JCR_W/null-link"
  local die01 case what m want
  die01=$(nodes "$JCR_TOOLS" "${JCR_PCIE0[@]}" "${JCR_DIE01[@]}")
  for case in \
    "bind of /dev//null|{type: \"bind\", source: \"/dev//null\", options: [\"rbind\", \"ro\"]}|$die01" \
    "mount of /dev/./null with no type, options bind|{source: \"/dev/./null\", options: [\"bind\", \"ro\"]}|$die01" \
    "bind of /dev/zero|{type: \"bind\", source: \"/dev/zero\", options: [\"rbind\", \"ro\"]}|" \
    "bind of a link to /dev/null|{type: \"bind\", source: \"$JCR_W/null-link\", options: [\"rbind\", \"ro\"]}|" \
    "tmpfs with the source /dev/null|{type: \"tmpfs\", source: \"/dev/null\", options: [\"nosuid\"]}|"; do
    IFS='|' read -r what m want <<<"$case"
    runc_case "runc, a $what on $DIR/0.1" "$want" ".mounts += [{destination: \"$DIR/0.1\"} + $m]"
    [ -n "$want" ] || ignored "runc, a $what" 0.1
  done
}

# request FORM ID: podman options asking for ID, with the settings FORM needs: `mount` (hardened
# settings, the plugin's mount) or `env` (default settings, the variable).
request() {
  case $1 in
    mount) shim_settings "${HARDENED[@]}"; ARGS=(--mount "type=bind,src=/dev/null,dst=$DIR/$2,ro") ;;
    env) shim_settings; ARGS=(-e "JENTOR_VISIBLE_DEVICES=$2") ;;
  esac
}

# 2. Stable device IDs, resolved through the library's inventory at each create.
stable_ids() {
  jcr_log "2. stable IDs while cards come and go"
  local inv form
  for inv in "3 7" 7; do
    # shellcheck disable=SC2086  # the cards are words
    inventory $inv
    for form in mount env; do
      request "$form" card7-die0
      sees "cards $inv listed, card7-die0 as $form: card 7's die 0" "$C7D0" "${ARGS[@]}" --rootfs "$RF"
    done
  done
  request env 0.0
  sees "card 7 alone, position 0.0: card 7's die 0" "$C7D0" "${ARGS[@]}" --rootfs "$RF"
  inventory 3
  for form in mount env; do
    request "$form" card7-die0
    refused "card 3 alone, card7-die0 as $form" "${ARGS[@]}"
    jcr_contains "... with \"device not found\" naming card7-die0" card7-die0 "$(grep 'device not found' <<<"$OUT")"
    echo "    podman: $OUT"
  done
  inventory 3@0000:3b:00.0 7@0000:af:00.0
  request mount 0000:3b:00.0-die1
  sees "bus ids listed, mount 0000:3b:00.0-die1: card 3's die 1" "$DIE01" "${ARGS[@]}" --rootfs "$RF"
  request env 0000:af:00.0
  sees "bus ids listed, JENTOR_VISIBLE_DEVICES=0000:af:00.0: card 7" "$CARD1" "${ARGS[@]}" --rootfs "$RF"
}

# 3. Privileged: the device cgroup rules already allow every device.
privileged() {
  jcr_log "3. privileged containers, hardened settings, JENTOR_VISIBLE_DEVICES=all"
  shim_settings "${HARDENED[@]}"
  inventory 3 7
  sees "podman --cap-add SYS_ADMIN: no node" "$NONE" --cap-add SYS_ADMIN \
    -e JENTOR_VISIBLE_DEVICES=all --rootfs "$RF"
  jcr_contains "podman --cap-add SYS_ADMIN: the debug log says the variable was ignored" \
    "visibleDevices ignored" "$(cat "$LOG")"
  # podman gives a privileged container every node of the host itself: the probe shows only that
  # it runs; the debug log shows what the shim added.
  sees "podman --privileged: the container runs and can open every node" "$ALL" --privileged \
    -e JENTOR_VISIBLE_DEVICES=all --rootfs "$RF"
  jcr_contains "podman --privileged: the shim took the variable" "visibleDevices: all" "$(cat "$LOG")"
  jcr_check "podman --privileged: the shim added every node" "${#JCR_NODES[@]}" "$(grep -c 'nodePaths: ' "$LOG")"

  local all what caps rules want case
  all=$(nodes "${JCR_NODES[@]}")
  local sysadmin='.process.capabilities |= with_entries(.value += ["CAP_SYS_ADMIN"])'
  for case in \
    "CAP_SYS_ADMIN, runc's deny-all rule|sysadmin|[{allow: false, access: \"rwm\"}]|" \
    "deny-all, then allow-all (as engines make privileged)|-|[{allow: false, access: \"rwm\"}, {allow: true, access: \"rwm\"}]|$all" \
    "allow type a, rwm|-|[{allow: true, type: \"a\", access: \"rwm\"}]|$all" \
    "CAP_SYS_ADMIN, allow-all, then deny c 120:0|sysadmin|[{allow: true, access: \"rwm\"}, {allow: false, type: \"c\", major: 120, minor: 0, access: \"rwm\"}]|" \
    "CAP_SYS_ADMIN, allow every char device|sysadmin|[{allow: true, type: \"c\", access: \"rwm\"}]|" \
    "CAP_SYS_ADMIN, allow-all for rw only|sysadmin|[{allow: true, access: \"rw\"}]|"; do
    IFS='|' read -r what caps rules want <<<"$case"
    local f=".process.env += [\"JENTOR_VISIBLE_DEVICES=all\"] | .linux.resources.devices = $rules"
    [ "$caps" = sysadmin ] && f+=" | $sysadmin"
    runc_case "runc, $what" "$want" "$f"
  done
}

# 4. A misspelt setting fails a create, and only a create.
misspelt() {
  jcr_log "4. misspelt settings"
  local case text name near id rc err n min
  for case in \
    "[jentor-container-runtime]\naccept_env_when_unpriviledged = false|accept_env_when_unpriviledged|accept_env_when_unprivileged" \
    "[jentor-container-runtime]\n\"accept_env_when_unprivileged \" = false|accept_env_when_unprivileged |accept_env_when_unprivileged" \
    "[jentor_container_runtime]\naccept_env_when_unprivileged = false|jentor_container_runtime|jentor-container-runtime"; do
    IFS='|' read -r text name near <<<"$case"
    printf '%b\n' "$text" >"$SETTINGS"
    inventory 3 7
    refused "settings \"$name\"" -e JENTOR_VISIBLE_DEVICES=0
    jcr_contains "... podman shows the shim's error" "fail to get config" "$OUT"
    jcr_contains "... naming \"$name\"" "$name" "$OUT"
    jcr_contains "... and \"$near\"" "$near" "$OUT"
    echo "    podman: $OUT"

    RUNS=$((RUNS + 1)) id=jcr-isolation-$RUNS-$JCR_TAG
    bundle '.process.env += ["JENTOR_VISIBLE_DEVICES=0"]'
    shim create --bundle "$B" "$id" >/dev/null 2>"$JCR_W/err"
    rc=$? err=$(cat "$JCR_W/err")
    jcr_check "settings \"$name\": runc-style create exits 1" 1 "$rc"
    jcr_contains "... with \"fail to get config\"" "fail to get config" "$err"
    jcr_contains "... naming \"$name\"" "$name" "$err"
    # the nearest name once of its own, besides inside the misspelt one when it is part of it
    min=1
    [[ "$name" == *"$near"* ]] && min=2
    n=$(grep -o -F -- "$near" <<<"$err" | wc -l)
    jcr_check "... and the nearest known name \"$near\"" yes "$([ "$n" -ge "$min" ] && echo yes || echo "no: $err")"
    jcr_contains "settings \"$name\": state still reaches runc" "container does not exist" \
      "$(shim state "never-$id" 2>&1)"
    shim delete --force "$id" >/dev/null 2>&1
  done
  shim_settings
}

# leftovers: "PID PROGRAM" of each process in the namespace that runs the shim, runc, conmon or
# podman.
leftovers() {
  local p e
  for p in /proc/[0-9]*; do
    e=$(readlink "$p/exe" 2>/dev/null) || continue
    case ${e##*/} in
      "${JCR_SHIM##*/}" | runc | conmon | podman) echo "${p#/proc/} ${e##*/}" ;;
    esac
  done
}

# no_leftovers WHAT: none within a second; any found are killed, so later cases start clean.
no_leftovers() {
  local i left
  for ((i = 0; i < 20; i++)); do left=$(leftovers); [ -z "$left" ] && break; sleep 0.05; done
  jcr_check "$1: no process left" "" "$left"
  # shellcheck disable=SC2046  # one word per process
  [ -z "$left" ] || kill -KILL $(cut -d' ' -f1 <<<"$left") 2>/dev/null
}

# elapsed_ms SINCE-NS
elapsed_ms() { echo $((($(date +%s%N) - $1) / 1000000)); }

# 5. A hung library.
hung() {
  jcr_log "5. a library whose jtmlInit never returns, library_timeout_ms = 500"
  shim_settings 'library_timeout_ms = 500'
  inventory 3 7 hang
  local id t0 ms rc err
  RUNS=$((RUNS + 1)) id=jcr-isolation-$RUNS-$JCR_TAG
  bundle '.process.env += ["JENTOR_VISIBLE_DEVICES=0"]'
  t0=$(date +%s%N)
  timeout -k 1 5 env LD_LIBRARY_PATH="$JCR_SIMDIR" JTML_SIM_INVENTORY="$JCR_INVENTORY" \
    "$JCR_SHIM" --root "$R" create --bundle "$B" "$id" >/dev/null 2>"$JCR_W/err"
  rc=$? ms=$(elapsed_ms "$t0") err=$(cat "$JCR_W/err")
  echo "    create: exit $rc after $ms ms: $err"
  jcr_check "runc-style create: exits 1 within 3 s" "1 yes" "$rc $([ "$ms" -lt 3000 ] && echo yes || echo "no: $ms ms")"
  jcr_contains "... with the failed step" "addDevice error" "$err"
  jcr_contains "... the call that hung" jtmlInit "$err"
  jcr_contains "... and the time given" "500 ms" "$err"
  jcr_check "... config.json unchanged" "" "$(cmp "$JCR_W/config.orig.json" "$B/config.json" 2>&1)"
  jcr_contains "... runc did not create the container" "container does not exist" \
    "$(runc --root "$R" state "$id" 2>&1)"
  no_leftovers "runc-style create"

  t0=$(date +%s%N)
  # podman waits on SIGTERM for its runtime: KILL follows
  OUT=$(timeout -k 1 6 podman run --rm --runtime "$RT" --cgroup-parent "/$PODMAN_CG" \
    -e JENTOR_VISIBLE_DEVICES=0 --rootfs "$RF" /bin/true 2>&1)
  rc=$? ms=$(elapsed_ms "$t0")
  echo "    podman: exit $rc after $ms ms: $OUT"
  jcr_check "podman run: fails within 4 s" "failed yes" \
    "$([ "$rc" -ne 0 ] && [ "$rc" -ne 124 ] && [ "$rc" -ne 137 ] && echo failed || echo "exit $rc") $([ "$ms" -lt 4000 ] && echo yes || echo "no: $ms ms")"
  no_leftovers "podman run"
  inventory 3 7
  shim_settings
}

# The CRI cases: an image's VOLUME and a directory on $DIR/1, and a mount name with colons.
cri_cases() {
  if ! command -v containerd >/dev/null || ! command -v ctr >/dev/null; then
    echo "SKIP: the CRI cases (containerd is not installed)"
    return
  fi
  jcr_log "CRI: containerd's CRI service with the handler jentor, hardened settings"
  C=$JCR_W/cri IMAGE=$PLAIN_IMAGE
  mkdir -p "$C"
  settings "$C/config.toml"
  "$CTK" runtime configure --engine containerd --config "$C/config.toml" --path "$RT" >/dev/null ||
    { jcr_fail "runtime configure"; return; }
  podman save -q --format docker-archive -m -o "$C/images.tar" "$PLAIN_IMAGE" "$VOLUME_IMAGE" ||
    { jcr_fail "podman save"; return; }
  start_daemon || return
  ctrk images import "$C/images.tar" >/dev/null || { jcr_fail "ctr images import"; return; }
  shim_settings "${HARDENED[@]}"
  inventory 3 7
  : >"$LOG"
  POD_IMAGE=$VOLUME_IMAGE pod_sees "CRI, an image's VOLUME $DIR/1, no allocation" "$NONE" volume jentor
  ignored "CRI, image VOLUME" 1
  : >"$LOG"
  pod_sees "CRI, a directory on $DIR/1 beside the allocated die 0.1" "$DIE01" emptydir jentor \
    --mount "$JCR_W/emptydir:$DIR/1" --mount "/dev/null:$DIR/0.1:ro"
  ignored "CRI, a directory" 1
  inventory 3@0000:3b:00.0 7@0000:af:00.0
  pod_sees "CRI, bus ids listed, mount 0000:3b:00.0-die1" "$DIE01" busid jentor \
    --mount "/dev/null:$DIR/0000:3b:00.0-die1:ro"
  nothing_left "CRI"
  stop_daemon
  inventory 3 7
}

scenario() {
  CTK=$1 TOOL=$2
  JCR_INVENTORY=$JCR_W/inventory.toml  # before jcr_podman: the runtime wrapper reads this file
  RT=$JCR_W/bin/jentor-runtime RF=$JCR_W/rootfs R=$JCR_W/runc RUNS=0 CPID=
  inventory 3 7
  # shellcheck disable=SC2119  # podman's settings in the default file
  jcr_podman
  jcr_rootfs "$JCR_W/runc-rootfs"
  tar -C "$RF" -cf "$JCR_W/rootfs.tar" .
  local sleep=(--change 'ENTRYPOINT ["/bin/sleep"]' --change 'CMD ["100000"]')
  if ! podman import -q "${sleep[@]}" "$JCR_W/rootfs.tar" "$PLAIN_IMAGE" >/dev/null ||
    ! podman import -q "${sleep[@]}" --change "VOLUME $DIR/1" "$JCR_W/rootfs.tar" "$VOLUME_IMAGE" >/dev/null; then
    jcr_fail "podman import"
    return
  fi
  jcr_check "the image declares the volume" "map[$DIR/1:{}]" \
    "$(podman image inspect --format '{{.Config.Volumes}}' "$VOLUME_IMAGE")"
  mapfile -t PROBE < <(jcr_probe_args)
  NONE=$(jcr_expected) ALL=$(jcr_expected "${JCR_NODES[@]}")
  DIE01=$(jcr_expected "$JCR_TOOLS" "${JCR_PCIE0[@]}" "${JCR_DIE01[@]}")
  C7D0=$(jcr_expected "$JCR_TOOLS" "${JCR_PCIE1[@]}" "${JCR_DIE10[@]}")
  CARD1=$(jcr_expected "$JCR_TOOLS" "${JCR_CARD1[@]}")
  trap stop_daemon EXIT

  mounts
  stable_ids
  privileged
  misspelt
  cri_cases
  hung
  jcr_check "no podman container is left" "" "$(timeout 20 podman ps -aq)"
}

PODMAN_CG=jcr-e2e-isolation-$JCR_TAG  # the parent of conmon's and the containers' cgroups
CG=jcr-e2e-isolation-cri-$JCR_TAG     # the pods' parent
JCR_CGROUPS=("$PODMAN_CG/conmon" "$PODMAN_CG" "$CG")
PODS=0
jcr_main "$@"
