#!/usr/bin/env bash
# The Kubernetes path on the simulated two-card host: containerd's CRI service, driven pod by pod
# as a kubelet drives it (tests/support/cri_tool), with the settings file the distribution
# ships plus private paths, and the handler `jentor` that `jentor-ctk runtime configure` writes
# into it. Each pod runs the probe in one container; the container's standard output (its CRI log)
# must show exactly the nodes the device plugin's answer selects:
#   - the `env` answer (JENTOR_VISIBLE_DEVICES) in a pod of the handler `jentor`;
#   - the `device-specs` answer (the nodes as CRI devices) with the default runtime;
#   - a value the shim refuses fails StartContainer with the shim's error;
#   - the `volume-mounts` answer in a pod of the handler `jentor`, and with hardened settings a pod
#     setting JENTOR_VISIBLE_DEVICES=all beside it gets only its mount's die;
# and the CRI service must load and answer after `runtime configure`, after `runtime configure
# --set-as-default` and after `runtime remove`, with a pod of the default runtime each time; and
# with docs/engines.md's "By hand" block, which fails to load it without runc's table.
#
#   bash tests/e2e/cri.sh SHIM SIMDIR CTK CRI_TOOL
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
# shellcheck source=cri_lib.sh
source "$(dirname "$0")/cri_lib.sh"

IMAGE=docker.io/library/jcr-probe:1

# image_archive FILE: an OCI image archive named $IMAGE: the busybox rootfs with the probe, as
# one layer, and `sleep` as its entrypoint, so that it also serves as the pods' sandbox image.
image_archive() {
  local d=$C/image diff config manifest layer
  mkdir -p "$d/rootfs" "$d/oci/blobs/sha256"
  jcr_rootfs "$d/rootfs"
  # blob FILE: moves FILE into the layout, prints its descriptor's digest and size
  blob() {
    local digest
    digest=$(sha256sum "$1" | cut -d' ' -f1)
    echo "\"digest\": \"sha256:$digest\", \"size\": $(stat -c %s "$1")"
    mv "$1" "$d/oci/blobs/sha256/$digest"
  }
  tar -C "$d/rootfs" -cf "$d/layer" .
  diff=$(sha256sum "$d/layer" | cut -d' ' -f1)  # uncompressed: the layer's digest
  layer=$(blob "$d/layer")
  printf '{"architecture": "%s", "os": "linux", "config": {"Entrypoint": ["/bin/sleep"], "Cmd": ["100000"]}, "rootfs": {"type": "layers", "diff_ids": ["sha256:%s"]}}' \
    "$(dpkg --print-architecture)" "$diff" >"$d/config"
  config=$(blob "$d/config")
  printf '{"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json", "config": {"mediaType": "application/vnd.oci.image.config.v1+json", %s}, "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar", %s}]}' \
    "$config" "$layer" >"$d/manifest"
  manifest=$(blob "$d/manifest")
  printf '{"schemaVersion": 2, "manifests": [{"mediaType": "application/vnd.oci.image.manifest.v1+json", %s, "annotations": {"io.containerd.image.name": "%s", "org.opencontainers.image.ref.name": "1"}}]}' \
    "$manifest" "$IMAGE" >"$d/oci/index.json"
  echo '{"imageLayoutVersion": "1.0.0"}' >"$d/oci/oci-layout"
  tar -C "$d/oci" -cf "$1" .
}

# dumped WHAT: from containerd's merged view of $C/config.toml: `private` (the paths that must
# be inside $C and the CRI settings, one a line) or `runtimes` (the CRI runtimes, jentor's binary
# and the default).
dumped() {
  containerd --config "$C/config.toml" config dump >"$C/dump" 2>"$C/dump.err" ||
    { cat "$C/dump.err"; return 1; }
  python3 -c 'import sys, tomllib
d = tomllib.load(open(sys.argv[1], "rb"))
p = d["plugins"]; cri = p["io.containerd.grpc.v1.cri"]; c = cri["containerd"]
if sys.argv[2] == "private":
    for v in (d["root"], d["state"], d["grpc"]["address"], d["ttrpc"]["address"],
              p["io.containerd.internal.v1.opt"]["path"], cri["sandbox_image"],
              cri["restrict_oom_score_adj"], cri["disable_apparmor"]):
        print(v)
else:
    j = c["runtimes"].get("jentor")
    print(sorted(c["runtimes"]), j["options"]["BinaryName"] if j else "-", c["default_runtime_name"])
' "$C/dump" "$1"
}

