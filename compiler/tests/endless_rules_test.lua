-- Compile rules whose result leads back to themselves without end: the compile is
-- refused with a box at the rule's tree, instead of a stack overflow somewhere
-- inside the compiler with no line of the program to show.
local T = require "testing"

local child_process = require "child_process"

local dir = child_process.temp_dir()
local CHUNK = "\n\n" .. string.rep("~", 80) .. "\n\n"

T.cases("a rule rewritten without end is a compile error at the rule", {
  {"a rule that grows its own argument", "(boom $x) parses as (boom ($x + 1))" .. CHUNK .. "boom 1\n",
    "prog.ovk:1,"},
  {"two rules leading to each other", "(a $x) parses as (b $x)\n(b $x) parses as (a ($x, foo))"
    .. CHUNK .. "a 1\n", "prog.ovk:2,"},
}, function(row)
  local path = dir .. "/prog.ovk"
  child_process.write(path, row[2])
  local status, _, err = child_process.run({child_process.orvek, path})
  err = err:gsub("\27%[[%d;]*m", "")
  return {status, err:match("^Compile error at [^\n]*") ~= nil, err:find(row[3], 1, true) ~= nil,
    err:find("never ends", 1, true) ~= nil, err:find("Stack overflow", 1, true) == nil},
    {1, true, true, true, true}
end)

-- A rule that gives back a tree of other rules, used many times over, is no
-- endless rewrite.
T.cases("rules giving back trees still compile", {
  {"a rule used in a long run of lines", "(twice $x) parses as ($x * 2)" .. CHUNK
    .. string.rep("say (twice (twice (twice 1)))\n", 300), "8"},
}, function(row)
  local path = dir .. "/prog.ovk"
  child_process.write(path, row[2])
  local status, out = child_process.run({child_process.orvek, path})
  return {status, out:match("^[^\n]*")}, {0, row[3]}
end)

child_process.remove_dir(dir)
T.done()
