-- Shared helpers for the formatter tests: tree builders and, until the code
-- buffer and syntax tree modules are available, minimal stand-ins for them.

local function try_require(name)
  local ok, mod = pcall(require, name)
  if ok then return mod end
  return nil
end

if not try_require("code_obj") then
  -- Stand-in: just enough of the code buffers for the formatter.
  local function class(name)
    local c = {__name = name}
    c.__index = c
    c.__tostring = function(self) return self:text() end
    c.__len = function(self) return #self:text() end
    setmetatable(c, {__call = function(cls, ...)
      local o = setmetatable({bits = {}}, cls)
      o:add(...)
      return o
    end})
    function c.from(cls, source, ...)
      local o = cls(...)
      o.source = source
      return o
    end
    function c:add(...)
      for i = 1, select("#", ...) do
        local b = select(i, ...)
        assert(b, "code bit is nil")
        if b ~= "" then self.bits[#self.bits + 1] = b end
      end
    end
    function c:prepend(...)
      local n = select("#", ...)
      for i = n, 1, -1 do table.insert(self.bits, 1, (select(i, ...))) end
    end
    function c:parenthesize() self:prepend("("); self:add(")") end
    function c:text()
      local out, indent = {}, 0
      for _, b in ipairs(self.bits) do
        if type(b) == "string" then
          out[#out + 1] = b
          if b:find("\n") then indent = #b:match("[^\n]*$"):match("^ *") end
        else
          out[#out + 1] = (b:text():gsub("\n", "\n" .. (" "):rep(indent)))
        end
      end
      return table.concat(out)
    end
    function c:trailing_line_len() return #self:text():match("[^\n]*$") end
    function c:is_multiline() return self:text():find("\n") ~= nil end
    function c:first(n) return self:text():sub(1, n) end
    function c:last(n) return self:text():sub(-n) end
    return c
  end
  package.preload.code_obj = function()
    local Code = class("Code")
    local Source = {}
    Source.__index = Source
    Source.__tostring = function(s) return "@" .. s.filename .. "[" .. s.start .. "]" end
    setmetatable(Source, {__call = function(_, f, a, b)
      return setmetatable({filename = f, start = a, stop = b}, Source)
    end})
    function Source.from_string(_, text)
      local f, a, b = text:match("^@(.-)%[(%d+):(%d+)%]$")
      if f then return Source(f, tonumber(a), tonumber(b)) end
      return Source(text, 1)
    end
    return {Code = Code, OrvekCode = class("OrvekCode"), LuaCode = class("LuaCode"), Source = Source}
  end
end

if not try_require("syntax_tree") then
  package.loaded.syntax_tree = nil
  local base = {}
  base.__index = base
  local ST = {__base = base, source_code_for_tree = setmetatable({}, {__mode = "k"})}
  local function is_node(x) return type(x) == "table" and getmetatable(x) == base end
  setmetatable(ST, {__call = function(_, t, ...)
    setmetatable(t, base)
    for i = 1, select("#", ...) do t[i] = (select(i, ...)) end
    return t
  end})
  function ST:is_instance(x) return is_node(x) end -- luacheck: ignore 212
  function base.__eq(a, b)
    if a.type ~= b.type or #a ~= #b then return false end
    for i = 1, #a do if a[i] ~= b[i] then return false end end
    return true
  end
  function base:with(fn)
    local r = fn(self)
    if r ~= nil then return r end
    for _, v in pairs(self) do if is_node(v) then v:with(fn) end end
    return self
  end
  function base:get_source_file() return ST.source_code_for_tree[self] end
  function base:__tostring()
    local parts = {}
    for i = 1, #self do
      parts[i] = type(self[i]) == "string" and string.format("%q", self[i]) or tostring(self[i])
    end
    return self.type .. "{" .. table.concat(parts, ", ") .. "}"
  end
  package.preload.syntax_tree = function() return ST end
end

if not try_require("pretty_errors") then
  package.loaded.pretty_errors = nil
  package.preload.pretty_errors = function()
    return function(r)
      return r.title .. " at " .. r.filename .. ":" .. r.start .. "\n" .. r.error
        .. (r.hint and ("\nSuggestion: " .. r.hint) or "")
    end
  end
end

local SyntaxTree = require "syntax_tree"

-- Tree builders: N.Action("foo", N.Var("x")) and so on.
local N = {}
for _, ty in ipairs{"FileChunks", "Block", "Action", "MethodCall", "EscapedOrvek", "Text",
  "List", "Dict", "DictEntry", "Index", "IndexChain", "Number", "Var", "Comment", "Error"} do
  N[ty] = function(...)
    return SyntaxTree({type = ty, source = "@test[1:2]"}, ...)
  end
end
-- A Number with its hex flag set.
function N.Hex(v)
  local t = N.Number(v)
  t.hex = true
  return t
end
-- Identifier key, as the parser builds it.
function N.Key(name) return N.Index(N.Text(name)) end

return {N = N, SyntaxTree = SyntaxTree}
