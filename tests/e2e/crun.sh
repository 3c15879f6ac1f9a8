#!/usr/bin/env bash
# The shim with crun as its runtime (the runtimes setting), on the simulated two-card host, on the
# cgroup v1 hierarchies alone (crun refuses a hybrid host, and its device filter on the unified
# one needs a locked-memory limit it may not raise here): crun's command-line forms; one runtime per
# container whatever PATH the commands get, through the runtime record; members written empty,
# which crun reads otherwise than absent ones, compared with crun alone.
#
#   bash tests/e2e/crun.sh SHIM SIMDIR
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

SETTINGS=/etc/jentor-container-runtime/jentor_config.toml
RECORDS=/run/jentor-container-runtime/containers
shim() { LD_LIBRARY_PATH=$JCR_SIMDIR JTML_SIM_INVENTORY=$JCR_INVENTORY "$JCR_SHIM" --root "$R" "$@"; }
settings() { printf '[jentor-container-runtime]\ndebug_runtime = "/run/jentor-debug.log"\n%s\n' "$1" >"$SETTINGS"; }

# bundle DIR VALUE [JQ]: busybox rootfs, the probe as the process, JENTOR_VISIBLE_DEVICES=VALUE,
# a cgroup below this test's own; JQ edits the config further.
bundle() {
  mkdir -p "$1"
  [ -d "$JCR_W/rootfs" ] || jcr_rootfs "$JCR_W/rootfs"
  (cd "$1" && crun spec)
  jq --arg rf "$JCR_W/rootfs" --arg v "JENTOR_VISIBLE_DEVICES=$2" --arg cg "$CG/$(basename "$1")" \
    --argjson probe "$(jcr_probe_args | jq -Rn '[inputs]')" '
      .process.terminal = false
    | .process.args = ["/bin/probe"] + $probe
    | .process.env += [$v]
    | .process.capabilities |= with_entries(.value += ["CAP_MKNOD"])
    | .root = {path: $rf, readonly: false}
    | .linux.cgroupsPath = $cg' "$1/config.json" | jq "${3:-.}" >"$1/c" && mv "$1/c" "$1/config.json"
}

