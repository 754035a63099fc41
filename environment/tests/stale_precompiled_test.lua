-- A precompiled module is used only while it is at least as new as its source: an
-- edited .ovk beside an older .lua must win, or users would run code they changed.
local T = require "testing"
local child_process = require "child_process"
local dir = child_process.temp_dir()
assert(os.execute("mkdir " .. child_process.quote(dir .. "/lib")))
-- The grammars beside the module, so that nothing is read from an installed library
-- (a machine that never ran make install has none).
local root = assert(io.popen("pwd")):read("*l")
for v = 1, 7 do
  local grammar = "/lib/orvek." .. v .. ".peg"
  assert(os.execute("ln -s " .. child_process.quote(root .. grammar) .. " " .. child_process.quote(dir .. grammar)))
end

local function write(path, text) child_process.write(dir .. "/" .. path, text) end
local function touch(path, when)
  assert(os.execute(("touch -d '%s' %s"):format(when, child_process.quote(dir .. "/" .. path))))
end
-- What `use "m"` prints from inside `dir`, errors included.
local function run()
  local _, out, err = child_process.run({child_process.orvek, "--no-core", "-e", 'use "m"'}, {cwd = dir})
  return out .. err
end

write("lib/m.ovk", 'lua> "print(\'from source\')"\n')
write("lib/m.lua", "print('from precompiled')\n")

touch("lib/m.ovk", "2020-01-01 00:00:00")
touch("lib/m.lua", "2020-01-02 00:00:00")
T.eq("an up-to-date precompiled file is preferred", run(), "from precompiled\n")

-- Written together, a moment apart (a source saved just after it was precompiled,
-- or both written by one script), they are one version.
touch("lib/m.ovk", "2020-01-02 00:00:01")
T.eq("a source written a second after its precompiled file does not win", run(), "from precompiled\n")

touch("lib/m.ovk", "2020-01-03 00:00:00")
T.eq("a source edited after precompiling wins", run(), "from source\n")

child_process.remove_dir(dir)
T.done()
