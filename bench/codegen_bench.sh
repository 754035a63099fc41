#!/usr/bin/env bash
# Generated code against hand-written Lua: recursive fib(32) and a 1e8-step
# numeric loop. Each side times only its own work (os.clock inside the program),
# and the two sides run alternately. Prints the ratio of the means and of the
# fastest runs.
# Usage: bench/codegen_bench.sh [path/to/orvek | build dir] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/timing.sh
ORVEK=${1:-build/orvek}
[ -d "$ORVEK" ] && ORVEK=$ORVEK/orvek
ROUNDS=${2:-7}
LUA=$(bench_luajit "$ORVEK")
for case in fib loop; do
  o="" l=""
  for _ in $(seq "$ROUNDS"); do
    o="$o $("$ORVEK" "bench/codegen_${case}.ovk")"
    l="$l $("$LUA" "bench/codegen_${case}.lua")"
  done
  bench_summary "$case" ms 1000 "$o" "$l" generated hand-written "within 5%"
done
