#!/usr/bin/env bash
# End-to-end checks of the Windows package under Wine. The zip is unpacked into a
# fresh folder and everything runs from there, so the package is tested as a user
# gets it. Standard streams are pipes here, so colours must be off throughout.
#   usage: wine_test.sh BUILD_DIR     (BUILD_DIR holds orvek-windows.zip and luajit/)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "$1")
zip="$build/orvek-windows.zip"
[ -f "$zip" ] || { echo "no package at $zip (run scripts/windows-build.sh)" >&2; exit 1; }

wine_bin=$(command -v wine || command -v wine64) || { echo "Wine is not installed" >&2; exit 1; }
# A private prefix inside the build tree: the user's ~/.wine is never touched, and
# the gecko/mono installers that would open dialogs are switched off.
export WINEPREFIX="$build/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe="
unset LUA_PATH LUA_CPATH LUA_INIT

work=$(mktemp -d "${TMPDIR:-/tmp}/orvek-wine-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && unzip -q "$zip") || { echo "cannot unpack $zip" >&2; exit 1; }
pkg="$work/orvek-windows"
elsewhere="$work/elsewhere"
mkdir -p "$elsewhere"

if [ ! -d "$WINEPREFIX" ]; then
  echo "Creating the Wine prefix (first run only)..."
  "$wine_bin" wineboot --init >/dev/null 2>&1 || true
fi

failures=0
fail() {
  echo "FAIL $1"
  shift
  [ $# -gt 0 ] && printf '    %s\n' "$@"
  failures=$((failures + 1))
}
pass() { echo "ok   $1"; }

# run DIR PROGRAM ARGS...: runs a Windows program with DIR as working directory and
# leaves its output in $out and $err (line ends "\r\n" turned into "\n") and its
# status in $rc.
run() {
  local dir=$1
  shift
  (cd "$dir" && "$wine_bin" "$@" <"${stdin:-/dev/null}" >"$work/stdout" 2>"$work/stderr")
  rc=$?
  out=$(tr -d '\r' <"$work/stdout")
  err=$(tr -d '\r' <"$work/stderr")
}

expect() {  # expect NAME WANT_RC WANT_OUT
  local name=$1 want_rc=$2 want_out=$3
  if [ "$rc" != "$want_rc" ] || [ "$out" != "$want_out" ]; then
    fail "$name" "status $rc (want $want_rc)" "stdout: $out" "want:   $want_out" "stderr: $err"
  else
    pass "$name"
  fi
}

has_escape() { grep -q $'\033' "$work/stdout" "$work/stderr"; }

# --- The package is self-contained and its modules share one VM -------------------
objdump=x86_64-w64-mingw32-objdump
if command -v "$objdump" >/dev/null; then
  for bin in "$pkg"/*.exe "$pkg"/*.dll; do
    name=$(basename "$bin")
    imports=$("$objdump" -p "$bin" | sed -n 's/^\s*DLL Name: //p')
    # MinGW's own runtime DLLs are not on a Windows machine; the C++ runtime must be
    # linked in.
    bad=$(grep -iE '^lib(stdc\+\+|gcc|winpthread)' <<<"$imports")
    [ -z "$bad" ] || fail "$name needs no MinGW runtime DLL" "imports: $bad"
    case $name in
      orvek.exe | lpeg.dll | tintara.dll)
        # A module with a VM of its own would act on a state it does not own.
        if grep -qx 'lua51.dll' <<<"$imports"; then
          pass "$name calls the VM in lua51.dll"
        else
          fail "$name calls the VM in lua51.dll" "imports: $(tr '\n' ' ' <<<"$imports")"
        fi
        ;;
    esac
  done
  for pair in lpeg.dll:luaopen_lpeg tintara.dll:luaopen_tintara; do
    dll=${pair%%:*} sym=${pair#*:}
    [ -f "$pkg/$dll" ] || continue
    exports=$("$objdump" -p "$pkg/$dll")
    if grep -qE "\]\s+$sym\$" <<<"$exports"; then pass "$dll exports $sym"; else fail "$dll exports $sym"; fi
  done
fi
[ -f "$pkg/tintara.dll" ] || fail "the package holds tintara.dll"

# --- Start-up: the VM finds lpeg.dll and re.lua beside the executable -------------
run "$elsewhere" "$pkg/orvek.exe" --version
expect "--version from another folder" 0 "7.0.0"
run "$pkg" orvek.exe --help
if [ "$rc" = 1 ] && [ "$(head -1 <<<"$out")" = "Orvek Compiler" ]; then
  pass "--help prints the usage"
else
  fail "--help prints the usage" "status $rc" "stdout: $(head -3 <<<"$out")"
fi

# --- The console module, loaded by the package's own LuaJIT --------------------------
# luajit.exe from the same build sits beside the package's DLLs, so `require` goes
# through the very search path orvek.exe uses.
if [ -f "$build/luajit/src/luajit.exe" ]; then
  cp "$build/luajit/src/luajit.exe" "$pkg/"
  run "$elsewhere" "$pkg/luajit.exe" -e '
    local enable = require "tintara"
    print(type(enable))
    print(pcall(enable))
    local re = require "re"
    print(re.match("Windows 64", "{%a+} %s {%d+}"))'
  expect "tintara gives a function that raises when output is a pipe" 0 "function
false	Failed to initialize colors. Colors are not supported on your system.
Windows	64"
  rm -f "$pkg/luajit.exe"
fi

# --- Programs -------------------------------------------------------------------------
cp "$here"/fixtures/*.ovk "$pkg/"

run "$pkg" orvek.exe --no-core -e 'lua> "print(COLOR_ENABLED, lpeg ~= nil, re ~= nil)"'
expect "colours are off when output is a pipe" 0 "false	true	true"

run "$pkg" orvek.exe hello.ovk
expect "a sample program" 0 "Hello, Windows!
Squares: 1, 4, 9, 16"

run "$pkg" orvek.exe broken.ovk
# The box stands at the failing source line, and the message names the action.
if [ "$rc" = 1 ] && [ "$out" = "before the error" ] && grep -q 'broken.ovk:2' <<<"$err" &&
   grep -qx ' *2|frobnicate the widget 42' <<<"$err" &&
   grep -q "'frobnicate the widget'" <<<"$err" && ! has_escape; then
  pass "an error report"
else
  fail "an error report" "status $rc (want 1)" "stdout: $out" "stderr: $err"
fi

# Arguments reach the program in UTF-8 (the manifest's code page), so a file name
# outside the ANSI code page still opens.
cp "$pkg/hello.ovk" "$pkg/grüße_ωmega.ovk"
run "$pkg" orvek.exe "grüße_ωmega.ovk"
expect "a program whose file name is not ASCII" 0 "Hello, Windows!
Squares: 1, 4, 9, 16"

# Sources saved with Windows line breaks, and a program read from standard input.
sed 's/$/\r/' "$pkg/hello.ovk" >"$pkg/hello_crlf.ovk"
run "$pkg" orvek.exe hello_crlf.ovk
expect "a program with CR LF line breaks" 0 "Hello, Windows!
Squares: 1, 4, 9, 16"
stdin="$pkg/hello_crlf.ovk" run "$pkg" orvek.exe -
expect "a program piped into standard input" 0 "Hello, Windows!
Squares: 1, 4, 9, 16"

rm -f "$pkg/hello.lua"
run "$pkg" orvek.exe -c hello.ovk
if [ "$rc" = 0 ] && [ -s "$pkg/hello.lua" ] && grep -q 'greet' "$pkg/hello.lua"; then
  pass "-c writes hello.lua beside its source"
else
  fail "-c writes hello.lua beside its source" "status $rc" "stdout: $out" "stderr: $err" \
    "hello.lua: $(head -5 "$pkg/hello.lua" 2>/dev/null)"
fi

# --- Files.list over a real folder -------------------------------------------------
mkdir -p "$pkg/tree/sub/deeper" "$pkg/tree/empty"
printf 'a' >"$pkg/tree/a.txt"
printf 'b' >"$pkg/tree/sub/b.txt"
printf 'c' >"$pkg/tree/sub/deeper/c.ovk"
printf 'h' >"$pkg/tree/.hidden"
printf 'u' >"$pkg/tree/sub/ünï.txt"
# A link back up the tree: the walk must recognise the folder it already entered.
ln -s .. "$pkg/tree/sub/up"
run "$pkg" orvek.exe --no-core list_files.ovk
expect "Files.list walks a folder, names in UTF-8" 0 "tree	tree/.hidden tree/a.txt tree/sub/b.txt tree/sub/deeper/c.ovk tree/sub/ünï.txt
./tree	tree/.hidden tree/a.txt tree/sub/b.txt tree/sub/deeper/c.ovk tree/sub/ünï.txt
tree/a.txt	tree/a.txt
no such folder	false"

# Read as Windows text: "\r\n" becomes "\n", a lone "\r" stays, and a Ctrl+Z byte does
# not end the file (the C runtime's text mode would drop everything after it).
printf 'a\r\n\032b\rc\000d' >"$pkg/tree/bytes.bin"
run "$pkg" orvek.exe --no-core files_api.ovk
expect "Files.exists, make_directory and read on Windows paths" 0 "true	true	false
true	true
nil	true
b	0
97 10 26 98 13 99 0 100"

# --- The language tests, run by the packaged test tool -------------------------------
root=$(cd "$here/../.." && pwd)
if compgen -G "$root/tests/language/*_test.ovk" >/dev/null; then
  # Same layout as the repository, so tests that load fixtures by path find them.
  mkdir -p "$pkg/tests"
  cp -r "$root/tests/language" "$pkg/tests/"
  for test in "$pkg"/tests/language/*_test.ovk; do
    rel=tests/language/$(basename "$test")
    run "$pkg" orvek.exe -t test "$rel"
    if [ "$rc" = 0 ]; then
      pass "$rel"
    else
      fail "$rel" "status $rc" "$(tail -25 <<<"$out")" "$err"
    fi
  done
fi

# --- Colours on a console --------------------------------------------------------------
# Under a pseudo-terminal Wine gives the process a real console, whose mode accepts
# escape processing: the console module succeeds and colours come on. With standard
# input redirected the input step fails, so colours stay off.
if command -v script >/dev/null; then
  console_run() {  # console_run STDIN_REDIRECT: prints COLOR_ENABLED as seen in a console
    cat >"$work/console.sh" <<EOS
cd "$pkg" && exec "$wine_bin" orvek.exe --no-core -e 'lua> "print(\"colours:\", COLOR_ENABLED)"' $1
EOS
    script -qec "bash $work/console.sh" /dev/null </dev/null 2>&1 |
      sed 's/\x1b\[[0-9;?]*[A-Za-z]//g; s/\x1b\][^\x07]*\x07//g' | tr -d '\r' |
      sed -n 's/.*colours:[[:space:]]*\([a-z]*\).*/\1/p'
  }
  for want in "true:" "false:</dev/null"; do
    name="colours are on in a console"
    [ "${want%%:*}" = false ] && name="colours stay off when only standard input is redirected"
    got=$(console_run "${want#*:}")
    if [ "$got" = "${want%%:*}" ]; then pass "$name"; else fail "$name" "got: $got"; fi
  done
fi

echo
if [ "$failures" -gt 0 ]; then
  echo "$failures Windows check(s) failed"
  exit 1
fi
echo "All Windows checks passed"
