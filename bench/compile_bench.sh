#!/usr/bin/env bash
# Compile throughput: a program of 3,000 small actions compiled with `orvek -c`
# against LuaJIT loading the equivalent hand-written Lua, run alternately.
# Prints the ratio of the means and orvek's peak memory.
# Usage: bench/compile_bench.sh [path/to/orvek] [rounds] [actions]
set -euo pipefail
cd "$(dirname "$0")/.."
ORVEK=${1:-build/orvek}
ROUNDS=${2:-3}
ACTIONS=${3:-3000}
LUAJIT=${LUAJIT:-luajit}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$LUAJIT" bench/compile_bench_gen.lua "$ACTIONS" "$work"
cp "$work/compile_bench.lua" "$work/hand.lua"
now() { date +%s%N; }
orvek_ns=0; lua_ns=0
for _ in $(seq "$ROUNDS"); do
  t0=$(now); "$ORVEK" -c "$work/compile_bench.ovk" >/dev/null; t1=$(now)
  "$LUAJIT" -e "assert(loadfile('$work/hand.lua'))" ; t2=$(now)
  orvek_ns=$((orvek_ns + t1 - t0)); lua_ns=$((lua_ns + t2 - t1))
done
peak=""
if command -v /usr/bin/time >/dev/null; then
  peak=$(/usr/bin/time -f %M "$ORVEK" -c "$work/compile_bench.ovk" 2>&1 >/dev/null | tail -1)
fi
awk -v o="$orvek_ns" -v l="$lua_ns" -v n="$ROUNDS" -v p="$peak" -v lines="$(wc -l < "$work/compile_bench.ovk")" 'BEGIN {
  printf "compile: %d lines, orvek -c %.0f ms, luajit load %.0f ms, ratio %.1fx (target <= 20x)\n",
    lines, o / n / 1e6, l / n / 1e6, o / l
  if (p != "") printf "peak memory of orvek -c: %.1f MiB (target < 100 MiB)\n", p / 1024 }'
