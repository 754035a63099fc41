#!/usr/bin/env bash
# Start-up with the core library: `orvek -e 'say "hi"'` against bare LuaJIT
# printing the same line. Both run alternately; prints the ratio of the means.
# Usage: bench/startup_bench.sh [path/to/orvek] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
ORVEK=${1:-build/orvek}
ROUNDS=${2:-30}
LUAJIT=${LUAJIT:-luajit}
now() { date +%s%N; }
orvek_ns=0; lua_ns=0
for _ in $(seq "$ROUNDS"); do
  t0=$(now); "$ORVEK" -e 'say "hi"' >/dev/null; t1=$(now)
  "$LUAJIT" -e 'print("hi")' >/dev/null; t2=$(now)
  orvek_ns=$((orvek_ns + t1 - t0)); lua_ns=$((lua_ns + t2 - t1))
done
awk -v o="$orvek_ns" -v l="$lua_ns" -v n="$ROUNDS" 'BEGIN {
  printf "start-up: orvek %.2f ms, luajit %.2f ms, ratio %.2fx (target <= 2x)\n",
    o / n / 1e6, l / n / 1e6, o / l }'
