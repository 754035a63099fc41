#!/usr/bin/env bash
# Generated code for typical programs against hand-written idiomatic Lua: each
# workload in bench/typical/ is a NAME.ovk and its NAME.lua counterpart doing the same
# work. Each program prints a checksum and then the seconds its own work took
# (os.clock inside the program, so start-up and compiling are not counted); the two
# sides run alternately, their checksums must agree, and the ratio of the means and
# of the fastest runs is printed per workload. (Never `orvek -c` these programs: it
# writes NAME.lua beside NAME.ovk, over the hand-written reference; use -v to see the
# generated code.)
# Usage: bench/typical_bench.sh [path/to/orvek | build dir] [rounds] [workload...]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/timing.sh
ORVEK=${1:-build/orvek}
[ -d "$ORVEK" ] && ORVEK=$ORVEK/orvek
ROUNDS=${2:-5}
shift $(($# > 2 ? 2 : $#))
LUA=$(bench_luajit "$ORVEK")
if [ $# -gt 0 ]; then
  cases=("$@")
else
  cases=()
  for f in bench/typical/*.ovk; do cases+=("$(basename "$f" .ovk)"); done
fi

# run_side VAR CHECKSUM_VAR command...: adds the seconds the program reports to VAR and
# keeps its checksum (the first line of its output) in CHECKSUM_VAR.
run_side() {
  local var=$1 sum_var=$2 out
  shift 2
  out=$("$@")
  printf -v "$sum_var" '%s' "$(sed -n 1p <<<"$out")"
  printf -v "$var" '%s %s' "${!var}" "$(sed -n 2p <<<"$out")"
}

status=0
for case in "${cases[@]}"; do
  o="" l="" osum="" lsum=""
  for _ in $(seq "$ROUNDS"); do
    run_side o osum "$ORVEK" "bench/typical/${case}.ovk"
    run_side l lsum "$LUA" "bench/typical/${case}.lua"
  done
  if [ "$osum" != "$lsum" ]; then
    echo "$case: checksums differ (orvek $osum, lua $lsum): the two sides do not do the same work" >&2
    status=1
    continue
  fi
  bench_summary "$case" ms 1000 "$o" "$l" generated hand-written "near 1"
done
exit "$status"
