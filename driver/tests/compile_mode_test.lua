-- Compile mode ("-c") against the built executable: the .lua beside the source, the
-- chunk layout, a failing compile that leaves an existing .lua as it was, and names
-- that do not end in ".ovk", whose output never replaces the input.
local T = require "testing"

local child_process = require "child_process"

local dir = child_process.temp_dir()

local function path(name) return dir .. "/" .. name end
local function write(name, text) child_process.write(path(name), text) end
local function read(name) return child_process.read(path(name)) end

local function listing() return child_process.listing(dir) end

-- Runs orvek with the arguments (from the repository root, where lib/ is); returns
-- standard output and the exit status.
local function run(...)
  local status, out = child_process.run({child_process.orvek, ...})
  return out, status
end

local program = "lua> \"print('one')\"\n\n" .. string.rep("~", 80) .. "\n\nlua> \"print('two')\"\n"

do
  write("two.ovk", "#!/usr/bin/env orvek\n" .. program)
  local out, status = run("--no-core", "-c", path("two.ovk"))
  T.eq("compile succeeds", status, 0)
  T.eq("the chunks run while compiling, then the summary",
    out, "one\ntwo\n" .. ("Compiled %-25s -> %s\n"):format(path("two.ovk"), path("two.lua")))
  local lua = read("two.lua") or ""
  T.ok("the shebang comes first", lua:sub(1, 21) == "#!/usr/bin/env orvek\n", lua)
  T.ok("chunk 1 starts with its header", lua:find("\n%-%- File " .. path("two.ovk"):gsub("%p", "%%%0")
    .. " chunk #1\n") == 21, lua)
  T.ok("chunk 2 follows after an empty line", lua:find("\n\n%-%- File [^\n]* chunk #2\n") ~= nil, lua)
  T.eq("only the source and its .lua remain", listing(), "two.lua two.ovk")
  local again, again_status = run("--no-core", path("two.lua"))
  T.eq("the compiled file runs", {again, again_status}, {"one\ntwo\n", 0})
end

do
  write("bad.ovk", program .. "\n" .. string.rep("~", 80) .. "\n\nlua> \"error('late failure')\"\n")
  write("bad.lua", "-- the old compiled file\n")
  local _, status = run("--no-core", "-c", path("bad.ovk"))
  T.eq("a failing compile exits with 1", status, 1)
  T.eq("the old .lua is kept", read("bad.lua"), "-- the old compiled file\n")
  T.ok("no temporary file is left", not listing():find("tmp", 1, true), listing())
end

do
  -- The temporary output goes to a name no file has: a file of the user's that
  -- happens to be called like one is neither emptied nor removed.
  write("kept.ovk", program)
  write("kept.lua.tmp", "a file of the user's\n")
  local _, status = run("--no-core", "-c", path("kept.ovk"))
  T.eq("a file named like the temporary is left alone", {status, read("kept.lua.tmp")},
    {0, "a file of the user's\n"})
end

do
  write("plain", program)
  local out, status = run("--no-core", "-c", path("plain"))
  T.eq("a name without .ovk compiles to name.lua", {status, read("plain")}, {0, program})
  T.ok("whose text is the compiled Lua", (read("plain.lua") or ""):find("print('two')", 1, true) ~= nil)
  T.ok("and the summary names it", out:find("-> " .. path("plain.lua"), 1, true) ~= nil, out)
end

do
  local out, status = run("--no-core", "-c", "-e", "lua> \"print('e')\"")
  T.eq("an -e program compiles to standard output", status, 0)
  T.ok("its Lua is printed", out:find("-- File <anonymous file #0> chunk #1\n", 1, true) ~= nil, out)
end

do
  local _, status = run("--no-core", "-c", path("missing.ovk"))
  T.eq("a missing file fails", status, 1)
  write("code.lua", "print(1)\n")
  _, status = run("--no-core", "-c", path("code.lua"))
  T.eq("a .lua file is refused", {status, read("code.lua")}, {1, "print(1)\n"})
end

do
  -- A folder where the .lua would go: the message names that folder, not the
  -- temporary the output was written to first.
  write("boxed.ovk", program)
  assert(os.execute("mkdir " .. child_process.quote(path("boxed.lua"))))
  local status, _, err = child_process.run({child_process.orvek, "--no-core", "-c", path("boxed.ovk")})
  T.eq("a folder in the way fails", status, 1)
  T.ok("and is named", err:find("Could not write the compiled file: " .. path("boxed.lua") .. ": ", 1, true) ~= nil,
    err)
  T.ok("no temporary file is left beside it", not listing():find("boxed.lua.", 1, true), listing())
  os.remove(path("boxed.lua"))
end

child_process.remove_dir(dir)
T.done()
