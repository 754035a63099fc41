#!/usr/bin/env bash
# Generated code against hand-written Lua: recursive fib(32) and a 1e8-step
# numeric loop. Each side times only its own work (os.clock inside the
# program), and the two sides run alternately. The hand-written side runs in
# the same LuaJIT build (orvek-lua beside orvek), so only the code differs.
# Prints the ratios.
# Usage: bench/codegen_bench.sh [path/to/orvek] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
ORVEK=${1:-build/orvek}
ROUNDS=${2:-10}
LUAJIT=${LUAJIT:-$(dirname "$ORVEK")/orvek-lua}
for case in fib loop; do
  o=0; l=0
  for _ in $(seq "$ROUNDS"); do
    o=$(awk -v a="$o" -v b="$("$ORVEK" "bench/codegen_${case}.ovk")" 'BEGIN { print a + b }')
    l=$(awk -v a="$l" -v b="$("$LUAJIT" "bench/codegen_${case}.lua")" 'BEGIN { print a + b }')
  done
  awk -v o="$o" -v l="$l" -v c="$case" 'BEGIN {
    printf "%s: generated %.3f s, hand-written %.3f s, ratio %.3f (target within 5%%)\n", c, o, l, o / l }'
done
