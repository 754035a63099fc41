#!/usr/bin/env bash
# Compile throughput: a program of 3,000 small actions compiled with `orvek -c`
# against LuaJIT loading the equivalent hand-written Lua, run alternately. Prints
# the ratio of the means and of the fastest runs, and orvek's peak memory.
# Usage: bench/compile_bench.sh [path/to/orvek | build dir] [rounds] [actions]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/timing.sh
ORVEK=${1:-build/orvek}
[ -d "$ORVEK" ] && ORVEK=$ORVEK/orvek
ROUNDS=${2:-3}
ACTIONS=${3:-3000}
LUA=$(bench_luajit "$ORVEK")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$LUA" bench/compile_bench_gen.lua "$ACTIONS" "$work"
# -c writes compile_bench.lua beside the source: keep the hand-written one apart.
mv "$work/compile_bench.lua" "$work/hand.lua"
orvek_s="" lua_s=""
for _ in $(seq "$ROUNDS"); do
  bench_time orvek_s "$ORVEK" -c "$work/compile_bench.ovk"
  bench_time lua_s "$LUA" -e "assert(loadfile('$work/hand.lua'))"
done
echo "compile: $(wc -l < "$work/compile_bench.ovk") lines of Orvek, $(wc -l < "$work/hand.lua") lines of hand-written Lua"
bench_summary "compile" ms 1000 "$orvek_s" "$lua_s" "orvek -c" "luajit loading the Lua" "<= 20x"
if [ -x /usr/bin/time ]; then
  peak=$(/usr/bin/time -f %M "$ORVEK" -c "$work/compile_bench.ovk" 2>&1 >/dev/null | tail -1)
  awk -v p="$peak" 'BEGIN { printf "peak memory of orvek -c: %.1f MiB (target < 100 MiB)\n", p / 1024 }'
else
  echo "peak memory: /usr/bin/time is missing (Debian package 'time')"
fi
