#!/usr/bin/env bash
# Builds the Windows package (incrementally) and checks it end to end under Wine.
#   usage: scripts/windows-test.sh [BUILD_DIR]   (default build-windows)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/build-windows}")

packages=(wine wine64 unzip)
bash "$root/scripts/install-packages.sh" --no-install-recommends "${packages[@]}"

bash "$root/scripts/windows-build.sh" "$out"
bash "$root/windows/tests/wine_test.sh" "$out"
