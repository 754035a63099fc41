-- Reports of an undefined action whose name is very long: a line of words or
-- operators that reads as one action. Looking for a near name to suggest must
-- neither overflow the stack nor take time out of all proportion to the name.
local T = require "testing"

local child_process = require "child_process"

local dir = child_process.temp_dir()

-- The timeout only guards against a hang: each program fails at once.
local function report_of(program)
  local path = dir .. "/prog.ovk"
  child_process.write(path, program)
  local status, _, err = child_process.run({child_process.orvek, path},
    {timeout = 120, env = {NO_COLOR = "1"}})
  return status, (err:gsub("\27%[[%d;]*m", ""))
end

T.cases("an undefined action with a long name is reported as undefined", {
  {"ten thousand letters", string.rep("a", 10000) .. "\n"},
  {"words of a long line", "say (" .. string.rep("w ", 5000) .. "w)\n"},
  {"a run of operators before a number", "say " .. string.rep("-", 5000) .. "1\n"},
  {"a long name one letter from a defined one",
    "(" .. string.rep("b", 3000) .. ") means 1\n" .. string.rep("b", 2999) .. "c\n"},
}, function(row)
  local status, err = report_of(row[2])
  return {status, err:find("is not defined", 1, true) ~= nil,
    err:find("(no traceback", 1, true) == nil}, {1, true, true}
end)

child_process.remove_dir(dir)
T.done()
