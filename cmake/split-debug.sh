#!/bin/sh
# split-debug.sh EXE: moves EXE's debug information into EXE.debug, which EXE
# names in its .gnu_debuglink (debuggers look for it beside the executable)
# and which DEBUG_DIR/.build-id/xx/yyyy.debug points to (gdb's
# debug-file-directory, for copies installed elsewhere). EXE keeps its
# function symbols, xz-compressed in .gnu_debugdata, so that stack traces name
# functions without the debug file.
set -eu
exe=$1
debug_dir=$2
dbg=$exe.debug
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

objcopy --only-keep-debug "$exe" "$dbg"
nm -D --format=posix --defined-only "$exe" | awk '{print $1}' | sort -u >"$tmp/dynsyms"
nm --format=posix --defined-only "$exe" | awk '$2 ~ /^[TtWw]$/ {print $1}' | sort -u >"$tmp/funcsyms"
comm -13 "$tmp/dynsyms" "$tmp/funcsyms" >"$tmp/keep"
objcopy -S --remove-section .gdb_index --remove-section .comment --keep-symbols="$tmp/keep" \
  "$dbg" "$tmp/mini"
xz -T1 -q "$tmp/mini"
objcopy --strip-all --remove-section .comment --add-gnu-debuglink="$dbg" "$exe" "$exe.split"
objcopy --add-section .gnu_debugdata="$tmp/mini.xz" "$exe.split"
mv -f "$exe.split" "$exe"

id=$(readelf -n "$exe" | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p')
if [ -n "$id" ]; then
  rest=${id#??}
  mkdir -p "$debug_dir/.build-id/${id%"$rest"}"
  ln -sf "$(realpath "$dbg")" "$debug_dir/.build-id/${id%"$rest"}/$rest.debug"
fi
