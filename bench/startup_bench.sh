#!/usr/bin/env bash
# Start-up with the core library: `orvek -e 'say "hi"'` against bare LuaJIT
# printing the same line, and a file of a few lines (the parse of which meets the
# grammar's indentation rules) against the same program as a Lua file. The runs
# alternate; prints the ratio of the means and of the fastest runs.
# Usage: bench/startup_bench.sh [path/to/orvek | build dir] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/timing.sh
ORVEK=${1:-build/orvek}
[ -d "$ORVEK" ] && ORVEK=$ORVEK/orvek
ROUNDS=${2:-40}
LUA=$(bench_luajit "$ORVEK")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
printf '$greeting = "hi"\nif ($greeting == "hi"):\n    say $greeting\n' >"$scratch/hi.ovk"
printf 'local greeting = "hi"\nif greeting == "hi" then\n    print(greeting)\nend\n' >"$scratch/hi.lua"
orvek_s="" lua_s="" orvek_f="" lua_f=""
for _ in $(seq "$ROUNDS"); do
  bench_time orvek_s "$ORVEK" -e 'say "hi"'
  bench_time lua_s "$LUA" -e 'print("hi")'
  bench_time orvek_f "$ORVEK" "$scratch/hi.ovk"
  bench_time lua_f "$LUA" "$scratch/hi.lua"
done
bench_summary "start-up" ms 1000 "$orvek_s" "$lua_s" "orvek -e 'say \"hi\"'" "luajit -e 'print(\"hi\")'" "<= 2x"
bench_summary "start-up, a file of a few lines" ms 1000 "$orvek_f" "$lua_f" "orvek hi.ovk" "luajit hi.lua" "<= 2x"
