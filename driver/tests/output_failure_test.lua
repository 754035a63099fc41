-- Output that cannot be written makes the run fail: a compile to standard output
-- on a full disk, or a program whose output goes nowhere, must not end with status 0
-- as if everything had been written.
local T = require "testing"
local child_process = require "child_process"
local quote = child_process.quote

local full = io.open("/dev/full", "w")
if full then full:close() end

-- The status and standard error (colour codes removed) of orvek with standard
-- output sent to `target` (a shell redirection).
local function run(target, ...)
  local err_path = os.tmpname()
  local words = {}
  for i, a in ipairs({child_process.orvek, ...}) do words[i] = quote(a) end
  local ok, _, status = os.execute(table.concat(words, " ") .. " </dev/null " .. target
    .. " 2>" .. quote(err_path))
  if type(ok) == "number" then status = ok / 256 end
  local err = (child_process.read(err_path) or ""):gsub("\27%[[%d;]*m", "")
  os.remove(err_path)
  return status, err
end

if full then
  T.cases("standard output on a full disk", {
    {name = "a program's output", {"--no-core", "-e", "lua> \"print('lost')\""}},
    {name = "compiled Lua for standard input", {"--no-core", "-c", "-e", "lua> \"print(1)\""}},
  }, function(row)
    local status, err = run(">/dev/full", table.unpack(row[1]))
    return {status, err:match("Could not write to standard output: [^\n]*") ~= nil}, {1, true}
  end)
end

T.cases("nothing written, nothing to report", {
  {name = "a closed standard output and a silent program", ">&-", {"--no-core", "-e", "lua> \"x = 1\""}, 0},
  {name = "output that was written", ">/dev/null", {"--no-core", "-e", "lua> \"print('kept')\""}, 0},
}, function(row)
  local status, err = run(row[1], table.unpack(row[2]))
  return {status, err}, {row[3], ""}
end)

T.done()
