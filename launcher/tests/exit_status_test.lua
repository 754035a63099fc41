-- The status a program gives to exit is the process's exit status, except that a
-- status other than success never reads as success to the parent, which sees only
-- the low eight bits (and a number past the range of int converts to anything).
local T = require "testing"

local child_process = require "child_process"

T.cases("exit gives the program's status", {
  {"0", 0}, {"1", 1}, {"3", 3}, {"255", 255}, {"-1", 255}, {"2.7", 2},
  {"yes", 0}, {"no", 1},
  {"256", 1}, {"-256", 1}, {"99999999999", 1}, {"0.5", 1}, {"(0 / 0)", 1},
}, function(row)
  local status = child_process.run({child_process.orvek, "-e", "exit " .. row[1]})
  return status, row[2]
end)

T.done()
