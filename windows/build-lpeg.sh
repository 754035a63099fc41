#!/usr/bin/env bash
# Builds LPeg from Debian's lua-lpeg source package as lpeg.dll, linked against the
# cross-built lua51.dll so it binds to the VM of the process that loads it.
#   usage: build-lpeg.sh LPEG_SOURCE_TREE LUAJIT_TREE DEST_DIR
set -euo pipefail
src=$(realpath "$1")
luajit=$(realpath "$2")
dest=$(realpath -m "$3")
mkdir -p "$dest"
out="$dest/lpeg.dll"
if [ -f "$out" ] && [ -z "$(find "$src" "$luajit/src/lua51.dll" -newer "$out" -print -quit)" ]; then
  exit 0
fi
# LPeg's own sources redefine a few 5.2 names that LuaJIT's headers already offer;
# those warnings belong to the third-party code, so they are not shown.
# Only the module's entry point is exported.
printf 'EXPORTS\n  luaopen_lpeg\n' >"$dest/lpeg.def"
x86_64-w64-mingw32-gcc -O2 -DNDEBUG -std=c99 -w -shared -static-libgcc \
  -I "$luajit/src" -o "$out" "$dest/lpeg.def" \
  "$src"/lpcap.c "$src"/lpcode.c "$src"/lpprint.c "$src"/lptree.c "$src"/lpvm.c \
  "$luajit/src/libluajit-5.1.dll.a"
cp "$src/re.lua" "$dest/re.lua"
echo "LPeg built for Windows in $dest"
