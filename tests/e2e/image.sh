#!/usr/bin/env bash
# deploy/Containerfile built offline with podman in the simulated host's private storage, from the
# roots deploy/image-root.sh stages from the built programs: each image holds its program and
# exactly the libraries ldd names for it (no other file), is under 40 MB, and its program runs
# (--version as the built program prints it). The device plugin then runs from its image as the
# shipped DaemonSet runs it (its command, arguments and environment, read from
# deploy/jentor-device-plugin.yaml; the simulated library in the library mount), and the stand-in
# kubelet gets its registration, list and answer over the socket directory; SIGTERM (podman stop)
# ends it with status 0 and removes its socket. Every image and container is removed at the end.
#
#   bash tests/e2e/image.sh SHIM SIMDIR PLUGIN DRA_DRIVER KUBELET_TOOL
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

MAX_BYTES=$((40 * 1000 * 1000))
DEPLOY=$JCR_SRC/deploy

# expected_files PROGRAM: the image's regular files for the program, as ldd sees it here.
expected_files() {
  echo "usr/bin/$(basename "$1")"
  ldd "$1" | sed -nE 's/^\s*(\S+ => )?(\/\S+) \(0x[0-9a-f]+\)$/\2/p' | while read -r lib; do
    echo "$(realpath "$(dirname "$lib")" | cut -c2-)/$(basename "$lib")"
  done | sort
}

# daemonset FIELD: the plugin container's field of the shipped DaemonSet as lines.
daemonset() {
  python3 - "$DEPLOY/jentor-device-plugin.yaml" "$1" <<'PY'
import sys, yaml
c = yaml.safe_load(open(sys.argv[1]))["spec"]["template"]["spec"]["containers"][0]
v = c.get(sys.argv[2], [])
for item in v:
    print(f"{item['name']}={item['value']}" if isinstance(item, dict) else item)
PY
}

scenario() {
  local plugin dra tool ctx=$JCR_W/ctx target image program size sockets name rc
  plugin=$(realpath "$1") dra=$(realpath "$2") tool=$(realpath "$3")
  jcr_podman
  python3 -c 'import yaml' 2>/dev/null || { echo "SKIP: python3-yaml is not installed"; exit 77; }
  jcr_log "image-root.sh stages the build context"
  bash "$DEPLOY/image-root.sh" "$ctx" "$plugin" "$dra"
  jcr_check "image-root.sh exits 0" 0 "$?"

  for target in device-plugin dra-driver; do
    image=localhost/jentor-$target:jcr-test-$JCR_TAG
    program=$plugin
    [ $target = dra-driver ] && program=$dra
    jcr_log "podman build --target $target"
    podman build --pull=never --network none -q -f "$DEPLOY/Containerfile" --target "$target" \
      -t "$image" "$ctx" >"$JCR_W/build.log" 2>&1
    jcr_check "$target: podman build offline exits 0" 0 "$?"
    sed 's/^/    build: /' "$JCR_W/build.log"
    size=$(podman image inspect --format '{{.Size}}' "$image")
    echo "    $target image: $size bytes"
    jcr_check "$target: the image is under 40 MB" yes "$([ "${size:-$MAX_BYTES}" -lt $MAX_BYTES ] && echo yes)"
    mnt=$(podman image mount "$image")
    jcr_check "$target: the image's files are the program and the libraries it loads, no other" \
      "$(expected_files "$program")" "$(cd "$mnt" && find . -type f | cut -c3- | sort)"
    podman image unmount "$image" >/dev/null
    jcr_check "$target: --version from the image is the built program's" \
      "$("$program" --version)" \
      "$(podman run --rm --cgroup-parent "/$PODMAN_CG" "$image" --version 2>&1)"
  done

  # The device plugin as the DaemonSet runs it, against the stand-in kubelet.
  image=localhost/jentor-device-plugin:jcr-test-$JCR_TAG name=jcr-image-plugin-$JCR_TAG
  sockets=$JCR_W/device-plugins
  mkdir -p "$sockets"
  local cmd=() args=() envs=()
  mapfile -t cmd < <(daemonset command)
  mapfile -t args < <(daemonset args)
  mapfile -t envs < <(daemonset env | sed 's/^/-e\n/')
  jcr_log "the DaemonSet's container: ${cmd[*]} ${args[*]}"
  podman run -d --name "$name" --cgroup-parent "/$PODMAN_CG" --privileged "${envs[@]}" \
    -e JTML_SIM_INVENTORY=/inventory.toml -v "$JCR_INVENTORY:/inventory.toml:ro" \
    -v "$JCR_SIMDIR:/host-lib:ro" -v "$sockets:/var/lib/kubelet/device-plugins" -v /dev:/dev \
    --entrypoint "${cmd[0]}" "$image" "${cmd[@]:1}" "${args[@]}" >/dev/null
  jcr_check "the plugin's container starts" 0 "$?"
  "$tool" "$sockets" card3 card7 >"$JCR_W/answer" 2>&1
  jcr_check "the stand-in kubelet got a registration, a list and an answer from the image" 0 "$?"
  sed 's/^/    answer: /' "$JCR_W/answer"
  jcr_contains "the list holds both cards, Healthy" \
    "device card3 Healthy"$'\n'"device card7 Healthy" "$(cat "$JCR_W/answer")"
  jcr_check "the answer names both cards by their IDs" "env JENTOR_VISIBLE_DEVICES=card3,card7" \
    "$(grep '^env ' "$JCR_W/answer")"
  podman stop -t 10 "$name" >/dev/null
  rc=$(podman inspect --format '{{.State.ExitCode}}' "$name")
  podman logs "$name" 2>&1 | sed 's/^/    plugin: /'
  jcr_check "SIGTERM: the plugin exits 0 and removes its socket" "0 no" \
    "$rc $([ -e "$sockets/jentor-card.sock" ] && echo yes || echo no)"

  podman rm -f -t 0 "$name" >/dev/null 2>&1
  podman rmi -f "localhost/jentor-device-plugin:jcr-test-$JCR_TAG" \
    "localhost/jentor-dra-driver:jcr-test-$JCR_TAG" >/dev/null 2>&1
  jcr_check "no container and no image is left" "" "$(podman ps -aq; podman images -aq)"
}

PODMAN_CG=jcr-e2e-image-$JCR_TAG
JCR_CGROUPS=("$PODMAN_CG/conmon" "$PODMAN_CG")
jcr_main "$@"
