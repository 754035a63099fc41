-- Finding a tool (-t NAME) on the search path: a precompiled tool is run only while
-- it is at least as new as its source, and only the source counts at level 0, so an
-- edited tool never goes on running its old code.
local T = require "testing"
local child_process = require "child_process"
local quote = child_process.quote

local dir = child_process.temp_dir()
assert(os.execute("mkdir -p " .. quote(dir .. "/lib/tools")))
-- The scratch folder is the working directory: its lib/ holds the grammars too,
-- so nothing is read from an installed library.
local root = assert(io.popen("pwd")):read("*l")
for v = 1, 7 do
  assert(os.execute(("ln -s %s %s"):format(quote(root .. "/lib/orvek." .. v .. ".peg"),
    quote(dir .. "/lib/orvek." .. v .. ".peg"))))
end

local function write(path, text) child_process.write(dir .. "/" .. path, text) end
local function touch(path, when)
  assert(os.execute(("touch -d '%s' %s"):format(when, quote(dir .. "/" .. path))))
end
local function run(...)
  local _, out, err = child_process.run({child_process.orvek, "--no-core", ...}, {cwd = dir})
  return out .. err
end

write("lib/tools/x.ovk", 'lua> "print(\'from source\')"\n')
write("lib/tools/x.lua", "print('from precompiled')\n")
write("lib/tools/only_lua.lua", "print('precompiled alone')\n")

T.cases("which file a tool runs from", {
  {name = "up-to-date precompiled tool", source = "2020-01-01", lua = "2020-01-02",
    args = {"-t", "x"}, "from precompiled\n"},
  {name = "source edited after precompiling", source = "2020-01-03", lua = "2020-01-02",
    args = {"-t", "x"}, "from source\n"},
  -- Files written together, a moment apart, are one version: the precompiled one wins.
  {name = "source written a second after the Lua", source = "2020-01-02 00:00:01",
    lua = "2020-01-02 00:00:00", args = {"-t", "x"}, "from precompiled\n"},
  {name = "level 0 takes the source however new the Lua is", source = "2020-01-01",
    lua = "2020-01-02", args = {"-O0", "-t", "x"}, "from source\n"},
  {name = "a tool named as orvek:// item", source = "2020-01-03", lua = "2020-01-02",
    args = {"orvek://tools/x.ovk"}, "from source\n"},
  {name = "a precompiled tool without a source", source = "2020-01-03", lua = "2020-01-02",
    args = {"-t", "only_lua"}, "precompiled alone\n"},
}, function(row)
  touch("lib/tools/x.ovk", row.source)
  touch("lib/tools/x.lua", row.lua)
  return run(table.unpack(row.args)), row[1]
end)

child_process.remove_dir(dir)
T.done()
