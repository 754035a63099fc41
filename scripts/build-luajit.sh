#!/usr/bin/env bash
# Fetches Debian's LuaJIT source package and builds a static libluajit with the Lua 5.2
# compatibility option, into DEST (default build/luajit). Reused when already built.
#   DEST/src/      unpacked source tree
#   DEST/include/  lua.h, lauxlib.h, lualib.h, luajit.h, luaconf.h, lua.hpp
#   DEST/lib/libluajit-5.1.a
set -euo pipefail
dest=$(realpath -m "${1:-build/luajit}")
stamp="$dest/.built"
[ -f "$stamp" ] && exit 0
mkdir -p "$dest"

fetch_source() {
  local work="$dest/fetch"
  rm -rf "$work" && mkdir -p "$work"
  # deb-src lines are switched on for this one command only, through a private
  # sources list, so the machine's own apt configuration is left untouched.
  local lists="$work/apt-lists" srclist="$work/sources.list"
  mkdir -p "$lists/partial"
  sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1 > "$work/uri" || true
  local uri; uri=$(cat "$work/uri")
  [ -n "$uri" ] || uri="http://deb.debian.org/debian"
  local codename; codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  echo "deb-src $uri $codename main" > "$srclist"
  local opts=(-o "Dir::Etc::SourceList=$srclist" -o "Dir::Etc::SourceParts=-"
              -o "Dir::State::Lists=$lists" -o "APT::Sandbox::User=root")
  apt-get "${opts[@]}" update -qq
  (cd "$work" && apt-get "${opts[@]}" source --download-only -qq luajit)
  (cd "$work" && dpkg-source --no-check -x luajit_*.dsc unpacked >/dev/null)
  rm -rf "$dest/src"
  mv "$work/unpacked" "$dest/src"
  rm -rf "$work"
}

[ -f "$dest/src/src/luajit.h" ] || [ -f "$dest/src/src/luajit.h.in" ] || [ -f "$dest/src/src/luajit_rolling.h" ] || fetch_source

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
make -C "$dest/src" -j"$(nproc)" amalg BUILDMODE=static PREFIX=/usr MULTILIB="lib/$multiarch" \
  XCFLAGS="-DLUAJIT_ENABLE_LUA52COMPAT" CFLAGS="-O2 -fPIC" >"$dest/build.log" 2>&1 || {
  tail -30 "$dest/build.log"; echo "LuaJIT build failed (log: $dest/build.log)" >&2; exit 1; }
mkdir -p "$dest/include" "$dest/lib"
cp "$dest/src/src/"{lua.h,lualib.h,lauxlib.h,luaconf.h,luajit.h,lua.hpp} "$dest/include/"
cp "$dest/src/src/libluajit.a" "$dest/lib/libluajit-5.1.a"
cp "$dest/src/src/luajit" "$dest/luajit"
touch "$stamp"
echo "LuaJIT built with 5.2 compatibility in $dest"
