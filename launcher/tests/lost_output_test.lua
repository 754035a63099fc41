-- Output that cannot be written (standard output on a full device) ends the run
-- with status 1 and a message, however the run ends: by itself, through exit or
-- quit, or in a tool that flushes its output on its own. A run that fails for
-- another reason keeps its own status.
local T = require "testing"

local child_process = require "child_process"

local dir = child_process.temp_dir()
local quote = child_process.quote
child_process.write(dir .. "/tested.ovk", 'test:\n    assume (1 == 1)\n')
child_process.write(dir .. "/laid_out.ovk", 'say   "x"\n')

-- Runs orvek with `args` and standard output on /dev/full; gives the status and
-- whether standard error tells of the lost output.
local function to_full_device(args)
  local words = {quote(child_process.orvek)}
  for _, a in ipairs(args) do words[#words + 1] = quote(a) end
  local status, _, err = child_process.run({"sh", "-c", table.concat(words, " ") .. " >/dev/full"},
    {env = {NO_COLOR = "1"}})
  return status, err:find("Could not write to standard output", 1, true) ~= nil
end

T.cases("output lost to a full device is a failure", {
  {"the end of the program", {"-e", 'say "x"'}, 1},
  {"exit 0", {"-e", 'say "x"; exit 0'}, 1},
  {"exit yes", {"-e", 'say "x"; exit yes'}, 1},
  {"quit", {"-e", 'say "x"; quit'}, 1},
  {"the test tool", {"-t", "test", dir .. "/tested.ovk"}, 1},
  {"the format tool", {"-t", "format", dir .. "/laid_out.ovk"}, 1},
  {"the parse tool", {"-t", "parse", dir .. "/laid_out.ovk"}, 1},
}, function(row)
  return {to_full_device(row[2])}, {row[3], true}
end)

T.cases("a failing exit keeps its status", {
  {"exit 3", {"-e", 'say "x"; exit 3'}, 3},
  {"exit no", {"-e", 'say "x"; exit no'}, 1},
}, function(row)
  local status = to_full_device(row[2])
  return status, row[3]
end)

T.cases("nothing written, nothing lost", {
  {"exit 0", {"-e", "exit 0"}},
  {"the end of the program", {"-e", "$x = 1"}},
}, function(row)
  return {to_full_device(row[2])}, {0, false}
end)

child_process.remove_dir(dir)
T.done()
