-- Finding the grammar files: along the grammar path, the first template whose file
-- can be read wins, whatever the templates before it name (folders that do not
-- exist, a folder named after the grammar, a template given twice). Each case runs
-- the environment in a fresh VM over grammar files that say where they were found.
local T = require "testing"
local child = require "child_process"

local root = child.temp_dir()
local function grammar(path, from)
  os.execute("mkdir -p " .. child.quote(path:match("^(.*)/")))
  child.write(path, "file (FileChunks) <- {:from: '' -> '" .. from .. "' :} .*\n")
end

-- Where each version's grammar is: version 1 only in b/, version 2 in a/ and b/,
-- version 3 as c/orvek.3/init.lua (a "?/init.lua" template) and in a/, the others
-- in a/.
grammar(root .. "/b/orvek.1.peg", "b")
grammar(root .. "/a/orvek.2.peg", "a")
grammar(root .. "/b/orvek.2.peg", "b")
grammar(root .. "/c/orvek.3/init.lua", "c")
grammar(root .. "/a/orvek.3.peg", "a")
for v = 4, 7 do grammar(root .. "/a/orvek." .. v .. ".peg", "a") end
-- A name in a folder the search also looks in, but not a grammar's name.
grammar(root .. "/c/orvek.peg", "wrong")

local function found_by(orvekpath)
  local status, out, err = child.lua(([[
    ORVEK_VERSION = {7, 0, 0}
    package.orvekpath = %q
    local base = require "orvek_environment"
    local found = {}
    for v = 1, 7 do found[v] = base._1_parsed("x", v).from end
    io.write(table.concat(found, " "))
  ]]):format(orvekpath))
  if status ~= 0 then return "failed: " .. tostring(err) end
  return out
end

local function path(...)
  local templates = {}
  for i, t in ipairs({...}) do templates[i] = root .. "/" .. t end
  return table.concat(templates, ";")
end

T.cases("the first template whose file reads wins", {
  {name = "in order", path("missing/?.peg", "c/?/init.lua", "a/?.peg", "b/?.peg"),
    "b a c a a a a"},
  {name = "b/ first", path("b/?.peg", "c/?/init.lua", "a/?.peg"), "b b c a a a a"},
  {name = "a template twice, a missing folder between",
    path("a/?.peg", "missing/deeper/?.peg", "a/?.peg", "c/?/init.lua", "b/?.peg"),
    "b a a a a a a"},
}, function(row) return found_by(row[1]), row[2] end)

do
  local status, _, err = child.lua(([[
    ORVEK_VERSION = {7, 0, 0}
    package.orvekpath = %q
    require "orvek_environment"
  ]]):format(path("a/?.peg", "missing/?.peg")))
  T.eq("a version whose grammar no template finds stops the start",
    {status, err:match("No PEG file found for Orvek version %d") or err},
    {1, "No PEG file found for Orvek version 1"})
end

child.remove_dir(root)
T.done()