# The device plugin's `env` answer for die 0.1 through the handler jentor.
scenario_env() {
  jcr_log "env answer: a pod of the handler jentor with JENTOR_VISIBLE_DEVICES=0.1"
  pod_sees "env answer" "$DIE01_WANT" env jentor --env JENTOR_VISIBLE_DEVICES=0.1
}

# The `device-specs` answer for die 0.1 (what the shim adds for it, host path = container path)
# with the default runtime, plain runc.
scenario_device_specs() {
  jcr_log "device-specs answer: a pod of the default runtime with the nodes as CRI devices"
  local devices=() node
  for node in "$JCR_TOOLS" "${DIE01_NODES[@]}"; do
    devices+=(--device "${node%%:*}:${node%%:*}:rwm")
  done
  pod_sees "device-specs answer" "$DIE01_WANT" specs "" "${devices[@]}"
}

# A value the shim refuses reaches the kubelet as the error of StartContainer.
scenario_refused() {
  jcr_log "a pod of the handler jentor with JENTOR_VISIBLE_DEVICES=7 (no such card)"
  pod refused jentor --env JENTOR_VISIBLE_DEVICES=7
  jcr_check "refused: RunPodSandbox succeeds" "" "$POD_ERR"
  jcr_contains "refused: StartContainer fails with the shim's error" "device not found" "$START_ERR"
  echo "  $START_ERR"
  jcr_check "refused: the container never ran" "" "$OUT"
  [[ "$STATUS" != CONTAINER_RUNNING* ]] || jcr_fail "refused: the container runs: $STATUS"
}

# shim_settings LINE...: the shim's settings file (the fake host's) holds the debug log's key and
# these lines.
shim_settings() {
  printf '%s\n' '[jentor-container-runtime]' 'debug_runtime = "/run/jentor-debug.log"' "$@" \
    >/etc/jentor-container-runtime/jentor_config.toml
}

# The `volume-mounts` answer for die 0.1 (a read-only mount of /dev/null on
# /var/run/jentor-container-devices/0.1) through the handler jentor: the same nodes as the env
# answer once the shim accepts the mounts; with both settings hardened, a pod that also sets
# JENTOR_VISIBLE_DEVICES=all gets only its mount's die, and one without a mount gets nothing.
scenario_volume_mounts() {
  local mount=(--mount /dev/null:/var/run/jentor-container-devices/0.1:ro)
  jcr_log "volume-mounts answer: a pod of the handler jentor, the shim accepting the mounts"
  shim_settings 'accept_device_list_as_mounts = true'
  pod_sees "volume-mounts answer" "$DIE01_WANT" mounts jentor "${mount[@]}"
  jcr_log "volume-mounts answer and JENTOR_VISIBLE_DEVICES=all, with hardened settings"
  shim_settings 'accept_env_when_unprivileged = false' 'accept_device_list_as_mounts = true'
  pod_sees "hardened: a pod allocated die 0.1 that sets =all" "$DIE01_WANT" hardened jentor \
    "${mount[@]}" --env JENTOR_VISIBLE_DEVICES=all
  pod_sees "hardened: a pod without an allocation that sets =all" "$(jcr_expected)" hardened-none \
    jentor --env JENTOR_VISIBLE_DEVICES=all
  shim_settings
  pod_sees "default settings: the same pod gets every node, as the variable asks" \
    "$(jcr_expected "${JCR_NODES[@]}")" defaults jentor "${mount[@]}" --env JENTOR_VISIBLE_DEVICES=all
}

# A pod of the default runtime asking for die 0.1 by the variable: WANT is what it must see.
default_pod() {
  jcr_log "a pod of the default runtime with JENTOR_VISIBLE_DEVICES=$1"
  pod_sees "default runtime ($2)" "$3" "plain" "" --env "JENTOR_VISIBLE_DEVICES=$1"
}