# crun's own forms of the create's command line: each run sees die 1 of card 0 and nothing else.
argv_forms() {
  local want out id n=0 form
  want=$(jcr_expected "$JCR_TOOLS" "${JCR_PCIE0[@]}" "${JCR_DIE01[@]}")
  while IFS='|' read -r name form; do
    n=$((n + 1)) id=jcr-crun-form$n-$JCR_TAG
    bundle "$JCR_W/form$n" 0.1
    # shellcheck disable=SC2086 # the form is words
    out=$(cd "$JCR_W" && shim ${form//B/$JCR_W\/form$n} "$id" 2>"$JCR_W/err")
    jcr_check "$name: the container sees die 1 of card 0" "$want" "$out"
    [ "$out" = "$want" ] || sed 's/^/    /' "$JCR_W/err"
  done <<'FORMS'
run --bundle B|run --bundle B
-bDIR|run -bB
abbreviated --bund DIR|run --bund B
--bundle=DIR|run --bundle=B
FORMS
  # --cgroup-manager disabled as two words (podman's form for crun): the command is still run
  n=$((n + 1)) id=jcr-crun-form$n-$JCR_TAG
  bundle "$JCR_W/form$n" 1
  out=$(shim --cgroup-manager disabled run --bundle "$JCR_W/form$n" "$id" 2>"$JCR_W/err")
  jcr_check "--cgroup-manager disabled: card 1's nodes are there (no device cgroup: all open)" \
    "$(printf '%s\n' "$JCR_TOOLS" "${JCR_CARD1[@]}" | cut -d: -f1 | sort)" \
    "$(grep '|present|' <<<"$out" | cut -d'|' -f1 | sort)"
  # --config FILE: crun reads FILE (relative: from the working directory), not config.json
  n=$((n + 1)) id=jcr-crun-form$n-$JCR_TAG
  bundle "$JCR_W/form$n" 1
  mv "$JCR_W/form$n/config.json" "$JCR_W/other.json"
  jq '.process.env |= map(select(startswith("JENTOR") | not))' "$JCR_W/other.json" >"$JCR_W/form$n/config.json"
  cp "$JCR_W/form$n/config.json" "$JCR_W/bundle-config.json"
  out=$(cd "$JCR_W" && shim run --config other.json -b "form$n" "$id" 2>"$JCR_W/err")
  jcr_check "--config FILE: the file crun reads is rewritten: card 1" \
    "$(jcr_expected "$JCR_TOOLS" "${JCR_CARD1[@]}")" "$out"
  jcr_check "--config FILE: the bundle's config.json is left alone" "" \
    "$(cmp "$JCR_W/bundle-config.json" "$JCR_W/form$n/config.json" 2>&1)"
  # -bundle is -b undle to crun: the shim rewrites what crun reads, or fails as crun does
  out=$(cd "$JCR_W" && shim run -bundle "jcr-crun-x-$JCR_TAG" 2>&1)
  jcr_contains "-bundle is crun's -b undle" "undle" "$out"
  # -? is help: nothing is created or read
  out=$(shim create -? 2>&1)
  jcr_contains "-? prints crun's help" "Usage: create" "$out"
  # an ambiguous abbreviation, which crun refuses: the shim refuses it first, naming why
  bundle "$JCR_W/amb" 0
  cp "$JCR_W/amb/config.json" "$JCR_W/amb.json"
  out=$(shim create --c x -b "$JCR_W/amb" "jcr-crun-amb-$JCR_TAG" 2>&1)
  jcr_contains "ambiguous --c fails with the reason" "option --c is ambiguous" "$out"
  jcr_check "ambiguous --c: config.json unchanged" "" "$(cmp "$JCR_W/amb.json" "$JCR_W/amb/config.json" 2>&1)"
}

# One runtime per container: crun reached through PATH under the name runc at create; later
# commands without PATH must reach crun, not /usr/sbin/runc.
one_runtime() {
  settings 'runtimes = ["runc"]'
  local id=jcr-crun-life-$JCR_TAG out rc
  mkdir -p "$JCR_W/crun-as-runc"
  ln -s "$(command -v crun)" "$JCR_W/crun-as-runc/runc"
  bundle "$JCR_W/life" 1 '.process.args = ["/bin/sleep", "600"]'
  PATH=$JCR_W/crun-as-runc:$PATH shim create --bundle "$JCR_W/life" "$id" >/dev/null 2>&1
  jcr_check "create through crun named runc exits 0" 0 "$?"
  jcr_check "the record names crun as create found it" "$JCR_W/crun-as-runc/runc" \
    "$(cut -d '' -f1 "$RECORDS"/*-"$id" 2>&1)"
  jcr_check "state without PATH reaches crun" created "$(env -u PATH "$JCR_SHIM" --root "$R" state "$id" | jq -r .status)"
  env -u PATH "$JCR_SHIM" --root "$R" start "$id"
  jcr_check "start without PATH" running "$(crun --root "$R" state "$id" | jq -r .status)"
  env -u PATH "$JCR_SHIM" --root "$R" pause "$id"
  jcr_check "pause without PATH" paused "$(crun --root "$R" state "$id" | jq -r .status)"
  env -u PATH "$JCR_SHIM" --root "$R" resume "$id"
  jcr_check "resume without PATH" running "$(crun --root "$R" state "$id" | jq -r .status)"
  out=$(env -u PATH "$JCR_SHIM" --root "$R" delete "$id" 2>&1)
  jcr_check "delete of the running container fails, as crun's own" "1" "$?"
  # shellcheck disable=SC2010 # record names are root digests and container ids
  jcr_check "a failed delete keeps the record" 1 "$(ls "$RECORDS" | grep -c -- "-$id\$")"
  env -u PATH "$JCR_SHIM" --root "$R" kill "$id" KILL
  jcr_check "kill without PATH exits 0" 0 "$?"
  for _ in $(seq 50); do [ "$(crun --root "$R" state "$id" | jq -r .status)" = stopped ] && break; sleep 0.1; done
  jcr_check "kill without PATH stopped the crun container" stopped "$(crun --root "$R" state "$id" | jq -r .status)"
  out=$(env -u PATH "$JCR_SHIM" --root "$R" delete "$id" 2>&1)
  rc=$?
  jcr_check "delete without PATH exits 0" "0 " "$rc $out"
  jcr_check "crun has no container left" "" "$(crun --root "$R" list -q)"
  # shellcheck disable=SC2010 # record names are root digests and container ids
  jcr_check "the delete removed the record" "" "$(ls "$RECORDS" | grep -- "-$id\$")"
  # With no record (a container created before the shim kept them, or by runc or crun directly)
  # a command without PATH goes to the runtimes setting's runtime on the standard path: runc.
  bundle "$JCR_W/norecord" 1 '.process.args = ["/bin/sleep", "600"]'
  crun --root "$R" create --bundle "$JCR_W/norecord" "$id-n"
  out=$(env -u PATH "$JCR_SHIM" --root "$R" state "$id-n" 2>&1)
  jcr_contains "no record: the command reaches runc, which does not know crun's container" "does not exist" "$out"
  crun --root "$R" delete -f "$id-n"
}

# Members written empty: crun alone and crun through the shim give the same answer.
empty_members() {
  settings 'runtimes = ["crun"]'
  local n=0 name edit alone through
  while IFS='|' read -r name edit; do
    n=$((n + 1))
    bundle "$JCR_W/empty$n" 0 "$edit"
    cp -r "$JCR_W/empty$n" "$JCR_W/alone$n"
    alone=$(crun --root "$R" run --bundle "$JCR_W/alone$n" "jcr-crun-a$n-$JCR_TAG" 2>&1 >/dev/null; echo "rc=$?")
    through=$(shim run --bundle "$JCR_W/empty$n" "jcr-crun-e$n-$JCR_TAG" 2>&1 >/dev/null | grep -v lookupSymbol; echo "rc=${PIPESTATUS[0]}")
    jcr_check "$name: crun through the shim answers as crun alone" "$alone" "$through"
  done <<'CASES'
seccomp notify with "listenerPath": ""|.linux.seccomp = {defaultAction: "SCMP_ACT_ALLOW", listenerPath: "", syscalls: [{names: ["mkdir"], action: "SCMP_ACT_NOTIFY"}]}
"selinuxLabel": ""|.process.selinuxLabel = ""
CASES
  local c=$JCR_W/empty1/config.json
  jcr_check "the rewrite for crun kept listenerPath \"\"" '""' "$(jq -c .linux.seccomp.listenerPath "$c")"
  bundle "$JCR_W/kept" 0 '.process.apparmorProfile = "" | .process.selinuxLabel = "" | .linux.cgroupsPath = "" | .linux.mountLabel = ""'
  shim create --bundle "$JCR_W/kept" "jcr-crun-k-$JCR_TAG" >/dev/null 2>&1
  jcr_check "empty apparmorProfile, selinuxLabel, cgroupsPath, mountLabel stay" '["","","",""]' \
    "$(jq -c '[.process.apparmorProfile, .process.selinuxLabel, .linux.cgroupsPath, .linux.mountLabel]' "$JCR_W/kept/config.json")"
  crun --root "$R" delete -f "jcr-crun-k-$JCR_TAG" 2>/dev/null
}

scenario() {
  command -v crun >/dev/null || { echo "SKIP: crun is not installed"; exit 77; }
  if [ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ]; then echo "SKIP: crun's device filter here needs cgroup v1"; exit 77; fi
  if mountpoint -q /sys/fs/cgroup/unified; then
    umount /sys/fs/cgroup/unified || { echo "SKIP: cannot leave the hybrid hierarchy"; exit 77; }
  fi
  R=$JCR_W/crun
  CG=$(grep :devices: /proc/self/cgroup | cut -d: -f3)
  CG=${CG%/}/$CGNAME
  settings 'runtimes = ["crun"]'
  argv_forms
  one_runtime
  empty_members
  jcr_check "crun has no container left" "" "$(crun --root "$R" list -q)"
}

CGNAME=jcr-e2e-crun-$JCR_TAG
JCR_CGROUPS=("$CGNAME")
jcr_main "$@"
