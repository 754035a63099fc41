#!/usr/bin/env bash
# Start-up with the core library: `orvek -e 'say "hi"'` against bare LuaJIT
# printing the same line. Both run alternately; prints the ratio of the means and
# of the fastest runs.
# Usage: bench/startup_bench.sh [path/to/orvek | build dir] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/timing.sh
ORVEK=${1:-build/orvek}
[ -d "$ORVEK" ] && ORVEK=$ORVEK/orvek
ROUNDS=${2:-40}
LUA=$(bench_luajit "$ORVEK")
orvek_s="" lua_s=""
for _ in $(seq "$ROUNDS"); do
  bench_time orvek_s "$ORVEK" -e 'say "hi"'
  bench_time lua_s "$LUA" -e 'print("hi")'
done
bench_summary "start-up" ms 1000 "$orvek_s" "$lua_s" "orvek -e 'say \"hi\"'" "luajit -e 'print(\"hi\")'" "<= 2x"
