#!/usr/bin/env bash
# Runs the launcher (with its test bundle) through each edge case and checks the
# exit status and the output. Usage: launcher_test.sh PATH/TO/orvek-launcher-test
set -u
exe=$1
failures=0 passes=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

matches() {  # pattern, file; "EMPTY" means the file must be empty, "" anything
  case "$1" in
    "") return 0 ;;
    EMPTY) [ ! -s "$2" ] ;;
    *) grep -Eq -- "$1" "$2" ;;
  esac
}

check() {  # name, expected status, stdout pattern, stderr pattern, args...
  local name=$1 want_status=$2 out_pat=$3 err_pat=$4
  shift 4
  "$exe" "$@" >"$tmp/out" 2>"$tmp/err" </dev/null
  local status=$?
  local ok=1
  [ "$status" -eq "$want_status" ] || ok=0
  matches "$out_pat" "$tmp/out" || ok=0
  matches "$err_pat" "$tmp/err" || ok=0
  if [ $ok -eq 1 ]; then
    passes=$((passes + 1))
  else
    failures=$((failures + 1))
    echo "FAIL $name: status $status (want $want_status)"
    echo "--- stdout"; cat "$tmp/out"; echo "--- stderr"; cat "$tmp/err"
  fi
}

check "no arguments: arg holds key 0 only, no parameters" 0 "^arg keys: 0	params: 0$" EMPTY
check "arguments become parameters" 0 '^params: init\|x\|y$' '' init x y
check "table error with __tostring prints only its text" 1 '' '^custom message$' tostring-error
check "table error without __tostring is named, with traceback" 1 '' \
  '^\(error object is a table value\)$' table-error
grep -q "stack traceback" "$tmp/err" || { echo "FAIL table error: no traceback"; failures=$((failures + 1)); }
check "number error converts to text" 1 '' '^\[string "orvek"\]:[0-9]+: 42$|42' number-error
check ".init entry compiled under the requested name" 0 '^pkg chunk pkg$' EMPTY init
check "package.preload wins over the bundle" 0 '^from preload$' EMPTY preload
check "bundle entry found by require" 0 '^from bundle$' EMPTY bundle
check "native entry is a loader function" 0 '^native probe loaded$' EMPTY native
check "missing module names the bundle" 1 '' "no module 'nope' in the module bundle" missing
grep -q "^	no field package.preload\['nope'\]$" "$tmp/err" || { echo "FAIL missing: no preload line"; failures=$((failures + 1)); }
check "the loader chunk is not a module" 1 '' "no module 'launcher/loader' in the module bundle" loader-hidden
check "a module that does not compile is reported with its name" 1 '' \
  "^error loading module 'broken' from the module bundle:$" broken
grep -q "^	\[string \"broken\"\]:2:" "$tmp/err" || { echo "FAIL broken: no compiler message line"; failures=$((failures + 1)); }
check "os.exit status passes through" 3 '' EMPTY exit
check "debug.traceback is looked up at error time" 1 '' '^custom traceback: boom$' traceback-replaced

# Every finaliser runs as the state closes, and what it writes reaches the output.
check "finalisers run at exit" 0 '^finalised heavy$' EMPTY finalisers
for want in "kept 100" "garbage 100" "heavy 1" "parent 1" "child 1" "cdata 1"; do
  got=$(grep -c "^finalised ${want% *}$" "$tmp/out")
  [ "$got" = "${want#* }" ] || { echo "FAIL finalisers: $got of ${want#* } '${want% *}' lines"; failures=$((failures + 1)); }
done

# Ctrl+C during a busy loop: status 1 and "interrupted!".
# A busy loop that the JIT compiles and one that runs in the interpreter.
interrupt_case() {
"$exe" "$@" >"$tmp/out" 2>"$tmp/err" &
pid=$!
for _ in $(seq 1 100); do grep -q ready "$tmp/out" 2>/dev/null && break; sleep 0.05; done
kill -INT "$pid"
wait "$pid"
status=$?
if [ "$status" -eq 1 ] && grep -q "interrupted!" "$tmp/err"; then
  passes=$((passes + 1))
else
  failures=$((failures + 1))
  echo "FAIL interrupt ($*): status $status"; cat "$tmp/err"
fi
}
interrupt_case busy
interrupt_case busy-interpreted
interrupt_case busy-unflushed
if ! grep -q "printed before the interrupt" "$tmp/out"; then
  failures=$((failures + 1))
  echo "FAIL interrupt (busy-unflushed): the output printed before it was lost"
fi

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
