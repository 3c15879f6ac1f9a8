# shellcheck shell=bash
# Sourced by the whole-process benchmarks: runs a script on the simulated two-card host.
#
#   run_on_simhost SCRIPT BUILD    runs `bash SCRIPT --inner WORKDIR BUILD` inside a private mount
#                                  namespace (tests/harness/fake-host.sh) that holds the settings
#                                  file with the default debug log and the two cards' device nodes
#                                  of the end-to-end tests; returns the script's status.
run_on_simhost() {
  local script=$1 build=$2 root w rc=0 i
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  w=$(mktemp -d)
  printf '[jentor-container-runtime]\ndebug_runtime = "/dev/null"\n' >"$w.toml"
  local nodes=(/dev/jttools:c:121:0)
  for i in 0 1; do
    nodes+=("/dev/jtpcie$i:c:122:$((10 + i))" "/dev/jtpcie_ver$i:c:122:$((20 + i))"
            "/dev/jtpcie_ctl$i:c:122:$((30 + i))")
  done
  for i in 0 1 2 3; do
    nodes+=("/dev/jtacc$i:c:122:$((40 + i))" "/dev/dri/renderD$((128 + i)):c:122:$((50 + i))"
            "/dev/jtvideo$i:c:122:$((60 + i))")
  done
  unshare --mount --propagation private "$root/tests/harness/fake-host.sh" "$w" "$w.toml" \
    "${nodes[@]}" -- bash "$script" --inner "$w" "$build" || rc=$?
  rm -f "$w.toml"; rmdir "$w"
  return $rc
}
