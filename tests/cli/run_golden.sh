#!/usr/bin/env bash
# Command-line golden tests. Usage: run_golden.sh PATH/TO/orvek SUITE_DIR
# Each case is a folder holding:
#   args              one argument per line (optional: no arguments)
#   stdin             fed to standard input (optional: empty input)
#   env               NAME=value lines added to the environment (optional)
#   cwd               working directory, relative to the case folder (optional: the
#                     repository root)
#   expected_stdout, expected_stderr, expected_status   all required
# In args, env and expected files, @CASE@ stands for the case folder and @ROOT@ for the
# repository root. ORVEK_UPDATE_GOLDEN=1 rewrites the expected files from the output.
set -u
orvek=$(realpath "$1")
suite=$(realpath "$2")
root=$(cd "$(dirname "$0")/../.." && pwd)
passes=0 failures=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

substitute() { sed -e "s|@CASE@|$1|g" -e "s|@ROOT@|$root|g"; }

# Tracebacks name lines inside the bundled modules; those numbers move whenever a
# module is edited, so both sides compare them as "N".
normalise() { sed -E 's/(\[string "[A-Za-z_]+"\]:)[0-9]+/\1N/g'; }

run_case() {
  local case=$1 name
  name=${case#"$suite"/}
  local args=() envs=() dir=$root
  if [ -f "$case/args" ]; then
    mapfile -t args < <(substitute "$case" < "$case/args")
  fi
  if [ -f "$case/env" ]; then
    mapfile -t envs < <(substitute "$case" < "$case/env" | sed '/^$/d')
  fi
  [ -f "$case/cwd" ] && dir=$(cd "$case/$(cat "$case/cwd")" && pwd)
  local input=/dev/null
  [ -f "$case/stdin" ] && input="$case/stdin"
  (cd "$dir" && env "${envs[@]}" "$orvek" "${args[@]}" <"$input" >"$tmp/stdout" 2>"$tmp/stderr")
  echo $? >"$tmp/status"

  if [ "${ORVEK_UPDATE_GOLDEN:-}" = 1 ]; then
    for part in stdout stderr status; do
      sed -e "s|$case|@CASE@|g" -e "s|$root|@ROOT@|g" "$tmp/$part" > "$case/expected_$part"
    done
  fi

  local ok=1 part
  for part in stdout stderr status; do
    if [ ! -f "$case/expected_$part" ]; then
      echo "FAIL $name: missing expected_$part"
      ok=0
      continue
    fi
    if ! diff -u --label "expected_$part" --label "actual $part" \
        <(substitute "$case" < "$case/expected_$part" | normalise) <(normalise < "$tmp/$part") >"$tmp/diff"; then
      echo "FAIL $name: $part differs"
      cat "$tmp/diff"
      ok=0
    fi
  done
  if [ $ok -eq 1 ]; then passes=$((passes + 1)); else failures=$((failures + 1)); fi
}

while IFS= read -r case; do
  run_case "$case"
# A case is any folder with an args file or an expected file of its own.
done < <(find "$suite" \( -name args -o -name 'expected_*' \) -type f -printf '%h\n' | sort -u)

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ] && [ "$passes" -gt 0 ]
