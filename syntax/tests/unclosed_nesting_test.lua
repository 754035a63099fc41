-- Parentheses left open many levels deep are one parse error, found in time in
-- proportion to the text: a grammar alternative tried again at every level once
-- doubled the time with each level. Run through orvek -s, on a short file (read
-- by LPeg) and on one past the size at which the native engine takes over.
local T = require "testing"

local child_process = require "child_process"

local dir = child_process.temp_dir()
local PADDING = string.rep('say "padding the file past the size of a small input"\n', 60)

T.cases("open parentheses many levels deep are one 'never closed' error", {
  {"forty levels", "say " .. string.rep("(", 40) .. "\n"},
  {"forty levels with a ; inside", "say " .. string.rep("(", 40) .. "a; b\n"},
  {"forty levels of statements and ;", "say " .. string.rep("(a; ", 40) .. "\n"},
  {"forty levels in a large file", PADDING .. "say " .. string.rep("(", 40) .. "\n"},
  {"fifteen hundred levels", "say " .. string.rep("(", 1500) .. "\n"},
}, function(row)
  local path = dir .. "/prog.ovk"
  child_process.write(path, row[2])
  -- The timeout only guards against a hang; a parse takes a fraction of a second.
  local status, _, err = child_process.run({child_process.orvek, "-s", path}, {timeout = 60})
  return {status, err:find("Parse error", 1, true) ~= nil}, {1, true}
end)

child_process.remove_dir(dir)
T.done()
