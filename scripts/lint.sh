#!/usr/bin/env bash
# Keeps the tree clean: clang-format (check mode) and clang-tidy over our C++, luacheck
# over the Lua modules and tests. Usage: lint.sh BUILD_DIR (for compile_commands.json).
set -uo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
status=0

mapfile -t cxx < <(git ls-files '*.cpp' '*.hpp' | grep -v '^windows/third_party/')
if [ ${#cxx[@]} -gt 0 ]; then
  clang-format --dry-run --Werror "${cxx[@]}" || { echo "lint: clang-format found differences (run clang-format -i)"; status=1; }
  # Only sources that are part of this build are checked by clang-tidy.
  mapfile -t tidy < <(for f in "${cxx[@]}"; do
    case "$f" in *.cpp) grep -q "\"file\": \"$(pwd)/$f\"" "$build/compile_commands.json" 2>/dev/null && echo "$f";; esac; done)
  if [ ${#tidy[@]} -gt 0 ]; then
    printf '%s\n' "${tidy[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet 2>/dev/null \
      | grep -E "(warning|error):" && { echo "lint: clang-tidy reported problems"; status=1; }
  fi
fi

mapfile -t lua < <(git ls-files '*.lua')
if [ ${#lua[@]} -gt 0 ]; then
  luacheck --quiet --config .luacheckrc "${lua[@]}" || { echo "lint: luacheck reported problems"; status=1; }
fi
exit $status
