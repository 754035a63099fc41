-- Minimal stand-ins for the text methods and code buffers, installed by
-- compiler_support only while the real modules are not in the build yet. They
-- cover just what the compiler and its tests call.

local S = {}

function S.text()
  local Text = {}
  function Text.as_lua(s)
    s = s:gsub("\\", "\\\\"):gsub("\n", "\\n"):gsub('"', '\\"')
    s = s:gsub("[^ \33-\126]", function(c) return ("\\%03d"):format(c:byte()) end)
    return '"' .. s .. '"'
  end
  local keywords = {}
  for w in ([[and break do else elseif end false for function goto if in local nil not
      or repeat return then true until while]]):gmatch("%S+") do keywords[w] = true end
  function Text.is_lua_id(s)
    if not s:match("^[_a-zA-Z][_a-zA-Z0-9]*$") then return nil end
    return not keywords[s]
  end
  function Text.as_lua_id(s)
    s = s:gsub("x(%x%x)", function(h)
      if h:match("^[0-9A-F][0-9A-F]$") then return "x78" .. h end
    end)
    s = s:gsub("[^a-zA-Z0-9]", function(c)
      if c == " " then return "_" end
      return ("x%02X"):format(c:byte())
    end)
    local rest = s:match("^_*(.*)$")
    if not Text.is_lua_id(rest) then s = "_" .. s end
    return s
  end
  for k, v in pairs(string) do if Text[k] == nil then Text[k] = v end end
  debug.setmetatable("", {__index = Text, __type = "Text"})
  return Text
end

function S.code_obj()
  local Source = {}
  Source.__index = Source
  setmetatable(Source, {__call = function(_, f, a, b)
    return setmetatable({filename = f, start = a, stop = b}, Source)
  end})
  function Source:from_string(s) -- luacheck: ignore 212
    local f, a, b = s:match("^@(.-)%[(%d+):(%d+)%]$")
    if f then return Source(f, tonumber(a), tonumber(b)) end
    f, a = s:match("^@(.-)%[(%d+)%]$")
    if f then return Source(f, tonumber(a)) end
    return Source(s, 1)
  end
  function Source:is_instance(x) return type(x) == "table" and getmetatable(x) == Source end -- luacheck: ignore 212
  Source.__tostring = function(s)
    return "@" .. s.filename .. "[" .. s.start .. (s.stop and (":" .. s.stop) or "") .. "]"
  end
  Source.__eq = function(a, b)
    return a.filename == b.filename and a.start == b.start and a.stop == b.stop
  end
  function Source:as_lua() return "Source(" .. self.filename:as_lua() .. ", " .. self.start .. ")" end

  local LuaCode = {}
  LuaCode.__index = LuaCode
  local function new(...)
    local c = setmetatable({bits = {}, free_vars = {}}, LuaCode)
    c:add(...)
    return c
  end
  setmetatable(LuaCode, {__call = function(_, ...) return new(...) end})
  function LuaCode:from(source, ...) -- luacheck: ignore 212
    local c = new(...)
    if type(source) == "string" then source = Source:from_string(source) end
    c.source = source
    return c
  end
  function LuaCode:is_instance(x) return type(x) == "table" and getmetatable(x) == LuaCode end -- luacheck: ignore 212
  function LuaCode:add(...)
    for i = 1, select("#", ...) do
      local b = select(i, ...)
      assert(b, "code bit is nil")
      if b ~= "" then self.bits[#self.bits + 1] = b end
    end
  end
  function LuaCode:text()
    local out, indent = {}, 0
    for _, b in ipairs(self.bits) do
      if type(b) == "string" then
        out[#out + 1] = b
        local after = b:match("\n([^\n]*)$")
        if after then indent = #after:match("^ *") end
      else
        out[#out + 1] = (b:text():gsub("\n", "\n" .. (" "):rep(indent)))
      end
    end
    return table.concat(out)
  end
  LuaCode.__tostring = LuaCode.text
  LuaCode.__len = function(c) return #c:text() end
  function LuaCode:trailing_line_len()
    local t = self:text()
    return #(t:match("[^\n]*$"))
  end
  function LuaCode:is_multiline() return self:text():find("\n") ~= nil end
  function LuaCode:last(n) return self:text():sub(-n) end
  function LuaCode:first(n) return self:text():sub(1, n) end
  function LuaCode:concat_add(values, joiner)
    for i, v in ipairs(values) do
      if i > 1 then self:add(joiner) end
      self:add(v)
    end
  end
  function LuaCode:parenthesize() table.insert(self.bits, 1, "("); self:add(")") end
  function LuaCode:add_free_vars(names)
    for _, n in ipairs(names) do self.free_vars[#self.free_vars + 1] = n end
  end
  function LuaCode:get_free_vars()
    local out, seen = {}, {}
    local function walk(c)
      for _, n in ipairs(c.free_vars) do
        if not seen[n] then seen[n] = true; out[#out + 1] = n end
      end
      for _, b in ipairs(c.bits) do if type(b) == "table" then walk(b) end end
    end
    walk(self)
    return out
  end
  function LuaCode:declare_locals(names)
    names = names or self:get_free_vars()
    if #names > 0 then
      local function strip(c)
        c.free_vars = {}
        for _, b in ipairs(c.bits) do if type(b) == "table" then strip(b) end end
      end
      strip(self)
      table.insert(self.bits, 1, "local " .. table.concat(names, ", ") .. ";\n")
    end
    return names
  end
  return {Source = Source, LuaCode = LuaCode, Code = LuaCode, OrvekCode = LuaCode}
end

return S
