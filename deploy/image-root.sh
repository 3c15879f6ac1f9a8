#!/bin/bash
# Stages the build context of deploy/Containerfile: for each program, a root directory named after
# it that holds the program as /usr/bin/NAME and exactly the shared libraries it loads, as ldd
# lists them on this machine (the loader included), at their paths here. /lib, /lib64, /bin and
# /sbin are links into /usr in the roots as they are here. Nothing is fetched.
#   image-root.sh OUT PROGRAM...
#   e.g. image-root.sh build/image build/jentor-device-plugin build/jentor-dra-driver
#        (or /usr/bin/jentor-device-plugin /usr/bin/jentor-dra-driver from the Debian package)
set -euo pipefail
me=image-root.sh
if [ $# -lt 2 ]; then
  echo "usage: $me OUT PROGRAM... (the build context of deploy/Containerfile)" >&2
  exit 2
fi
out=$1
shift
command -v ldd >/dev/null || { echo "$me: ldd is not installed (Debian: libc-bin)" >&2; exit 1; }
for program in "$@"; do
  [[ -f "$program" && -x "$program" ]] ||
    { echo "$me: $program is not an executable file: build it first or give its path" >&2; exit 1; }
  name=$(basename "$program")
  root=$out/$name
  rm -rf "$root"
  mkdir -p "$root/usr/bin"
  cp "$program" "$root/usr/bin/$name"
  for link in lib lib64 bin sbin; do
    [ -L "/$link" ] && ln -s "$(readlink "/$link")" "$root/$link"
  done
  # ldd's lines: "libz.so.1 => /lib/x86_64-linux-gnu/libz.so.1 (0x...)", "/lib64/ld-linux-x86-64.so.2
  # (0x...)", "linux-vdso.so.1 (0x...)" (in the kernel: no file), "libx.so => not found".
  if ! listing=$(ldd "$program" 2>&1); then
    # A program linked wholly statically needs no library.
    if [[ "$listing" == *"not a dynamic executable"* ]]; then continue; fi
    echo "$me: ldd $program failed: $listing" >&2
    exit 1
  fi
  if grep -q 'not found' <<<"$listing"; then
    echo "$me: $program needs libraries this machine lacks: install them first:" >&2
    grep 'not found' <<<"$listing" >&2
    exit 1
  fi
  while read -r lib; do
    # The file's directory resolved (/lib/x86_64-linux-gnu is /usr/lib/x86_64-linux-gnu on a merged
    # /usr), its own name kept: the name the loader looks for.
    dir=$(realpath "$(dirname "$lib")")
    mkdir -p "$root$dir"
    cp -L "$lib" "$root$dir/$(basename "$lib")"
  done < <(sed -nE 's/^\s*(\S+ => )?(\/\S+) \(0x[0-9a-f]+\)$/\2/p' <<<"$listing")
done
