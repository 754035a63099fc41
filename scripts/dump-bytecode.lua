-- Build step: compiles a Lua module to LuaJIT bytecode under its module name as chunk
-- name, keeping debug information so tracebacks still show module lines.
-- Usage: luajit dump-bytecode.lua MODULE_NAME SOURCE.lua OUTPUT
local name, source, output = ...
local file = assert(io.open(source, "rb"))
local text = file:read("*a")
file:close()
local chunk, message = loadstring(text, name)
if not chunk then
  io.stderr:write(message, "\n")
  os.exit(1)
end
local out = assert(io.open(output, "wb"))
out:write(string.dump(chunk))
out:close()
