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

# The licences of the third-party code inside the DLLs travel with them.
mkdir -p "$pkg/licenses"
cp "$build/luajit/COPYRIGHT" "$pkg/licenses/LuaJIT.txt"
cp "$build/lpeg-src/debian/copyright" "$pkg/licenses/LPeg.txt"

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

# The core library precompiled to Lua beside its sources (the default -O1 then loads
# it without parsing), by the packaged orvek.exe itself under Wine. -O0 makes the
# core's own imports load from sources. Without Wine, or if a file does not compile,
# the package still works from the sources, only starting more slowly.
wine_bin=$(command -v wine || command -v wine64 || true)
if [ -n "$wine_bin" ] && compgen -G "$pkg/lib/core/*.ovk" >/dev/null; then
  export WINEPREFIX="${WINEPREFIX:-$build/wine-prefix}" WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe="
  for src in "$pkg"/lib/core/*.ovk; do
    rel=lib/core/$(basename "$src")
    if ! (cd "$pkg" && "$wine_bin" orvek.exe -O0 --no-core -c "$rel" </dev/null >/dev/null 2>"$build/precompile.log"); then
      echo "warning: could not precompile $rel; the package loads it from source" >&2
      sed 's/^/    /' "$build/precompile.log" >&2
      rm -f "${src%.ovk}.lua"
    fi
  done
else
  echo "note: Wine is not installed, so the core library ships as source only" >&2
fi

(cd "$build" && zip -qr orvek-windows.zip orvek-windows)
echo "Windows package: $pkg (and $build/orvek-windows.zip)"
