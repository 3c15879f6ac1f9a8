#!/usr/bin/env bash
# The demo's container run (scripts/demo.sh builds first, then calls this): on the simulated
# two-card host, one container per value through the shim and the real runc, and what it sees
# under /dev next to what was asked for.
#
#   bash tests/e2e/demo.sh SHIM SIMDIR VALUE...
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

# The host's nodes grouped as the library describes them (tests/data/hosts/two-cards.toml).
GROUPS_=("control node:$JCR_TOOLS"
  "card 0 (library card 3), PCIe:${JCR_PCIE0[*]}" "card 0, die 0 (id 0.0):${JCR_DIE00[*]}"
  "card 0, die 1 (id 0.1):${JCR_DIE01[*]}"
  "card 1 (library card 7), PCIe:${JCR_PCIE1[*]}" "card 1, die 0 (id 1.0):${JCR_DIE10[*]}"
  "card 1, die 1 (id 1.1):${JCR_DIE11[*]}")

show() {
  local value=$1 id=jcr-demo-$JCR_TAG B=$JCR_W/bundle
  rm -rf "$B"
  mkdir -p "$B"
  jcr_rootfs "$B/rootfs"
  runc spec --bundle "$B"
  jq --arg rf "$B/rootfs" --arg v "JENTOR_VISIBLE_DEVICES=$value" --argjson probe "$(jcr_probe_args | jq -Rn '[inputs]')" '
      .process.terminal = false
    | .process.args = ["/bin/probe"] + $probe
    | .process.env += [$v]
    | .process.capabilities |= with_entries(.value += ["CAP_MKNOD"])
    | .root = {path: $rf, readonly: false}' "$B/config.json" >"$B/c" && mv "$B/c" "$B/config.json"

  cp "$B/config.json" "$JCR_W/config.orig.json"
  local shim=(env LD_LIBRARY_PATH="$JCR_SIMDIR" JTML_SIM_INVENTORY="$JCR_INVENTORY" "$JCR_SHIM" --root "$JCR_W/runc")
  echo
  echo "== asked for: JENTOR_VISIBLE_DEVICES=$value"
  echo "   \$ jentor-container-runtime create --bundle <bundle> $id"
  if ! "${shim[@]}" create --bundle "$B" "$id" >"$JCR_W/out" 2>"$JCR_W/err"; then
    echo "   create failed (exit status 1); the engine would show:"
    grep -v lookupSymbol "$JCR_W/err" | sed 's/^/     /'
    if cmp -s "$B/config.json" "$JCR_W/config.orig.json"; then
      echo "   config.json is unchanged; no container was created."
    else
      echo "   config.json was CHANGED by the failed create."
    fi
    return
  fi
  local added
  added=$(jq -r --slurpfile o "$JCR_W/config.orig.json" '"\((.linux.devices // [] | length) - ($o[0].linux.devices // [] | length)) device entries and \((.linux.resources.devices | length) - ($o[0].linux.resources.devices | length)) allow rules"' "$B/config.json")
  echo "   the shim added to config.json: $added"
  "${shim[@]}" start "$id"
  jcr_wait_for "$JCR_W/out" END 10
  "${shim[@]}" delete --force "$id"

  printf '   %-36s %-22s %s\n' "on the host" "major:minor" "in the container"
  local g label nodes n p t ma mi line
  for g in "${GROUPS_[@]}"; do
    label=${g%%:*} nodes=${g#*:}
    echo "   $label"
    for n in $nodes; do
      IFS=: read -r p t ma mi _ <<<"$n"
      line=$(grep -F "$p|" "$JCR_W/out")
      case $line in
        *"|present|"*"|No such device or address") IFS='|' read -r _ _ t mm _ <<<"$line"; line="$t $mm, may be opened" ;;
        *"|present|"*) IFS='|' read -r _ _ t mm _ <<<"$line"; line="$t $mm, open: ${line##*|}" ;;
        *"|absent|"*"|Operation not permitted") line="-" ;;
        *) line="absent, open of a copy: ${line##*|}" ;;
      esac
      printf '     %-34s %-22s %s\n' "$p" "$t $ma:$mi" "$line"
    done
  done
  echo "   (\"may be opened\": the device cgroup lets it through; the simulated node has no driver."
  echo "    \"-\": the node is not there, and a copy made inside the container is denied.)"
}

scenario() {
  echo "Simulated host: 2 cards, 2 dies each (inventory: tests/data/hosts/two-cards.toml)."
  echo "Identifiers are positions: card 0 is the library's card 3, card 1 its card 7."
  local v
  for v in "$@"; do show "$v"; done
}

JCR_CGROUPS=("jcr-demo-$JCR_TAG")
jcr_main "$@"
