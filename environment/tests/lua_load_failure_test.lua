-- Lua that does not load: code generated from Orvek is explained in the terms of the
-- Orvek it came from, but Lua as it was written (a .lua module, or code made of the
-- very text its source spans) is shown as it is, not read as Orvek.
local T = require "testing"
local containers = require "containers"
ORVEK_VERSION = containers.List{7, 0, 0}
-- The real grammars, from the repository root where tests run.
package.orvekpath = "lib/?.ovk"
package.orvekloaded = containers.Dict{}
local code_obj = require "code_obj"
local Files = require "files"
local base = require "orvek_environment"
local LuaCode, Source = code_obj.LuaCode, code_obj.Source

local prefix = os.tmpname()
os.remove(prefix)
local made = {}

-- Each of these texts is broken Lua that reads as a fine Orvek statement or as one
-- with a fault of its own (a value standing alone, an operator without a value).
local BROKEN_LUA = {{"a lone number", "5\n"}, {"a lone variable", "$x\n"},
  {"a lone text", '"hi"\n'}, {"an operator at the end", "1 +\n"}}

local function failure(fn)
  local ok, err = pcall(fn)
  if ok then return "ran" end
  return (tostring(err):gsub("\27%[[%d;]*m", ""):match("^[^\n]*"))
end

T.cases("a .lua module that does not load", BROKEN_LUA, function(row)
  local path = prefix .. "_" .. #made .. ".lua"
  made[#made + 1] = path
  local f = assert(io.open(path, "w"))
  f:write(row[2])
  f:close()
  return failure(function() base.new_environment():Module(path) end),
    "Failed to compile generated code:"
end)

T.cases("Lua made of its own source's text", BROKEN_LUA, function(row)
  local name = Files.spoof(row[2])
  return failure(function()
    base.new_environment():run(LuaCode:from(Source(name, 1, #row[2]), row[2]))
  end), "Failed to compile generated code:"
end)

-- Orvek whose code does not load is still boxed where the Orvek says what is wrong.
T.eq("Orvek that compiles to a lone value",
  failure(function() base.new_environment():run("5\n") end):match("^Compile error at "), "Compile error at ")

for _, path in ipairs(made) do os.remove(path) end
T.done()
