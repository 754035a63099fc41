# shellcheck shell=bash
# Shared by the benchmark scripts (sourced, not run): wall-clock timing without
# forking a clock process per sample, and the summary of two sample lists.
# Samples are seconds; the machine may be busy with other work, so the summary
# gives the ratio of the means and the ratio of the fastest runs (less disturbed
# by other processes).

# The reference LuaJIT: the one the build embeds, unless LUAJIT names another.
bench_luajit() {
  if [ -n "${LUAJIT:-}" ]; then echo "$LUAJIT"; return; fi
  local dir
  for dir in "$(dirname "$1")/luajit" build/luajit; do
    if [ -x "$dir/luajit" ]; then echo "$dir/luajit"; return; fi
  done
  echo luajit
}

bench_now() { echo "${EPOCHREALTIME/,/.}"; }

# bench_time VAR command... : runs the command with its output discarded and adds
# its wall-clock seconds to the space-separated list in VAR.
bench_time() {
  local var=$1 t0 t1
  shift
  t0=$(bench_now)
  "$@" >/dev/null
  t1=$(bench_now)
  printf -v "$var" '%s %s' "${!var}" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')"
}

# bench_summary LABEL UNIT SCALE "samples A" "samples B" NAME_A NAME_B TARGET
# prints "LABEL: A mean (min) UNIT, B mean (min) UNIT, ratio of means R, of minima M".
bench_summary() {
  awk -v label="$1" -v unit="$2" -v scale="$3" -v a="$4" -v b="$5" -v na="$6" -v nb="$7" \
      -v target="$8" 'BEGIN {
    n = split(a, xs, " "); m = split(b, ys, " ")
    for (i = 1; i <= n; i++) { sa += xs[i]; if (i == 1 || xs[i] < mina) mina = xs[i] }
    for (i = 1; i <= m; i++) { sb += ys[i]; if (i == 1 || ys[i] < minb) minb = ys[i] }
    printf "%s: %s %.2f %s (fastest %.2f), %s %.2f %s (fastest %.2f); ratio %.2fx of means, %.2fx of fastest runs (target %s)\n",
      label, na, sa / n * scale, unit, mina * scale, nb, sb / m * scale, unit, minb * scale,
      (sa / n) / (sb / m), mina / minb, target }'
}
