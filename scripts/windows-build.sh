#!/usr/bin/env bash
# Builds the Windows package build-windows/orvek-windows/ (and orvek-windows.zip) by
# cross-compiling with Debian's MinGW-w64: lua51.dll, lpeg.dll with re.lua, orvek.exe,
# tintara.dll, and the lib/ files. The folder runs wherever it is unpacked: LuaJIT's
# Windows search paths start at the executable's own folder.
#   usage: scripts/windows-build.sh [OUTPUT_DIR]   (default build-windows)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/build-windows}")
cd "$root"

# Everything the cross build needs, installed by name when missing. Wine runs the
# packaged orvek.exe once to precompile the core library.
packages=(build-essential cmake dpkg-dev perl zip ca-certificates
          gcc-mingw-w64-x86-64-win32 g++-mingw-w64-x86-64-win32 binutils-mingw-w64-x86-64
          wine wine64)
bash "$root/scripts/install-packages.sh" --no-install-recommends "${packages[@]}"

# LuaJIT: the source tree that the native build fetches, copied and cross-built.
native_luajit="$root/build/luajit"
if [ ! -f "$native_luajit/.built" ]; then
  bash "$root/scripts/build-luajit.sh" "$native_luajit"
fi
bash "$root/windows/build-luajit.sh" "$native_luajit/src" "$out/luajit"

# LPeg from Debian's lua-lpeg source package.
bash "$root/windows/fetch-debian-source.sh" lua-lpeg "$out/lpeg-src"
bash "$root/windows/build-lpeg.sh" "$out/lpeg-src" "$out/luajit" "$out/lpeg"

# orvek.exe and tintara.dll.
cmake -S "$root/windows" -B "$out/cmake" \
  -DCMAKE_TOOLCHAIN_FILE="$root/windows/mingw-w64-x86_64.cmake" \
  -DORVEK_WIN_LUAJIT_DIR="$out/luajit" -DORVEK_HOST_LUAJIT="$native_luajit/luajit" >"$out/cmake-configure.log" 2>&1 || {
  cat "$out/cmake-configure.log"; echo "Configuring the Windows build failed" >&2; exit 1; }
grep -A2 'CMake Warning' "$out/cmake-configure.log" || true
cmake --build "$out/cmake" -j"$(nproc)"

bash "$root/windows/package.sh" "$root" "$out"
