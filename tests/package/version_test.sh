#!/bin/bash
# The build's version (cmake/version.cmake) on throwaway git trees: the release number on a commit
# tagged v<VERSION> and without git, else the commit's time and hash, so that dpkg sorts
# snapshots by commit time between the release they follow and the next; and the Debian
# changelog made from CHANGELOG.md refuses a version the file does not list first.
#   version_test.sh SOURCE_DIR
set -uo pipefail
SRC=$(realpath "$1")
T=$(mktemp -d); trap 'rm -rf "$T"' EXIT
# shellcheck source=../support/checks.sh
source "$(dirname "$0")/../support/checks.sh"
fail() { check_fail "$*"; }
describe() { cmake -DSOURCE_DIR="$1" -DVERSION=0.5.0 -P "$SRC/cmake/version.cmake" 2>&1; }
commit() { # commit DATE: an empty commit at that time, as committer and author
  GIT_COMMITTER_DATE=$1 GIT_AUTHOR_DATE=$1 git -C "$T/g" -c user.name=t -c user.email=t@t \
    commit -q --allow-empty -m "at $1"
}

out=$(describe "$T") # no git tree
[ "$out" = "0.5.0 " ] || fail "outside a git tree: \"$out\", not \"0.5.0 \""

git init -q "$T/g"
commit "2026-12-18T02:26:02+0100"
h=$(git -C "$T/g" rev-parse HEAD)
first=$(describe "$T/g")
[ "$first" = "0.5.0+git20261218012602.${h:0:7} ${h:0:12}" ] ||
  fail "an untagged commit: \"$first\", not \"0.5.0+git20261218012602.${h:0:7} ${h:0:12}\""
commit "2026-12-18T02:26:03+0100"
second=$(describe "$T/g")
for order in "0.4.1 ${first% *}" "0.5.0 ${first% *}" "${first% *} ${second% *}" "${second% *} 0.5.1"; do
  read -r a b <<<"$order"
  dpkg --compare-versions "$a" lt "$b" || fail "dpkg does not sort $a before $b"
done
git -C "$T/g" tag v0.5.0
out=$(describe "$T/g")
[ "$out" = "0.5.0 $(git -C "$T/g" rev-parse --short=12 HEAD)" ] || fail "the tagged release: \"$out\""

# The Debian changelog: a snapshot's entry on top, then every release of CHANGELOG.md.
gen() { bash "$SRC/packaging/debian-changelog.sh" "$1" jentor-container-runtime "$2" "T <t@t>"; }
cat >"$T/CHANGELOG.md" <<'END'
# Changes

## 0.5.0 (2026-12-18)

- New `x`,
  wrapped.

## 0.4.1 (2026-12-17)

- First.
END
gen "$T/CHANGELOG.md" "${first% *}" >"$T/changelog" 2>"$T/err" || fail "changelog: $(cat "$T/err")"
got=$(dpkg-parsechangelog -l "$T/changelog" --all --format rfc822 2>&1 | sed -n 's/^Version: //p' |
  tr '\n' ' ')
[ "$got" = "${first% *} 0.5.0 0.4.1 " ] || fail "the changelog's versions are $got"
grep -qx '  \* New x, wrapped\.' "$T/changelog" || fail "the item is not one line: $(cat "$T/changelog")"
dpkg-parsechangelog -l "$T/changelog" -S Date | grep -qx 'Fri, 18 Dec 2026 01:26:02 +0000' ||
  fail "the snapshot's entry is not dated at its commit: $(dpkg-parsechangelog -l "$T/changelog" -S Date)"
if gen "$T/CHANGELOG.md" 0.5.1 >/dev/null 2>"$T/err"; then
  fail "a version that CHANGELOG.md does not list first was accepted"
else
  grep -q 'lists 0.5.0 first, not 0.5.1' "$T/err" || fail "the refusal says: $(cat "$T/err")"
fi

[ $CHECK_FAILS = 0 ] && echo ok
exit $((CHECK_FAILS > 0))
