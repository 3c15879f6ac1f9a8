# containerd's CRI service driven as a kubelet drives it, for the scenarios on the simulated host
# (sourced after lib.sh, bash): the daemon on a settings file whose paths are all private to $C,
# and pods whose one container runs the probe for every host node. The caller sets C (the
# daemon's directory), TOOL (tests/support/cri_tool), IMAGE (the probe image, also the sandbox
# image), CG (the pods' cgroup parent), PODS=0 and PROBE (the probe's arguments).
# shellcheck shell=bash

# The distribution's config.toml as packaged (version 2, no runtimes), for a host without it.
STOCK_CONFIG='version = 2

[plugins]
  [plugins."io.containerd.grpc.v1.cri"]
    [plugins."io.containerd.grpc.v1.cri".cni]
      bin_dir = "/usr/lib/cni"
      conf_dir = "/etc/cni/net.d"
  [plugins."io.containerd.internal.v1.opt"]
    path = "/var/lib/containerd/opt"'

cri() { "$TOOL" "$C/sock" "$@"; }
ctrk() { ctr --address "$C/sock" --namespace k8s.io "$@"; }

# settings FILE: the distribution's config.toml with every path of the daemon private to $C
# (root, state, both sockets, the opt plugin's directory) and the CRI settings this host needs:
# the local image as sandbox image, no oom_score_adj below the daemon's own (root lacks
# CAP_SYS_RESOURCE here), no AppArmor.
settings() {
  local stock
  stock=$(cat /etc/containerd/config.toml 2>/dev/null) || stock=$STOCK_CONFIG
  { printf '%s\n' "root = \"$C/root\"" "state = \"$C/state\""
    sed -e "/^ *\[plugins\.\"io\.containerd\.grpc\.v1\.cri\"\] *$/a\\
    sandbox_image = \"$IMAGE\"\\
    restrict_oom_score_adj = true\\
    disable_apparmor = true" \
      -e "s|^\( *path = \)\"/var/lib/containerd/opt\"|\1\"$C/opt\"|" <<<"$stock"
    printf '%s\n' '[grpc]' "  address = \"$C/sock\"" '[ttrpc]' "  address = \"$C/sock.ttrpc\""
  } >"$1"
}

# start_daemon: containerd on $C/config.toml, until its CRI service answers Version; fails when
# it does not within 10 s (the CRI plugin did not load: see $C/log).
start_daemon() {
  containerd --config "$C/config.toml" >>"$C/log" 2>&1 &
  CPID=$!
  local i v
  for ((i = 0; i < 200; i++)); do cri version >/dev/null 2>&1 && break; sleep 0.05; done
  v=$(cri version 2>&1)
  jcr_contains "the CRI service loaded and answers Version with the v1 API" " v1" "$v"
  [[ "$v" == *" v1" ]] || { grep -F 'failed to load plugin' "$C/log"; return 1; }
}

stop_daemon() {
  kill "$CPID" 2>/dev/null
  wait "$CPID" 2>/dev/null
  CPID=
}

# pod NAME HANDLER CREATE-OPTION...: one pod as the kubelet runs it: RunPodSandbox (HANDLER ""
# is the default runtime), CreateContainer and StartContainer of the probe for every host node
# (exiting 3), its status once exited, StopPodSandbox and RemovePodSandbox. Sets POD_ERR (the
# error of RunPodSandbox), START_ERR (of CreateContainer or StartContainer), STATUS (state, exit
# code, reason), OUT and ERR (what the container wrote to standard output and error). The
# container's image is $IMAGE, or $POD_IMAGE when set.
pod() {
  PODS=$((PODS + 1))
  local name=$1-$PODS-$JCR_TAG handler=$2 id cid
  shift 2
  local logs=$C/logs/$name
  local podopts=(--log-dir "$logs" --cgroup-parent "$CG")
  POD_ERR='' START_ERR='' STATUS='' OUT='' ERR=''
  mkdir -p "$logs"
  id=$(cri run-pod "$name" "${podopts[@]}" ${handler:+--handler "$handler"} 2>"$C/err") ||
    { POD_ERR=$(cat "$C/err"); return; }
  cid=$(cri create-start "$id" "$name" "${POD_IMAGE:-$IMAGE}" "${podopts[@]}" "$@" \
    -- /bin/sh -c '/bin/probe "$@"; exit 3' sh "${PROBE[@]}" 2>"$C/err")
  START_ERR=$(cat "$C/err")
  [ -n "$cid" ] && STATUS=$(cri status "$cid" --wait 60 2>&1)
  OUT=$(sed -n 's/^[^ ]* stdout [FP] //p' "$logs/$name.log" 2>/dev/null)
  ERR=$(sed -n 's/^[^ ]* stderr [FP] //p' "$logs/$name.log" 2>/dev/null)
  cri stop-remove "$id" || jcr_fail "StopPodSandbox and RemovePodSandbox of $name"
}

# pod_sees WHAT WANT NAME HANDLER CREATE-OPTION...: a pod whose container exits 3 and sees
# exactly the nodes in WANT (jcr_expected's text).
pod_sees() {
  local what=$1 want=$2
  shift 2
  pod "$@"
  jcr_check "$what: RunPodSandbox, CreateContainer and StartContainer succeed" "" "$POD_ERR$START_ERR"
  jcr_check "$what: the container exited with its own exit code" "CONTAINER_EXITED 3" \
    "$(cut -d' ' -f1,2 <<<"$STATUS")"
  jcr_check "$what: the container sees its nodes, allowed, and no other node" "$want" "$OUT"
  [ -z "$ERR" ] || echo "  container's standard error: $ERR"
}

# nothing_left WHEN: no pod, container, task, mount or cgroup of the scenario remains.
nothing_left() {
  jcr_check "$1: the CRI service lists no pod and no container" "" "$(cri list 2>&1)"
  jcr_check "$1: containerd holds no container and no task" "" \
    "$(ctrk containers list -q 2>&1)$(ctrk tasks list -q 2>&1)"
  jcr_check "$1: nothing stays mounted below the daemon's directory" "" \
    "$(awk -v c="$C/" 'index($5, c) == 1 { print $5 }' /proc/self/mountinfo)"
  local base d parents=() left
  # shellcheck disable=SC2013 # cgroup paths hold no blanks
  for base in $(cut -d: -f3 /proc/self/cgroup | sort -u); do
    for d in /sys/fs/cgroup/*/"${base%/}/$CG"; do [ -d "$d" ] && parents+=("$d"); done
  done
  [ ${#parents[@]} -gt 0 ] || jcr_fail "$1: the pods' cgroup parent $CG is nowhere to be found"
  left=$(find "${parents[@]}" -mindepth 1 -type d 2>/dev/null)
  jcr_check "$1: no cgroup is left below the pods' parent" "" "$left"
}
