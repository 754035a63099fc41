-- Text values: the Text method table, the string metatable that makes every string an
-- object of the language, and the reversible mapping between action names and Lua
-- identifiers used throughout generated code.
local List = require("containers").List

local type, tostring, tonumber, select, error = type, tostring, tonumber, select, error
local setmetatable = setmetatable
local sub, find, match, gsub, gmatch = string.sub, string.find, string.match, string.gsub, string.gmatch
local byte, char, format, rep = string.byte, string.char, string.format, string.rep
local concat = table.concat

local Text = {}

-- true reads "yes", false "no", anything else its tostring.
local function as_text(v)
  if v == true then return "yes" end
  if v == false then return "no" end
  return tostring(v)
end

-- Interpolated texts call Text with their pieces, often inside loops. Up to eight
-- pieces are joined by one concatenation, with no table and no loop, so the JIT
-- compiles the call into the caller's trace (a loop here would end that trace).
setmetatable(Text, {
  __call = function(_, ...)
    local n = select("#", ...)
    if n <= 4 then
      if n == 2 then
        local a, b = ...
        return as_text(a) .. as_text(b)
      elseif n == 3 then
        local a, b, c = ...
        return as_text(a) .. as_text(b) .. as_text(c)
      elseif n == 4 then
        local a, b, c, d = ...
        return as_text(a) .. as_text(b) .. as_text(c) .. as_text(d)
      elseif n == 1 then
        return as_text((...))
      end
      return ""
    elseif n <= 8 then
      local a, b, c, d, e, f, g, h = ...
      if n == 5 then
        return as_text(a) .. as_text(b) .. as_text(c) .. as_text(d) .. as_text(e)
      elseif n == 6 then
        return as_text(a) .. as_text(b) .. as_text(c) .. as_text(d) .. as_text(e) .. as_text(f)
      elseif n == 7 then
        return as_text(a) .. as_text(b) .. as_text(c) .. as_text(d) .. as_text(e) .. as_text(f)
          .. as_text(g)
      end
      return as_text(a) .. as_text(b) .. as_text(c) .. as_text(d) .. as_text(e) .. as_text(f)
        .. as_text(g) .. as_text(h)
    end
    local parts = {...}
    for i = 1, n do parts[i] = as_text(parts[i]) end
    return concat(parts, "", 1, n)
  end,
})

-- The text methods and the string metatable are made by a function run once, not at the
-- module's top level: a closure made there reaches the module's locals through that
-- function's upvalues, instead of the VM searching every open upvalue of this long
-- module for each local it captures.
local function define_methods()

---------------------------------------------------------------------------------------
-- Shape and case
---------------------------------------------------------------------------------------

Text.uppercase = string.upper
Text.lowercase = string.lower
Text.reversed = string.reverse

function Text.capitalized(s)
  return (gsub(s, "%l", string.upper, 1))
end

function Text.indented(s, indent)
  indent = indent or "    "
  return indent .. (gsub(s, "\n", "\n" .. gsub(indent, "%%", "%%%%")))
end

-- Wraps the line s[p..e] into out. Works on positions, so a long line is not copied
-- again at every break; the search for a space looks only inside the window.
local function wrap_line(s, p, e, maxlen, margin, out, n)
  while e - p + 1 > maxlen do
    local last = p + maxlen - 1 -- end of the window
    local from = maxlen - margin
    if from < 1 then from = 1 end
    local space = find(sub(s, p + from - 1, last), " ", 1, true)
    local brk = space and p + from - 2 + space or last
    if brk < p then brk = p end -- a window narrower than one byte still moves on
    n = n + 1
    out[n] = sub(s, p, brk)
    p = brk + 1
  end
  n = n + 1
  out[n] = sub(s, p, e)
  return n
end

