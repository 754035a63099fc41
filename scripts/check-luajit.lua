-- Run by the build inside the embedded VM: proves LuaJIT was built with the Lua 5.2
-- compatibility option, without which dictionary and code-buffer lengths are wrong.
local ok = #setmetatable({}, {__len = function() return 42 end}) == 42
  and rawlen ~= nil and table.pack ~= nil and table.unpack ~= nil
if not ok then
  error("LuaJIT was built without -DLUAJIT_ENABLE_LUA52COMPAT: `#` ignores __len or " ..
        "rawlen/table.pack are missing. Remove build/luajit and rebuild.", 0)
end
