-- Mutated programs through the whole command line (plain run, -s, -c and -v) in a
-- child process: whatever the input, orvek must end with status 0 or 1, and a failure
-- must be one of its own reports (an error box or the listing of generated code that
-- did not compile), never an error from inside its own modules, a failing handler or
-- a hang. The mutations come from a fixed seed, so every run tries the same inputs.
local T = require "testing"

local child_process = require "child_process"
local ROUNDS = 72

local dir = child_process.temp_dir()

-- Small programs over most of the syntax. None can loop without end once mutated:
-- no repeat, no loop steps, no recursion without a bound, and the mutations below
-- never add digits.
local corpus = {
  'say "Hello, world!"\n',
  '(greet $name) means:\n    say "Hello, \\$name!"\ngreet "you"\n',
  '($n is even) means (($n % 2) == 0)\nsay (4 is even)\n',
  '$evens = [: for $i in 1 to 10: if ($i is even): add $i]\nsay "\\($evens, joined with ", ")"\n',
  '$ages = {.alice = 31, .bob = 27}\nfor $who = $age in $ages:\n    if ($age > 30):\n'
    .. '        say "\\$who is over thirty"\n    ..else:\n        say "\\$who is \\$age"\n',
  'try:\n    fail "something broke"\n..if it fails with $why:\n    say "Recovered from: \\$why"\n',
  'do:\n    $x = (nil + 1)\n..then always:\n    say "cleanup"\n',
  '$list = [1, 2, 3]\n$list, add 4\nsay (#$list)\nsay $list.2\n',
  'for $c in "abc":\n    say $c\n',
  '(down $n) means:\n    if ($n > 0):\n        down ($n - 1)\n    say $n\ndown 9000\n',
  '$d = {}\n$d.key = "value"\nsay $d.key\nsay $d.missing.deeper\n',
  '$f = ($x -> ($x * 2))\nsay ($f 21)\nsay (call $f with [4])\n',
  'when:\n    * (1 > 2): say "no"\n    * else: say "yes"\n',
  'say ("\n    A long text\n    over lines \\(1 + 1)\n")\n',
  '### A comment\n    that goes on\nsay [1, [2, [3]]]\nsay {.a = {.b = 1}}\n',
  'say 1\n\n' .. string.rep("~", 80) .. '\n\nsay 2\n',
  'assume (1 == 1)\nassume ((2 + 2) == 4) or fail "arithmetic"\nsay "fine"\n',
  '$tree = \\(say $x)\nsay ($tree as orvek)\nsay (type of $tree)\n',
  'if (yes and (not no)):\n    say "logic"\n..else:\n    say "broken"\n',
  '[$a, $b] = [1, 2]\n[$a, $b] = [$b, $a]\nsay "\\$a \\$b"\n$a += 5\n$c or= 3\nsay ($a + $c)\n',
}

-- Pieces of syntax to put in, one to three at a time: brackets, quotes, escapes,
-- indentation, separators and words with a meaning of their own.
local pieces = {
  "(", ")", "[", "]", "{", "}", ":", ";", ",", ".", '"', "\\", "$", "#", "-", "+", "*",
  "/", "=", "<", ">", "~", " ", "\n", "\t", "    ", "..", "\\(", "\\$", "\\[", "\\{", "$x",
  "for", "if", "means", "->", "return", "stop", "do next", "try", "fail", "yes", "nil",
  "_", "é", "\0", "\r", "\255", '("\n', "\n    ", ":\n", "###", "\\n", "\\999", "`",
}

-- A small linear congruential generator: the same numbers on every VM.
local seed = 20240611
local function random(n)
  seed = (seed * 1103515245 + 12345) % 2147483648
  return seed % n + 1
end

local function mutate(text)
  for _ = 1, random(4) do
    local at = random(#text + 1)
    local kind = random(10)
    if kind <= 4 then
      text = text:sub(1, at - 1) .. pieces[random(#pieces)] .. text:sub(at)
    elseif kind <= 7 then
      text = text:sub(1, at - 1) .. text:sub(at + random(5))
    elseif kind <= 9 then
      text = text:sub(1, at - 1) .. pieces[random(#pieces)] .. text:sub(at + 1)
    else
      local from = random(#text + 1)
      text = text:sub(1, at - 1) .. text:sub(from, from + random(30)) .. text:sub(at)
    end
  end
  return text
end

-- Runs orvek on one program; gives its exit status and standard error.
local function run(mode, program)
  local path = dir .. "/prog.ovk"
  child_process.write(path, program)
  local argv = {child_process.orvek, path}
  if mode ~= "" then table.insert(argv, 2, mode) end
  local status, _, err = child_process.run(argv, {timeout = 20})
  return status, err
end

-- What is wrong with a run's outcome, or nil when it is one of orvek's own.
local function problem(status, err)
  if status ~= 0 and status ~= 1 then return "exit status " .. tostring(status) end
  if status == 0 then return nil end
  local plain = err:gsub("\27%[[%d;]*m", "")
  for _, bad in ipairs{"error in error handling", "(no traceback:", "\tin function"} do
    if plain:find(bad, 1, true) then return "the report holds " .. bad end
  end
  local first = plain:match("^[^\n]*")
  -- The parse error box keeps the position of the compiler's raise in front of it.
  first = first:gsub('^%[string "[%w_]+"%]:%d+: ', "")
  if not (first:find("^[%w ]+ at .+:%d+,%d+$") or first == "Failed to compile generated code:") then
    return "not a report of orvek's own: " .. first
  end
  -- A runtime error inside a bundled module shows that module's frame first, with
  -- no raising call above it.
  local frame = plain:match("\nstack traceback:\n([^\n]*)")
  if frame and frame:find('^%[string "') then return "an internal error at " .. frame end
  return nil
end

local modes = {"", "-s", "-c", "-v"}
local failures = {}
for round = 1, ROUNDS do
  local program = mutate(corpus[random(#corpus)])
  local mode = modes[(round - 1) % #modes + 1]
  local status, err = run(mode, program)
  local why = problem(status, err)
  if why then
    failures[#failures + 1] = ("round %d (%s): %s\n--- program:\n%s\n--- stderr:\n%s"):format(
      round, mode == "" and "plain" or mode, why, program, err:sub(1, 1500))
  end
end

T.eq("every mutated program ends in one of orvek's own reports", failures, {})
child_process.remove_dir(dir)
T.done()