function Text.wrapped_to(s, maxlen, margin)
  maxlen = maxlen or 80
  margin = margin or 8
  local out, n = {}, 0
  local p = 1
  while true do
    local nl = find(s, "\n", p, true)
    if not nl then
      n = wrap_line(s, p, #s, maxlen, margin, out, n)
      break
    end
    n = wrap_line(s, p, nl - 1, maxlen, margin, out, n)
    p = nl + 1
  end
  return concat(out, "\n", 1, n)
end

-- The VM's rep takes the count as a 32-bit integer, so a count of 2^31 or more wraps
-- round and quietly gives "" (or a short text); such a text could never be made.
local MAX_REPEAT = 2 ^ 31
Text.x2A_1 = function(s, n)
  if type(n) == "number" and n >= MAX_REPEAT and s ~= "" then
    error("The text would be too long: " .. tostring(n) .. " repetitions of "
      .. #s .. " bytes", 2)
  end
  return rep(s, n)
end
-- A method call drops trailing argument numbers from its stub, so ($t, * 3) asks
-- for the method "*"; it is the same repetition.
Text.x2A = Text.x2A_1

function Text.with_1_x2Dx3E(s, pattern, replacement, max)
  return (gsub(s, pattern, replacement, max))
end

-- The values come one by one, ("%s: %d", formatted with $k $v). Written as one list,
-- (… formatted with [$k, $v]), the list's items are the values when there is one for
-- each of the format's places (so ("Hi %s", formatted with [$name]) shows the name,
-- not the list), and otherwise whenever the format cannot take the list itself as
-- its one value.
local getmetatable, unpack, pcall = getmetatable, table.unpack or unpack, pcall
local list_mt = getmetatable(List({}))
local function places_in(s)
  local _, n = gsub((gsub(s, "%%%%", "")), "%%", "")
  return n
end
function Text.formatted_with(s, ...)
  if select("#", ...) == 1 and getmetatable((...)) == list_mt then
    local values = ...
    if #values > 0 and #values == places_in(s) then
      return format(s, unpack(values, 1, #values))
    end
    local ok, result = pcall(format, s, ...)
    if ok then return result end
    return format(s, unpack(values, 1, #values))
  end
  return format(s, ...)
end

function Text.as_a_number(s, base)
  if base == nil then return tonumber(s) end
  return tonumber(s, base)
end

function Text.as_a_base_1_number(s, base) return tonumber(s, base) end

local function decimal_escape(c) return format("\\%03d", byte(c)) end

function Text.as_lua(s)
  -- Most texts need no escape at all: one search instead of four substitutions.
  if not find(s, '[^]-~ !#-[]') then return '"' .. s .. '"' end
  s = gsub(s, "\\", "\\\\")
  s = gsub(s, "\n", "\\n")
  s = gsub(s, '"', '\\"')
  s = gsub(s, "[^ !-~]", decimal_escape)
  return '"' .. s .. '"'
end
Text.as_orvek = Text.as_lua

---------------------------------------------------------------------------------------
-- Bytes and slices
---------------------------------------------------------------------------------------

Text.byte = byte

-- Loops rather than byte(s, 1, -1): a long text would overflow the result stack.
local function byte_list(s)
  local t = {}
  for i = 1, #s do t[i] = byte(s, i) end
  return List(t)
end

function Text.bytes(s) return byte_list(s) end

-- The VM's string functions take positions as 32-bit integers: a larger one (say
-- math.huge for "to the end") wraps round to a negative position and counts from the
-- end instead. No text is that long, so such positions are brought to the largest
-- one first, which means the same.
local MAX_POSITION = 2 ^ 31 - 1
local function position(i)
  if type(i) == "number" then
    if i > MAX_POSITION then return MAX_POSITION end
    if i < -MAX_POSITION then return -MAX_POSITION end
  end
  return i
end

function Text.bytes_1_to(s, start, stop)
  start = position(start)
  return byte_list(sub(s, start, position(stop) or start))
end

function Text.character(s, i) return sub(s, i, i) end

local function from_1_to(s, start, stop) return sub(s, position(start), position(stop) or -1) end
Text.from_1_to = from_1_to
Text.from = from_1_to

---------------------------------------------------------------------------------------
-- Search and matching
---------------------------------------------------------------------------------------

function Text.starts_with(s, prefix)
  return sub(s, 1, #prefix) == prefix
end

function Text.ends_with(s, suffix)
  local n = #suffix
  if n == 0 then return true end
  return #s >= n and sub(s, -n) == suffix
end

local function position_of(s, pattern, init, plain)
  return (find(s, pattern, position(init), plain))
end
Text.position_of = position_of
Text.position_of_1_after = position_of

function Text.matches(s, pattern)
  return find(s, pattern) ~= nil
end

function Text.matching(s, pattern)
  return (match(s, pattern))
end

function Text.matching_groups(s, pattern)
  return List({match(s, pattern)})
end

local function collect_match(result, n, first, ...)
  if first == nil then return nil end
  n = n + 1
  if select("#", ...) == 0 then
    result[n] = first
  else
    result[n] = List({first, ...})
  end
  return n
end

function Text.all_matches_of(s, pattern)
  local result, n = {}, 0
  local iter = gmatch(s, pattern)
  while n do
    n = collect_match(result, n, iter())
  end
  return List(result)
end

---------------------------------------------------------------------------------------
-- Lines and pieces
---------------------------------------------------------------------------------------

-- One step of piece iteration from position p: the piece's stop and where the next
-- step starts, or nil for both when this is the last piece. The separator is a Lua
-- pattern, one byte long or not: "." takes every byte, and "(" alone fails as a
-- malformed pattern, as the VM's find has it.
local function piece_step(s, sep, p, len)
  local ms, me
  -- the VM's find clamps a start beyond the end instead of failing
  if p <= len + 1 then ms, me = find(s, sep, p) end
  if not ms then return nil end
  if me < ms then return ms - 1, ms + 1 end
  return ms - 1, me + 1
end

function Text.isplit(s, sep)
  sep = sep or "%s+"
  local p, i, finished = 1, 0, false
  local len = #s
  return function()
    if finished then return nil end
    i = i + 1
    local start = p
    local stop, next_p = piece_step(s, sep, p, len)
    if stop then
      p = next_p
      return i, sub(s, start, stop), start, stop
    end
    finished = true
    return i, sub(s, start), start, len
  end
end

-- split, lines and line walk the pieces with a plain loop: no iterator closure.
function Text.split(s, sep)
  sep = sep or "%s+"
  local result, n, p, len = {}, 0, 1, #s
  while true do
    local stop, next_p = piece_step(s, sep, p, len)
    n = n + 1
    if not stop then
      result[n] = sub(s, p)
      return List(result)
    end
    result[n] = sub(s, p, stop)
    p = next_p
  end
end

function Text.lines(s) return Text.split(s, "\n") end

function Text.line(s, n)
  local i, p, len = 0, 1, #s
  while true do
    local stop, next_p = piece_step(s, "\n", p, len)
    i = i + 1
    if i == n then return sub(s, p, stop or len) end
    if not stop then return end
    p = next_p
  end
end

-- The line holding byte `pos`: its text, number and start. A newline belongs to the
-- line it ends; positions below 1 belong to line 1.
local function locate(s, pos)
  local start, number = 1, 1
  while true do
    local nl = find(s, "\n", start, true)
    local stop = nl and nl - 1 or #s
    if stop + 1 >= pos then return sub(s, start, stop), number, start end
    if not nl then return nil end
    start = nl + 1
    number = number + 1
  end
end

local INVALID_POSITION = "Invalid string position"

function Text.line_info_at(s, pos)
  if type(pos) ~= "number" then error(INVALID_POSITION, 2) end
  local line, number, start = locate(s, pos)
  if not line then return end
  return line, number, pos - start + 1
end

function Text.line_at(s, pos)
  if type(pos) ~= "number" then error(INVALID_POSITION, 2) end
  local line = locate(s, pos)
  -- beyond the end there is no line: nothing, as line_info_at gives
  if line == nil then return end
  return line
end

function Text.line_number_at(s, pos)
  if type(pos) ~= "number" then error(INVALID_POSITION, 2) end
  local line, number, start = locate(s, pos)
  if not line then return end
  return number, pos - start + 1
end

function Text.line_position_at(s, pos)
  if type(pos) ~= "number" then error(INVALID_POSITION, 2) end
  local line, _, start = locate(s, pos)
  if not line then return end
  return pos - start + 1
end

---------------------------------------------------------------------------------------
-- Lua identifiers
---------------------------------------------------------------------------------------

local KEYWORDS = {}
for _, w in ipairs({"and", "break", "do", "else", "elseif", "end", "false", "for",
  "function", "goto", "if", "in", "local", "nil", "not", "or", "repeat", "return", "then",
  "true", "until", "while"}) do
  KEYWORDS[w] = true
end

-- true for an identifier, false for a keyword, nil for anything else
local function is_lua_id(s)
  if not find(s, "^[_a-zA-Z][_a-zA-Z0-9]*$") then return nil end
  return not KEYWORDS[s]
end
Text.is_lua_id = is_lua_id
Text.is_a_lua_id = is_lua_id
Text.is_a_lua_identifier = is_lua_id

local function escape_byte(c)
  if c == " " then return "_" end
  return format("x%02X", byte(c))
end

-- Compiling asks for the same names again and again; the mapping is pure, so the
-- answers are kept (the memory is dropped and refilled past a few thousand names).
local lua_ids, lua_id_count = {}, 0

local function as_lua_id(s)
  local id = lua_ids[s]
  if id then return id end
  id = gsub(s, "x([0-9A-F][0-9A-F])", "x78%1")
  id = gsub(id, "[^a-zA-Z0-9]", escape_byte)
  if not is_lua_id(match(id, "^_*(.*)$")) then id = "_" .. id end
  if type(s) == "string" then
    if lua_id_count >= 4096 then lua_ids, lua_id_count = {}, 0 end
    lua_ids[s] = id
    lua_id_count = lua_id_count + 1
  end
  return id
end
Text.as_lua_id = as_lua_id
Text.as_a_lua_id = as_lua_id
Text.as_a_lua_identifier = as_lua_id

local function unescape_byte(hex) return char(tonumber(hex, 16)) end

function Text.from_lua_id(s)
  if not is_lua_id(match(s, "^_*(.*)$")) then s = sub(s, 2) end
  s = gsub(s, "_", " ")
  return (gsub(s, "x([0-9A-F][0-9A-F])", unescape_byte))
end

---------------------------------------------------------------------------------------
-- The string library, under its own names where Text has no entry yet
---------------------------------------------------------------------------------------

for name, fn in pairs(string) do
  if Text[name] == nil then Text[name] = fn end
end

---------------------------------------------------------------------------------------
-- The string metatable
---------------------------------------------------------------------------------------

local function text_index(s, k)
  local v = Text[k]
  if v then return v end
  if type(k) == "number" then return sub(s, k, k) end
  return nil
end

-- Texts and numbers concatenate directly: ".." formats numbers as tostring does.
local function text_add(a, b)
  local ta, tb = type(a), type(b)
  if ta ~= "string" and ta ~= "number" then a = as_text(a) end
  if tb ~= "string" and tb ~= "number" then b = as_text(b) end
  return a .. b
end

debug.setmetatable("", {__type = "Text", __index = text_index, __add = text_add})

end
define_methods()

return Text
