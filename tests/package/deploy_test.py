#!/usr/bin/env python3
"""The shipped deploy files: every deploy/*.yaml is valid YAML whose objects have the kinds and
apiVersions below, and the fields docs/kubernetes.md names hold what it says; the DaemonSet and
the Containerfile agree on the program's path, and the image it names carries the release number.
  deploy_test.py SOURCE_DIR PROJECT_VERSION
Skips (77) when python3's yaml module (Debian: python3-yaml) is missing."""
import glob
import os
import re
import sys

try:
    import yaml
except ImportError:
    print("skipped: python3-yaml is not installed")
    sys.exit(77)

SRC, VERSION = sys.argv[1], sys.argv[2]
DEPLOY = os.path.join(SRC, "deploy")
FAILS = []


def check(name, got, want):
    if got == want:
        print(f"ok   - {name}")
    else:
        print(f"FAIL - {name}\n       got:  {got!r}\n       want: {want!r}")
        FAILS.append(name)


# Each shipped file: its objects' (apiVersion, kind), in order. A new file must be added here.
FILES = {
    "jentor-device-plugin.yaml": [("apps/v1", "DaemonSet")],
    "jentor-runtimeclass.yaml": [("node.k8s.io/v1", "RuntimeClass")],
}
LABEL = {"example.com/jentor-cards": "true"}  # the nodes with cards, a string as labels must be

docs = {}
for path in sorted(glob.glob(os.path.join(DEPLOY, "*.yaml"))):
    name = os.path.basename(path)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    try:
        objects = [o for o in yaml.safe_load_all(text) if o is not None]
    except yaml.YAMLError as e:
        check(f"{name} is valid YAML", str(e), "")
        continue
    docs[name] = (objects, text)
    check(f"{name}: the objects' apiVersions and kinds",
          [(o.get("apiVersion"), o.get("kind")) for o in objects], FILES.get(name))
    check(f"{name}: no template placeholder left", re.findall(r"@[A-Z_]+@", text), [])
check("every shipped YAML file is known to this test", sorted(docs), sorted(FILES))

# The DaemonSet.
(ds,), text = docs["jentor-device-plugin.yaml"]
pod = ds["spec"]["template"]["spec"]
check("DaemonSet: the selector matches the pod template's labels",
      {k: ds["spec"]["template"]["metadata"]["labels"].get(k)
       for k in ds["spec"]["selector"]["matchLabels"]}, ds["spec"]["selector"]["matchLabels"])
check("DaemonSet: nodeSelector, the nodes with cards", pod.get("nodeSelector"), LABEL)
(c,) = pod["containers"]
check("DaemonSet: the image docs/kubernetes.md names, tagged with the release",
      c["image"], f"localhost/jentor-device-plugin:{VERSION}")
with open(os.path.join(DEPLOY, "Containerfile"), encoding="utf-8") as f:
    entry = re.search(r'FROM scratch AS device-plugin\n(?:.*\n)*?ENTRYPOINT (\[.*\])', f.read())
check("DaemonSet: the command is the program where the Containerfile puts it",
      c["command"], yaml.safe_load(entry.group(1)) if entry else None)
check("DaemonSet: privileged", c["securityContext"], {"privileged": True})
check("DaemonSet: resource requests and limits",
      sorted((k, sorted(v)) for k, v in c["resources"].items()),
      [("limits", ["cpu", "memory"]), ("requests", ["cpu", "memory"])])
volumes = {v["name"]: v for v in pod["volumes"]}
mounts = {m["name"]: m for m in c["volumeMounts"]}
check("DaemonSet: every mount has its volume and every volume a mount", sorted(mounts), sorted(volumes))
# name: host path, type, mount path, read-only
want = {
    "device-plugins": ("/var/lib/kubelet/device-plugins", "Directory",
                       "/var/lib/kubelet/device-plugins", False),
    "dev": ("/dev", "Directory", "/dev", False),
    "jtml": ("/usr/lib/x86_64-linux-gnu/jentor", "Directory", "/host-lib", True),
    "cdi": ("/etc/cdi", "DirectoryOrCreate", "/etc/cdi", False),
    "nfd-features": ("/etc/kubernetes/node-feature-discovery/features.d", "DirectoryOrCreate",
                     "/etc/kubernetes/node-feature-discovery/features.d", False),
}
for n, (host, kind, at, ro) in want.items():
    v, m = volumes.get(n, {}), mounts.get(n, {})
    check(f"DaemonSet: volume {n}",
          (v.get("hostPath", {}).get("path"), v.get("hostPath", {}).get("type"),
           m.get("mountPath"), m.get("readOnly", False)), (host, kind, at, ro))
check("DaemonSet: the library's mount is the container's LD_LIBRARY_PATH",
      {e["name"]: e["value"] for e in c.get("env", [])}.get("LD_LIBRARY_PATH"),
      mounts.get("jtml", {}).get("mountPath"))
lines = text.splitlines()
for field in ("image:", "path: /usr/lib/x86_64-linux-gnu/jentor", "args:", "example.com/jentor-cards:"):
    # The line itself, or a comment of the two lines above it, says "# PARAMETER".
    at = [i for i, line in enumerate(lines) if line.strip().startswith(field)]
    check(f"DaemonSet: {field} is marked as a parameter",
          bool(at) and all(any("# PARAMETER" in x for x in lines[max(i - 2, 0):i + 1]) for i in at),
          True)

# The RuntimeClass: the handler `jentor-ctk runtime configure` registers, on the nodes with cards.
(rc,), _ = docs["jentor-runtimeclass.yaml"]
check("RuntimeClass: name and handler jentor", (rc["metadata"]["name"], rc["handler"]),
      ("jentor", "jentor"))
check("RuntimeClass: scheduled on the nodes with cards", rc["scheduling"]["nodeSelector"], LABEL)

if FAILS:
    print(f"{len(FAILS)} check(s) failed")
    sys.exit(1)
print("all checks passed")