scenario() {
  CTK=$1 TOOL=$2
  # shellcheck disable=SC2015 # both tests, else the skip
  command -v containerd >/dev/null && command -v ctr >/dev/null ||
    { echo "SKIP: containerd is not installed"; exit 77; }
  C=$JCR_W/cri
  local RT=$JCR_W/bin/jentor-runtime
  mkdir -p "$C" "$JCR_W/bin"
  jcr_wrapper "$RT"
  image_archive "$C/image.tar"
  mapfile -t PROBE < <(jcr_probe_args)
  DIE01_NODES=("${JCR_PCIE0[@]}" "${JCR_DIE01[@]}")
  DIE01_WANT=$(jcr_expected "$JCR_TOOLS" "${DIE01_NODES[@]}")
  local none
  none=$(jcr_expected)
  trap stop_daemon EXIT

  jcr_log "the distribution's settings file, then jentor-ctk runtime configure --engine containerd"
  settings "$C/config.toml"
  "$CTK" runtime configure --engine containerd --config "$C/config.toml" --path "$RT" >/dev/null ||
    { jcr_fail "runtime configure"; return; }
  jcr_check "every path of the daemon is private, the CRI settings are in place" \
    "$(printf '%s\n' "$C/root" "$C/state" "$C/sock" "$C/sock.ttrpc" "$C/opt" "$IMAGE" True True)" \
    "$(dumped private)"
  [ "$CHECK_FAILS" = 0 ] || return  # never a daemon on the host's own paths
  jcr_check "runtimes: jentor with the shim as its binary beside runc, runc the default" \
    "['jentor', 'runc'] $RT runc" "$(dumped runtimes)"
  start_daemon || return
  ctrk images import "$C/image.tar" >/dev/null || { jcr_fail "ctr images import"; return; }
  scenario_env
  scenario_device_specs
  scenario_refused
  scenario_volume_mounts
  default_pod 0.1 "runc, which leaves the variable alone" "$none"
  nothing_left "with handler jentor"
  stop_daemon

  jcr_log "jentor-ctk runtime configure --engine containerd --set-as-default"
  "$CTK" runtime configure --engine containerd --config "$C/config.toml" --path "$RT" \
    --set-as-default >/dev/null || { jcr_fail "runtime configure --set-as-default"; return; }
  jcr_check "runtimes: jentor the default" "['jentor', 'runc'] $RT jentor" "$(dumped runtimes)"
  start_daemon || return
  default_pod 0.1 "the shim" "$DIE01_WANT"
  nothing_left "with jentor the default"
  stop_daemon

  jcr_log "jentor-ctk runtime remove --engine containerd"
  "$CTK" runtime remove --engine containerd --config "$C/config.toml" >/dev/null ||
    { jcr_fail "runtime remove"; return; }
  jcr_check "runtimes: runc alone, the default" "['runc'] - runc" "$(dumped runtimes)"
  start_daemon || return
  default_pod 0.1 "runc again" "$none"
  pod gone jentor
  jcr_contains "a pod of the removed handler is refused" 'no runtime for "jentor" is configured' \
    "$POD_ERR"
  nothing_left "after remove"
  stop_daemon

  scenario_by_hand
}

# docs/engines.md's containerd "By hand" block (the shim's path made this test's) added to the
# distribution's settings file: the CRI service loads, a pod of the handler jentor gets its die
# and one of the default runtime runs with runc. The same block without runc's table stops the
# CRI plugin from loading, with containerd's reason in its log, as the page says.
scenario_by_hand() {
  local block
  block=$(awk '/^For Kubernetes \(the CRI plugin\)/ { on = 1 }
               on && /^```toml$/ { inside = 1; next }
               inside && /^```$/ { exit }
               inside { print }' "$JCR_SRC/docs/engines.md" |
          sed "s|/usr/local/bin/jentor-container-runtime|$RT|")
  [[ $block == *'runtimes.jentor'* ]] || { jcr_fail "no containerd block in docs/engines.md"; return; }

  jcr_log "docs/engines.md's By hand block without runc's table: the CRI plugin does not load"
  settings "$C/config.toml"
  sed '/runtimes\.runc\]/,/^$/d' <<<"$block" >>"$C/config.toml"
  : >"$C/log"
  containerd --config "$C/config.toml" >>"$C/log" 2>&1 &
  CPID=$!
  local i
  for ((i = 0; i < 200; i++)); do
    grep -q 'failed to load plugin io.containerd.grpc.v1.cri' "$C/log" && break
    sleep 0.05
  done
  # shellcheck disable=SC2016 # containerd's backticks
  jcr_contains "without runc's table: containerd names the missing default" \
    'no corresponding runtime configured in `containerd.runtimes` for `containerd` `default_runtime_name = \"runc\"' \
    "$(grep -F 'failed to load plugin io.containerd.grpc.v1.cri' "$C/log")"
  stop_daemon

  jcr_log "docs/engines.md's By hand block on the distribution's settings file"
  settings "$C/config.toml"
  printf '\n%s\n' "$block" >>"$C/config.toml"
  jcr_check "runtimes: jentor with the shim as its binary beside runc, runc the default" \
    "['jentor', 'runc'] $RT runc" "$(dumped runtimes)"
  start_daemon || return
  scenario_env
  default_pod 0.1 "runc, by hand" "$(jcr_expected)"
  nothing_left "by hand"
  stop_daemon
}

CG=jcr-e2e-cri-$JCR_TAG
PODS=0  # pods run so far: numbers each pod's name and log directory
JCR_CGROUPS=("$CG")
jcr_main "$@"
