#!/bin/bash
# The Debian package: built from the build directory's install rules, checked with lintian,
# unpacked into a throwaway root (never installed on this machine), and both binaries run from
# there. The shim runs in a private mount namespace whose /etc holds the package's settings file,
# with a stand-in runc first on PATH.
#   tests/package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
SRC=$1 B=$2
T=$(mktemp -d); trap 'rm -rf "$T"' EXIT
# shellcheck source=../support/checks.sh
source "$(dirname "$0")/../support/checks.sh"
fail() { check_fail "$*"; }

cpack -G DEB --config "$B/CPackConfig.cmake" -B "$T/out" >"$T/cpack.log" 2>&1 || {
  cat "$T/cpack.log"; echo "FAIL: cpack"; exit 1; }
version=$(sed -n 's/^ *inline constexpr const char\* kBuildVersion = "\(.*\)";/\1/p' "$B/generated/core/base/version.hpp")
deb=$T/out/jentor-container-runtime_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { ls "$T/out"; echo "FAIL: no $deb"; exit 1; }

# The control data.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Version)" = "$version" ] || fail "Version is $(field Version), not $version"
[[ "$(field Depends)" == *runc* ]] || fail "Depends lacks runc: $(field Depends)"
[[ "$(field Depends)" == *libc6* ]] || fail "Depends lacks the C library: $(field Depends)"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$T/conffiles"
grep -qx /etc/jentor-container-runtime/jentor_config.toml "$T/conffiles" ||
  fail "the settings file is not a conffile: $(cat "$T/conffiles")"

ctrl=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)  # whole: grep -q would cut the pipe (pipefail)
for script in prerm postrm; do
  grep -qx "./$script" <<<"$ctrl" || fail "the package has no $script: $ctrl"
done

# The files.
R=$T/root
dpkg-deb -x "$deb" "$R"
for f in usr/bin/jentor-container-runtime usr/bin/jentor-ctk usr/bin/jentor-dra-driver \
         etc/jentor-container-runtime/jentor_config.toml \
         usr/share/man/man1/jentor-container-runtime.1.gz usr/share/man/man1/jentor-ctk.1.gz \
         usr/share/man/man1/jentor-dra-driver.1.gz \
         usr/share/doc/jentor-container-runtime/copyright usr/share/doc/jentor-container-runtime/README.md \
         usr/share/doc/jentor-container-runtime/docs/install.md \
         usr/share/jentor-container-runtime/deploy/jentor-device-plugin.yaml \
         usr/share/jentor-container-runtime/deploy/jentor-runtimeclass.yaml \
         usr/share/jentor-container-runtime/deploy/Containerfile \
         usr/share/jentor-container-runtime/deploy/image-root.sh; do
  [ -e "$R/$f" ] || fail "no /$f in the package"
done
# The licence: Apache-2.0 in the copyright file (machine-readable), the standard text in LICENSE.
cr=$R/usr/share/doc/jentor-container-runtime/copyright
if ! grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$cr" ||
   [ "$(sed -n 's/^License: //p' "$cr" | sort -u)" != Apache-2.0 ] ||
   ! grep -q '/usr/share/common-licenses/Apache-2.0' "$cr"; then
  fail "the copyright file does not say Apache-2.0 in the machine-readable form: $(cat "$cr")"
fi
[ ! -f /usr/share/common-licenses/Apache-2.0 ] || cmp -s "$SRC/LICENSE" /usr/share/common-licenses/Apache-2.0 ||
  fail "LICENSE is not the text of the Apache License 2.0"
# The changelog, made from CHANGELOG.md, begins with this version.
cl=$R/usr/share/doc/jentor-container-runtime/changelog.gz
top=$(gzip -dc "$cl" | dpkg-parsechangelog -l - -S Version 2>&1) || fail "the changelog: $top"
[ "$top" = "$version" ] || fail "the changelog begins with $top, not $version"
# The systemd units run the programs at the package's paths.
for u in jentor-device-plugin jentor-cdi-refresh; do
  grep -q "^ExecStart=/usr/bin/$u\|^ExecStart=/usr/bin/jentor-ctk " "$R/usr/lib/systemd/system/$u.service" ||
    fail "the package's $u.service does not run a program from /usr/bin"
done
command -v man >/dev/null && for m in "$R"/usr/share/man/man1/*.gz; do
  LC_ALL=C MANWIDTH=80 man -l "$m" 2>&1 >/dev/null | grep . && fail "man page $m has warnings"
done

# lintian: no errors (warnings are listed in the README).
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$deb" >"$T/lintian" 2>&1 || true
  grep '^E:' "$T/lintian" && fail "lintian reports errors"
  cat "$T/lintian"
else
  echo "note: lintian is not installed; not run"
fi

# jentor-ctk from the unpacked root.
out=$("$R/usr/bin/jentor-ctk" --version 2>&1) || fail "jentor-ctk --version fails: $out"
[[ "$out" == *"v$version"* ]] || fail "jentor-ctk --version says \"$out\", not v$version"

# The shim from the unpacked root, with the package's settings file in /etc.
if [ "$(id -u)" != 0 ] || ! unshare --mount --propagation private true 2>/dev/null; then
  echo "SKIP: running the shim needs root and unshare"
  [ $CHECK_FAILS = 0 ] && exit 77
  exit 1
fi
mkdir "$T/bin" "$T/w"
printf '#!/bin/sh\necho "runc called with: $*"\n' >"$T/bin/runc"; chmod +x "$T/bin/runc"
out=$(PATH=$T/bin:$PATH unshare --mount --propagation private "$SRC/tests/harness/fake-host.sh" \
        "$T/w" "$R/etc/jentor-container-runtime/jentor_config.toml" -- \
        "$R/usr/bin/jentor-container-runtime" --root /run/x state c1 2>&1) || true
[ "$out" = "runc called with: --root /run/x state c1" ] || fail "the shim did not hand over to runc: $out"

[ $CHECK_FAILS = 0 ] && echo ok
exit $((CHECK_FAILS > 0))
