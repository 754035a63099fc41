-- Bad programs through the built executable: every kind of syntax error in each run
-- mode is a parse error box at the offending place with status 1, and code the VM
-- refuses is the listing of the generated code with the VM's reason (too deep) or a
-- box at the program's line (too many locals or upvalues), never a crash.
local T = require "testing"

local child_process = require "child_process"
local read = child_process.read

local dir = child_process.temp_dir()

-- Runs orvek (colours off, from the repository root) on a program written to a file;
-- gives the status, standard output and standard error with colour codes removed.
local function run(mode, program)
  local path = dir .. "/prog.ovk"
  child_process.write(path, program)
  os.remove(dir .. "/prog.lua")
  local argv = {child_process.orvek, path}
  if mode ~= "" then table.insert(argv, 2, mode) end
  local status, out, err = child_process.run(argv,
    {env = {LUA_PATH = "tests/cli/fixtures/nocolor/?.lua;;"}, timeout = 60})
  return status, out, (err:gsub("\27%[[%d;]*m", ""))
end

-- Each case: the program, the line and column the box points at, and a phrase of
-- its message.
local syntax_errors = {
  {name = "unclosed parenthesis", 'say "a"\nsay (1 + 2\n', 2, 5, "parenthesis is never closed"},
  {name = "unclosed list", "say [1, 2\n", 1, 5, "list is never closed"},
  {name = "unclosed dictionary", "say {.a = 1\n", 1, 5, "dictionary is never closed"},
  {name = "unclosed text", 'say "hi\n', 1, 5, "text is never closed"},
  {name = "unclosed interpolation", 'say "\\(1 + "\n', 1, 5, "never closed"},
  {name = "indentation off by one", "say 1\n   say 2\n", 2, 1, "not a multiple of four"},
  {name = "indentation two levels deep", "say 1\n        say 2\n", 2, 1, "indented too deeply"},
  {name = "colon with no block", "if yes:\n", 1, 7, "block after this colon"},
  {name = "stray closing parenthesis", "say 1)\n", 1, 6, "nothing to close"},
  {name = "stray closing brace", "}\n", 1, 1, "nothing to close"},
  {name = "unknown escape", 'say "a\\qb"\n', 1, 7, "Unknown escape"},
  {name = "a character that starts nothing", "say \1\n", 1, 5, "Unexpected character"},
  {name = "a NUL byte", 'say "a"\0say "b"\n', 1, 8, "Unexpected character"},
}

for _, mode in ipairs{"", "-s", "-c", "-v"} do
  T.cases("syntax errors, mode '" .. mode .. "'", syntax_errors, function(row)
    local status, out, err = run(mode, row[1])
    local header = err:match("Parse error at [^\n]*")
    return {status, header, err:find(row[4], 1, true) ~= nil, out:find("Compiled", 1, true),
      read(dir .. "/prog.lua")},
      {1, ("Parse error at %s/prog.ovk:%d,%d"):format(dir, row[2], row[3]), true, nil, nil}
  end)
end

-- Generated Lua that the VM refuses to load.
local function lines(fmt, n, sep)
  local out = {}
  for i = 1, n do out[i] = fmt:format(i, i) end
  return table.concat(out, sep or "\n")
end
local upvalues = lines("$u%d = %d", 70) .. "\n(f) means:\n    say (" .. lines("$u%d", 70, " + ") .. ")\nf\n"
T.cases("code the VM refuses", {
  {name = "too many nested levels", "say " .. ("("):rep(250) .. "1" .. (" + 1)"):rep(250) .. "\n",
    "too many syntax levels"},
  {name = "too many nested lists", "say " .. ("["):rep(250) .. "1" .. ("]"):rep(250) .. "\n", "too complex"},
}, function(row)
  local status, _, err = run("", row[1])
  return {status, err:sub(1, 33), err:find(row[2], 1, true) ~= nil, err:find("stack traceback:", 1, true) ~= nil},
    {1, "Failed to compile generated code:", true, true}
end)
-- Limits a program can reach by itself are boxed at its own lines.
T.cases("code the VM refuses, boxed", {
  {name = "too many locals", lines("$v%d = %d", 260) .. "\nsay $v260\n", "more than 200 variables"},
  {name = "too many upvalues", upvalues, "more than 60 variables"},
}, function(row)
  local status, _, err = run("", row[1])
  return {status, err:match("^Compile error at") ~= nil, err:find(row[2], 1, true) ~= nil},
    {1, true, true}
end)

child_process.remove_dir(dir)
T.done()
