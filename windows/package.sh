#!/usr/bin/env bash
# Assembles the Windows package from the cross-build outputs: one flat folder that runs
# where it is unpacked, plus a zip of it.
#   usage: package.sh REPO_ROOT BUILD_DIR
#   BUILD_DIR/orvek-windows/      orvek.exe lua51.dll lpeg.dll re.lua tintara.dll lib/
#   BUILD_DIR/orvek-windows.zip
set -euo pipefail
root=$(realpath "$1")
build=$(realpath "$2")
pkg="$build/orvek-windows"
strip=x86_64-w64-mingw32-strip

rm -rf "$pkg" "$build/orvek-windows.zip"
mkdir -p "$pkg"
cp "$build/cmake/orvek.exe" "$build/luajit/src/lua51.dll" "$build/lpeg/lpeg.dll" \
   "$build/lpeg/re.lua" "$pkg/"
if [ -f "$build/cmake/tintara.dll" ]; then
  cp "$build/cmake/tintara.dll" "$pkg/"
else
  echo "warning: no tintara.dll was built; the package runs without colours" >&2
fi
for bin in "$pkg"/*.exe "$pkg"/*.dll; do
  "$strip" --strip-unneeded "$bin"
done

# The grammar files, the core library and the tools, as the search path finds them
# under ./lib. Only sources: any .lua there is a local build product that may be stale.
# Build scripts and tests of lib/ stay behind.
(cd "$root" && find lib -type f \( -name '*.peg' -o -name '*.ovk' \) \
   -not -path '*/tests/*' -print0) |
  while IFS= read -r -d '' f; do
    mkdir -p "$pkg/$(dirname "$f")"
    cp "$root/$f" "$pkg/$f"
  done
mkdir -p "$pkg/lib"

(cd "$build" && zip -qr orvek-windows.zip orvek-windows)
echo "Windows package: $pkg (and $build/orvek-windows.zip)"
