#!/bin/sh
# The binary may load nothing but the C library and its loader (libm, say, would come in through
# the C++ library's floating-point conversions).
#   needs_only_libc.sh BINARY
readelf -d "$1" | grep NEEDED
! readelf -d "$1" | grep NEEDED | grep -Ev 'libc\.so\.6|ld-linux'
