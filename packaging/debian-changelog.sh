#!/bin/bash
# Writes the Debian changelog of the package from CHANGELOG.md: one entry per "## VERSION (DATE)"
# section, each "- " item of it a "  * " item, rewrapped, with Markdown's backticks and link
# targets left out. A snapshot version (0.5.0+git20261218022602.bebc0e5, cmake/version.cmake) gets
# an entry of its own on top, dated at its commit.
#   debian-changelog.sh CHANGELOG.md PACKAGE VERSION MAINTAINER >changelog
set -euo pipefail
[ $# = 4 ] || { echo "usage: $0 CHANGELOG.md PACKAGE VERSION MAINTAINER" >&2; exit 2; }
in=$1 package=$2 version=$3 maintainer=$4
release=${version%%+*}

# rfc2822 DATE: the date as a changelog's trailer wants it (Fri, 18 Dec 2026 00:00:00 +0000).
rfc2822() { LC_ALL=C date -u -R -d "$1"; }

first=$(sed -n 's/^## \([^ ]*\) .*/\1/p' "$in" | head -n 1)
[ "$first" = "$release" ] || {
  echo "$0: $in lists ${first:-no version} first, not $release: add a \"## $release (DATE)\" section" >&2
  exit 1
}
if [ "$version" != "$release" ]; then
  [[ $version =~ \+git([0-9]{8})([0-9]{2})([0-9]{2})([0-9]{2})\.([0-9a-f]+)$ ]] || {
    echo "$0: cannot read the commit's date and hash from the version $version" >&2
    exit 1
  }
  r=("${BASH_REMATCH[@]}")
  printf '%s (%s) unstable; urgency=medium\n\n' "$package" "$version"
  printf '  * Build of commit %s, after release %s.\n\n' "${r[5]}" "$release"
  printf ' -- %s  %s\n\n' "$maintainer" "$(rfc2822 "${r[1]} ${r[2]}:${r[3]}:${r[4]}")"
fi

# The sections, as "V version date", "I text" (one per item, its lines joined) and "E".
sections=$(awk '
  function flush() { if (item != "") print "I " item; item = "" }
  /^## / {
    flush(); if (open) print "E"
    d = $3; gsub(/[()]/, "", d); print "V " $2 " " d; open = 1; next
  }
  !open { next }
  /^- / { flush(); item = substr($0, 3); next }
  /^  +[^ ]/ && item != "" { t = $0; sub(/^ +/, "", t); item = item " " t; next }
  { flush() }
  END { flush(); if (open) print "E" }' "$in")

while IFS= read -r line; do
  case $line in
    "V "*)
      read -r _ v d <<<"$line"
      [[ $d =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}$ ]] || {
        echo "$0: $in: the section of $v has no date (## $v (YYYY-MM-DD))" >&2
        exit 1
      }
      printf '%s (%s) unstable; urgency=medium\n\n' "$package" "$v"
      ;;
    "I "*)
      text=${line#I }
      text=$(sed -e 's/`//g' -e 's/\[\([^]]*\)\]([^)]*)/\1/g' <<<"$text")
      fold -s -w 74 <<<"$text" | sed -e 's/ *$//' -e '1s/^/  * /' -e '2,$s/^/    /'
      ;;
    E)
      printf '\n -- %s  %s\n\n' "$maintainer" "$(rfc2822 "$d")"
      ;;
  esac
done <<<"$sections"
