#!/usr/bin/env bash
# Cross-builds LuaJIT for 64-bit Windows as lua51.dll (with its import library and
# luajit.exe) with the Lua 5.2 compatibility option, from a copy of the LuaJIT source
# tree that the native build fetched. Reused when already built.
#   usage: build-luajit.sh NATIVE_SOURCE_TREE DEST
# Besides the standard Windows search paths, the VM also looks for Lua modules directly
# beside the executable ("!\?.lua"), so re.lua ships next to orvek.exe like the DLLs.
set -euo pipefail
native_src=$(realpath "$1")
dest=$(realpath -m "$2")
stamp="$dest/.built"
[ -f "$stamp" ] && exit 0

rm -rf "$dest"
mkdir -p "$(dirname "$dest")"
cp -a "$native_src" "$dest"
# The native tree may hold objects of the Linux build; start the copy clean.
make -C "$dest/src" clean >/dev/null 2>&1 || true

conf="$dest/src/luaconf.h"
perl -0pi -e 's/("\.\\\\\?\.lua;") (LUA_LDIR"\?\.lua;")/$1 LUA_CDIR"?.lua;" $2/' "$conf"
grep -q 'LUA_CDIR"?.lua;"' "$conf" || {
  echo "Could not add the executable's folder to LuaJIT's Windows module path ($conf)" >&2; exit 1; }

make -C "$dest/src" -j"$(nproc)" amalg HOST_CC=gcc CROSS=x86_64-w64-mingw32- TARGET_SYS=Windows \
  BUILDMODE=dynamic XCFLAGS="-DLUAJIT_ENABLE_LUA52COMPAT" >"$dest/build.log" 2>&1 || {
  tail -30 "$dest/build.log"; echo "LuaJIT cross build failed (log: $dest/build.log)" >&2; exit 1; }
for f in lua51.dll libluajit-5.1.dll.a luajit.exe; do
  [ -f "$dest/src/$f" ] || { echo "LuaJIT cross build did not produce $f" >&2; exit 1; }
done
touch "$stamp"
echo "LuaJIT cross-built for Windows in $dest"
