-- Source spans and code buffers: Source, and the Code / LuaCode / OrvekCode buffers in
-- which generated Lua and laid-out source text are assembled from strings and nested
-- buffers, indented and measured lazily.
local Text = require "text"
local List = require("containers").List

local type, tostring, tonumber, select, error, assert = type, tostring, tonumber, select, error, assert
local setmetatable, getmetatable, rawget, rawset = setmetatable, getmetatable, rawget, rawset
local sub, find, match, rep, format = string.sub, string.find, string.match,
  string.rep, string.format
local byte = string.byte
local concat = table.concat
local has_new_table, new_table = pcall(require, "table.new")
if not has_new_table then new_table = function() return {} end end
local text_as_lua = Text.as_lua

-- Position of the last "\n" in s at or after `from`, or nil. Texts mostly end with
-- or near a newline, so their last bytes are looked at first: a whole library file
-- holds a thousand lines.
local function last_newline(s, from)
  from = from or 1
  local tail = #s - 256
  if tail < from then tail = from end
  for i = #s, tail, -1 do
    if byte(s, i) == 10 then return i end
  end
  local last, p = nil, find(s, "\n", from, true)
  while p and p < tail do
    last = p
    p = find(s, "\n", p + 1, true)
  end
  return last
end

local function count_newlines(s)
  local n, p = 0, find(s, "\n", 1, true)
  while p do
    n = n + 1
    p = find(s, "\n", p + 1, true)
  end
  return n
end

-- The indentation that follows a string bit holding a newline at `nl`: the spaces at
-- the start of the part after its last newline.
local function indentation_after(s, nl)
  local i = last_newline(s, nl) + 1
  local j = i
  while byte(s, j) == 32 do j = j + 1 end
  return j - i
end

-- k spaces, made once per width
local SPACES = setmetatable({}, {__index = function(t, k)
  local v = rep(" ", k)
  t[k] = v
  return v
end})

-- Appends s to out (holding n pieces) with `pad` after each of its newlines, the
-- first of which is at `nl`; gives the new count. Plain searches and substrings,
-- which the JIT compiles, where a substitution would leave the trace.
local function add_indented(out, n, s, nl, pad)
  local pos = 1
  repeat
    n = n + 1
    out[n] = sub(s, pos, nl)
    n = n + 1
    out[n] = pad
    pos = nl + 1
    nl = find(s, "\n", pos, true)
  until nl == nil
  if pos <= #s then
    n = n + 1
    out[n] = sub(s, pos)
  end
  return n
end

---------------------------------------------------------------------------------------
-- Source
---------------------------------------------------------------------------------------

-- A source keeps its three fields in the array part of its table, which holds
-- them inline: a program has one source for every node of its tree and most of its
-- code buffers, and named fields would take twice the room. They read and write
-- by their names as ever.
local Source = {}
local SOURCE_FIELD = {filename = 1, start = 2, stop = 3}

Source.__index = function(s, key)
  local slot = SOURCE_FIELD[key]
  if slot ~= nil then return rawget(s, slot) end
  return Source[key]
end

Source.__newindex = function(s, key, value)
  rawset(s, SOURCE_FIELD[key] or key, value)
end

local function new_source(filename, start, stop)
  return setmetatable({filename, start, stop}, Source)
end
setmetatable(Source, {__call = function(_, filename, start, stop)
  return new_source(filename, start, stop)
end})

function Source.from_string(_, text)
  if text == nil and type(_) == "string" then text = _ end -- tolerate Source.from_string(t)
  local name, start, stop = match(text, "^@(.-)%[(%d+):(%d+)%]$")
  if name then return new_source(name, tonumber(start), tonumber(stop)) end
  name, start = match(text, "^@(.-)%[(%d+)%]$")
  if name then return new_source(name, tonumber(start)) end
  return new_source(text, 1)
end

function Source.is_instance(_, x)
  return type(x) == "table" and getmetatable(x) == Source
end

local function position_text(n)
  if type(n) == "number" and n == n and n % 1 == 0 and n > -2^53 and n < 2^53 then
    return format("%d", n)
  end
  return tostring(n)
end

function Source.__tostring(s)
  if s.stop ~= nil then
    return "@" .. tostring(s.filename) .. "[" .. position_text(s.start) .. ":"
      .. position_text(s.stop) .. "]"
  end
  return "@" .. tostring(s.filename) .. "[" .. position_text(s.start) .. "]"
end

function Source.as_lua(s)
  if s.stop ~= nil then
    return "Source(" .. text_as_lua(s.filename) .. ", " .. position_text(s.start) .. ", "
      .. position_text(s.stop) .. ")"
  end
  return "Source(" .. text_as_lua(s.filename) .. ", " .. position_text(s.start) .. ")"
end

function Source.__eq(a, b)
  return getmetatable(a) == Source and getmetatable(b) == Source
    and a.filename == b.filename and a.start == b.start and a.stop == b.stop
end

local function same_file(a, b)
  if type(a) ~= "table" or type(b) ~= "table" or a.filename ~= b.filename then
    error("Cannot compare sources from different files", 3)
  end
end

function Source.__lt(a, b)
  same_file(a, b)
  if a.start ~= b.start then return a.start < b.start end
  return (a.stop or a.start) < (b.stop or b.start)
end

function Source.__le(a, b)
  same_file(a, b)
  if a.start ~= b.start then return a.start <= b.start end
  return (a.stop or a.start) <= (b.stop or b.start)
end

function Source.__add(a, b)
  local source, n = a, b
  if getmetatable(a) ~= Source then source, n = b, a end
  if type(n) ~= "number" then error("Cannot add Source and " .. type(n), 2) end
  return new_source(source.filename, source.start + n, source.stop)
end

---------------------------------------------------------------------------------------
-- Code buffers
---------------------------------------------------------------------------------------

local Code, LuaCode, OrvekCode

-- The buffer classes are made by a function run once, not at the module's top level:
-- a closure made there reaches the module's locals through that function's upvalues,
-- instead of the VM searching every open upvalue of this long module for each local
-- it captures.
local function define_buffers()

-- Private per-buffer fields: _text (cached text), _trailing (cached last-line length),
-- _multiline (cached flag), _frozen (set once the buffer was placed into another one by
-- concat_add or prepend).

Code = {class_name = "Code"}
Code.__index = Code

local ListMT = getmetatable(List({}))

-- `level` names the caller to blame, counted from here.
local function check_bit(b, level)
  if not b then error("code bit is nil", level) end
  local kind = type(b)
  if kind == "string" then return end
  if kind == "table" then
    if getmetatable(b) == Source then error("code bit is a Source", level) end
    if rawget(b, "bits") ~= nil then return end
  end
  error("code bit is a " .. kind .. ", not a string or code", level)
end

-- The bits list of a new buffer: the pieces in one table, empty texts left out.
-- Every buffer is made here, so this is kept to one allocation for the list and
-- one for the buffer (whose two slots, bits and source, are made together). Up to
-- four pieces (nearly every buffer) are taken as locals and the list is made by a
-- constructor of its final size: no vararg walk, and no growing of the list.

-- Whether a piece goes into a bits list: a text that is not empty, or a buffer;
-- anything else (nil included) is an error blamed on the caller of Code.from.
local function keeps_bit(b)
  if type(b) ~= "string" then
    check_bit(b, 6)
    return true
  end
  return b ~= ""
end

-- Buffers of one and the same text (a name, a number) share one bits list, made
-- once and held as long as a buffer holds it; a buffer changing its bits first
-- takes a list of its own (own_bits). Such buffers are nearly half of all.
local lone_bits = setmetatable({}, {__mode = "v"})

local function lone_bits_of(s)
  local bits = lone_bits[s]
  if bits == nil then
    bits = setmetatable({s}, ListMT)
    lone_bits[s] = bits
  end
  return bits
end

-- The buffer's bits, made its own first when they are shared.
local function own_bits(self)
  local bits = self.bits
  local first = bits[1]
  if first ~= nil and bits[2] == nil and lone_bits[first] == bits then
    -- (with room for the pieces about to come)
    bits = setmetatable(new_table(4, 0), ListMT)
    bits[1] = first
    self.bits = bits
  end
  return bits
end

local function bits_of4(count, a, b, c, d)
  local n = 0
  if keeps_bit(a) then n = 1 end
  if count >= 2 and keeps_bit(b) then
    n = n + 1
    if n == 1 then a = b end
  end
  if count >= 3 and keeps_bit(c) then
    n = n + 1
    if n == 1 then a = c elseif n == 2 then b = c end
  end
  if count == 4 and keeps_bit(d) then
    n = n + 1
    if n == 1 then a = d elseif n == 2 then b = d elseif n == 3 then c = d end
  end
  local bits
  if n == 0 then bits = {}
  elseif n == 1 then
    if type(a) == "string" then return lone_bits_of(a) end
    bits = {a}
  elseif n == 2 then
    -- Two pieces are mostly a start that more pieces follow: room for four.
    bits = new_table(4, 0)
    bits[1], bits[2] = a, b
  elseif n == 3 then bits = {a, b, c}
  else bits = {a, b, c, d} end
  return setmetatable(bits, ListMT)
end

local function new_bits(...)
  local count = select("#", ...)
  -- A buffer begun empty is about to be filled: its list comes with room for eight
  -- pieces (half of them outgrow four), where growing it piece by piece would
  -- rebuild it at every power of two.
  if count == 0 then return setmetatable(new_table(8, 0), ListMT) end
  if count <= 4 then
    local bits = bits_of4(count, ...)
    return bits
  end
  local bits = setmetatable({}, ListMT)
  local n = 0
  local args = count > 8 and {...} or nil
  for i = 1, count do
    local b
    if args then b = args[i] else b = (select(i, ...)) end
    if type(b) ~= "string" then check_bit(b, 4) end
    if b ~= "" then
      n = n + 1
      rawset(bits, n, b)
    end
  end
  return bits
end

-- The buffer's two fields start as constants, which gives the table room for both
-- at once (a precompiled constructor keeps only the keys of constant values).
local function construct(cls, ...)
  local buf = {bits = false, source = false}
  buf.bits, buf.source = new_bits(...), nil
  return setmetatable(buf, cls)
end

local function make_class(name, parent)
  local cls = {class_name = name}
  cls.__index = cls
  if parent then
    cls.__tostring = parent.__tostring
    cls.__len = parent.__len
  end
  return setmetatable(cls, {__index = parent, __call = construct})
end
setmetatable(Code, {__call = construct})

-- Buffers made from the same text of a source share one Source: rules written in
-- the language name their location this way on every buffer they build.
local sources_by_text = setmetatable({}, {__mode = "v"})

function Code.from(cls, source, ...)
  if type(source) == "string" then
    local text = source
    source = sources_by_text[text]
    if source == nil then
      source = Source:from_string(text)
      sources_by_text[text] = source
    end
  end
  return setmetatable({bits = new_bits(...), source = source}, cls)
end

function Code.is_instance(cls, x)
  return type(x) == "table" and getmetatable(x) == cls
end

-- Invalidation. A multi-line flag that is true stays: bits are only ever added.
-- The private fields live on the buffer itself: rawget skips the class chain.
-- A field is cleared only when it is there: storing nil under a missing key would
-- still make room for it, and most buffers never get any of these.
local function dirty(self)
  if rawget(self, "_text") ~= nil then self._text = nil end
  if rawget(self, "_trailing") ~= nil then self._trailing = nil end
  if rawget(self, "_starts") ~= nil then self._starts = nil end
  if rawget(self, "_multiline") == false then self._multiline = nil end
  if rawget(self, "_frozen") then error(self, 0) end
end
Code.dirty = dirty

-- Appends one piece to bits holding n; gives the new count. A piece that is no
-- text or buffer is blamed on the caller of Code:add.
local function append(bits, n, b)
  if type(b) ~= "string" then check_bit(b, 4) end
  if b ~= "" then
    n = n + 1
    rawset(bits, n, b)
  end
  return n
end

-- Up to six pieces (nearly every call) are taken as locals: a walk over the
-- varargs by position keeps the JIT from compiling the call.
function Code:add(...)
  local bits = own_bits(self)
  local n = #bits
  local count = select("#", ...)
  if count == 0 then
    dirty(self)
    return
  elseif count <= 6 then
    local a, b, c, d, e, f = ...
    n = append(bits, n, a)
    if count >= 2 then
      n = append(bits, n, b)
      if count >= 3 then
        n = append(bits, n, c)
        if count >= 4 then
          n = append(bits, n, d)
          if count >= 5 then
            n = append(bits, n, e)
            if count == 6 then append(bits, n, f) end
          end
        end
      end
    end
  else
    local args = {...}
    for i = 1, count do n = append(bits, n, args[i]) end
  end
  dirty(self)
end

function Code:prepend(...)
  local count = select("#", ...)
  if count == 1 then
    -- one piece (as parenthesize and declare_locals give): no list of them
    local b = ...
    check_bit(b, 3)
    local bits = own_bits(self)
    for i = #bits, 1, -1 do rawset(bits, i + 1, bits[i]) end
    bits[1] = b
    if type(b) == "table" then b._frozen = true end
    dirty(self)
    return
  end
  local args = {...}
  for i = 1, count do check_bit(args[i], 3) end
  local bits = own_bits(self)
  local n = #bits
  for i = n, 1, -1 do rawset(bits, i + count, bits[i]) end
  for i = 1, count do
    local b = args[i]
    bits[i] = b
    if type(b) == "table" then b._frozen = true end
  end
  dirty(self)
end

function Code:parenthesize()
  self:prepend("(")
  self:add(")")
end

-- Appends values with joiner between them, switching to wrapping_joiner once the
-- running line length passes 80. Joiners are not counted in that length.
function Code:concat_add(values, joiner, wrapping_joiner)
  if wrapping_joiner == nil then wrapping_joiner = joiner end
  local bits = own_bits(self)
  local n = #bits
  local line_len = 0
  for i = 1, #values do
    local v = values[i]
    if i > 1 then
      local j = joiner
      if line_len > 80 then
        j = wrapping_joiner
        line_len = 0
      end
      if j ~= nil then n = n + 1; rawset(bits, n, j) end
    end
    n = n + 1
    rawset(bits, n, v)
    local t = v
    if type(v) == "table" then
      v._frozen = true
      t = v:text()
    end
    local nl = last_newline(t)
    if nl then line_len = #t - nl else line_len = line_len + #t end
  end
  dirty(self)
end
Code.add_1_joined_with = Code.concat_add

-- The text, built without recursion so that deep nesting cannot overflow the stack,
-- and in time linear in its length. A nested buffer's text gets the current
-- indentation after each of its newlines; nested buffers that already hold a cached
-- text contribute that text, the others are walked in place with the indentation of
-- all the buffers around them.
-- The frames of the walks below, kept between calls (every walk empties its own).
local walk_buf, walk_i, walk_level, walk_outer = {}, {}, {}, {}

-- The pieces of the text being built, kept between walks like the frames: a text
-- made of thousands of pieces would otherwise grow a new list every time. Every
-- walk clears the pieces it wrote, so no text is held past its walk.
local pieces = {}

local function joined_pieces(out, n)
  local text = concat(out, "", 1, n)
  for i = 1, n do out[i] = nil end
  return text
end

-- Appends the text t of a nested buffer that stands `indent` spaces deep.
local function add_nested(out, n, t, indent)
  local nl = indent > 0 and find(t, "\n", 1, true)
  if nl then return add_indented(out, n, t, nl, SPACES[indent]) end
  n = n + 1
  out[n] = t
  return n
end

local function build_text(root)
  -- A buffer of plain texts (most are) is their concatenation: the root's own
  -- texts get no indentation.
  local root_bits = root.bits
  local root_n = #root_bits
  local plain = true
  for i = 1, root_n do
    if type(root_bits[i]) ~= "string" then plain = false; break end
  end
  if plain then
    if root_n == 1 then return root_bits[1] end
    return concat(root_bits, "", 1, root_n)
  end
  local out, n = pieces, 0
  walk_buf[1], walk_i[1], walk_level[1], walk_outer[1] = root, 1, 0, 0
  local top = 1
  while top > 0 do
    local buf = walk_buf[top]
    local i, level, outer = walk_i[top], walk_level[top], walk_outer[top]
    local bits = buf.bits
    local nbits = #bits
    local descended = false
    while i <= nbits do
      local b = bits[i]
      i = i + 1
      if type(b) == "string" then
        local nl = find(b, "\n", 1, true)
        if nl then
          if outer > 0 then
            n = add_indented(out, n, b, nl, SPACES[outer])
          else
            n = n + 1
            out[n] = b
          end
          level = indentation_after(b, nl)
        else
          n = n + 1
          out[n] = b
        end
      else
        local indent = outer + level
        local t = rawget(b, "_text")
        if t then
          n = add_nested(out, n, t, indent)
        else
          walk_i[top], walk_level[top] = i, level
          top = top + 1
          walk_buf[top], walk_i[top], walk_level[top], walk_outer[top] = b, 1, 0, indent
          descended = true
          break
        end
      end
    end
    if not descended then
      walk_buf[top] = nil
      top = top - 1
    end
  end
  return joined_pieces(out, n)
end

-- The start of `src` when it is a place in the file `filename`, else nil.
local function start_in(src, filename)
  if type(src) ~= "table" then return nil end
  local file, start
  if getmetatable(src) == Source then
    file, start = rawget(src, 1), rawget(src, 2)
  else
    file, start = src.filename, src.start
  end
  if file == filename and start then return start end
  return nil
end

-- One walk over every buffer, nested ones with a cached text too, that builds the
-- text as build_text does (when `with_text`) and notes for each line of it the
-- source start, in `filename`, of the buffer entered last before the line ends:
-- what a line map of the generated code is made from. Gives the text, the starts
-- by line (nil before any buffer had one) and the number of lines. With
-- `with_lists` it also gives, last, the free-variable lists of the nested buffers
-- that have names (and the lists a sealed one holds) in the order it enters them,
-- or nil when there are none.
local function walk_lines(root, filename, with_text, with_lists)
  local out, n = with_text and pieces or nil, 0
  local lists, listed = nil, 0
  local starts, g = {}, 1
  local pending = start_in(rawget(root, "source"), filename)
  walk_buf[1], walk_i[1], walk_level[1], walk_outer[1] = root, 1, 0, 0
  local top = 1
  while top > 0 do
    local buf = walk_buf[top]
    local i, level, outer = walk_i[top], walk_level[top], walk_outer[top]
    local bits = buf.bits
    local nbits = #bits
    local descended = false
    while i <= nbits do
      local b = bits[i]
      i = i + 1
      if type(b) == "string" then
        local nl = find(b, "\n", 1, true)
        if nl then
          local p = nl
          repeat
            starts[g] = pending
            g = g + 1
            p = find(b, "\n", p + 1, true)
          until p == nil
          if with_text then
            if outer > 0 then
              n = add_indented(out, n, b, nl, SPACES[outer])
            else
              n = n + 1
              out[n] = b
            end
          end
          level = indentation_after(b, nl)
        elseif with_text then
          n = n + 1
          out[n] = b
        end
      else
        -- (a Source, as nearly every place is, is read here; anything else by start_in)
        local src = rawget(b, "source")
        if src ~= nil then
          if getmetatable(src) == Source then
            if rawget(src, 1) == filename then
              local start = rawget(src, 2)
              if start then pending = start end
            end
          else
            local start = start_in(src, filename)
            if start ~= nil then pending = start end
          end
        end
        if with_lists then
          local fv = rawget(b, "free_vars")
          if fv and #fv > 0 then
            lists = lists or {}
            listed = listed + 1
            lists[listed] = fv
          end
          local held = rawget(b, "_fv_lists")
          if held then
            lists = lists or {}
            for k = 1, #held do
              listed = listed + 1
              lists[listed] = held[k]
            end
          end
        end
        local sealed = rawget(b, "_starts")
        if sealed and rawget(b, "_starts_in") == filename then
          -- A sealed buffer: its text and the starts of its lines are kept; a line
          -- without a start of its own ends under the buffer entered before it.
          local lines = rawget(b, "_lines")
          for k = 1, lines - 1 do
            local s = sealed[k]
            if s ~= nil then pending = s end
            starts[g] = pending
            g = g + 1
          end
          local s = sealed[lines]
          if s ~= nil then pending = s end
          if with_text then n = add_nested(out, n, rawget(b, "_text"), outer + level) end
          goto next_bit
        end
        walk_i[top], walk_level[top] = i, level
        top = top + 1
        walk_buf[top], walk_i[top], walk_level[top], walk_outer[top] = b, 1, 0, outer + level
        descended = true
        break
      end
      ::next_bit::
    end
    if not descended then
      walk_buf[top] = nil
      top = top - 1
    end
  end
  starts[g] = pending
  return with_text and joined_pieces(out, n) or nil, starts, g, lists
end

-- The text (kept as the buffer's text) and the source starts of its lines, from
-- one walk; a buffer whose text is already kept is walked for the starts alone.
function Code:text_and_line_starts(filename)
  local text = rawget(self, "_text")
  local sealed = rawget(self, "_starts")
  if sealed and rawget(self, "_starts_in") == filename then
    return text, sealed, rawget(self, "_lines")
  end
  local built, starts, count = walk_lines(self, filename, text == nil)
  if text == nil then
    text = built
    self._text = text
  end
  return text, starts, count
end

-- A buffer of one text (a name, a number, a literal: nearly half of all buffers)
-- is that text: it is given as it stands and nothing is kept on the buffer, whose
-- table would otherwise grow to hold it.
local function lone_text(self)
  local bits = self.bits
  if #bits == 1 then
    local b = bits[1]
    if type(b) == "string" then return b end
  end
  return nil
end

function Code:text()
  local t = rawget(self, "_text")
  if t == nil then
    t = lone_text(self)
    if t ~= nil then return t end
    t = build_text(self)
    self._text = t
  end
  return t
end
Code.__tostring = Code.text

-- Set below, with the other walks over the bits.
local one_line_len
local walk_stack = {}

function Code.__len(self)
  local t = rawget(self, "_text")
  if t ~= nil then return #t end
  return one_line_len(self) or #self:text()
end

function Code:first(n)
  return sub(self:text(), 1, n)
end

-- The last n bytes. Unless the text is cached they are read from the final bits:
-- indentation is only ever inserted after a line break, so a tail without one is
-- the same in the built text. A tail holding a line break builds the text.
function Code:last(n)
  local cached = rawget(self, "_text")
  if cached ~= nil or type(n) ~= "number" or n < 1 or n % 1 ~= 0 then
    return sub(self:text(), -n)
  end
  local tail, need = "", n
  walk_buf[1], walk_i[1] = self, #self.bits
  local top = 1
  while top > 0 and need > 0 do
    local i = walk_i[top]
    if i < 1 then
      walk_buf[top] = nil
      top = top - 1
    else
      walk_i[top] = i - 1
      local b = walk_buf[top].bits[i]
      local piece = b
      if type(b) ~= "string" then piece = rawget(b, "_text") end
      if piece == nil then
        top = top + 1
        walk_buf[top], walk_i[top] = b, #b.bits
      else
        if #piece > need then piece = sub(piece, -need) end
        if find(piece, "\n", 1, true) then
          tail = nil
          break
        end
        tail = piece .. tail
        need = need - #piece
      end
    end
  end
  for j = top, 1, -1 do walk_buf[j] = nil end
  if tail == nil then return sub(self:text(), -n) end
  return tail
end

function Code:match(...)
  return match(self:text(), ...)
end

function Code:gmatch(...)
  return string.gmatch(self:text(), ...)
end

-- The length of a buffer's text when it is all on one line, or nil when it has a
-- line break, read from the bits without building the text (a one-line text gets
-- no indentation). The answer is kept as the buffer's flag and trailing length.
-- One stack serves every walk: no walk calls out while it runs.
one_line_len = function(self)
  local m = rawget(self, "_multiline")
  if m then return nil end
  if m == false then
    local len = rawget(self, "_trailing")
    if len ~= nil then return len end
  end
  local lone = lone_text(self)
  if lone ~= nil then
    if find(lone, "\n", 1, true) then return nil end
    return #lone
  end
  local stack, top, len = walk_stack, 1, 0
  stack[1] = self
  while top > 0 do
    local buf = stack[top]
    stack[top] = nil
    top = top - 1
    local bits = buf.bits
    for i = 1, #bits do
      local b = bits[i]
      if type(b) == "string" then
        if find(b, "\n", 1, true) then m = true; break end
        len = len + #b
      else
        local flag = rawget(b, "_multiline")
        if flag then m = true; break end
        local t = rawget(b, "_text")
        if t ~= nil then
          if find(t, "\n", 1, true) then m = true; break end
          len = len + #t
        elseif flag == false and rawget(b, "_trailing") ~= nil then
          len = len + rawget(b, "_trailing")
        else
          top = top + 1
          stack[top] = b
        end
      end
    end
    if m then break end
  end
  for i = top, 1, -1 do stack[i] = nil end
  if m then
    self._multiline = true
    return nil
  end
  self._multiline = false
  self._trailing = len
  return len
end

function Code:trailing_line_len()
  local len = rawget(self, "_trailing")
  if len == nil then
    local lone = lone_text(self)
    if lone ~= nil then
      local nl = last_newline(lone)
      return nl and #lone - nl or #lone
    end
    len = one_line_len(self)
    if len == nil then
      local t = self:text()
      local nl = last_newline(t)
      len = nl and #t - nl or #t
      self._trailing = len
    end
  end
  return len
end

-- Answered from the bits: string bits are searched, nested buffers answer from their
-- own cached flag or text, or are searched in turn.
function Code:is_multiline()
  local m = rawget(self, "_multiline")
  if m ~= nil then return m end
  return one_line_len(self) == nil
end

-- Writes the opening of a buffer's as_lua form; gives the new piece count and the
-- number of arguments written (the source counts as one).
local function open_as_lua(buf, out, n)
  local source = buf.source
  n = n + 1
  if source ~= nil then
    out[n] = buf.class_name .. ":from(" .. text_as_lua(tostring(source))
    return n, 1
  end
  out[n] = buf.class_name .. "("
  return n, 0
end

-- Lua source that rebuilds the buffer, written into one list of pieces by a walk
-- without recursion: deep nesting neither overflows the stack nor copies the inner
-- levels' text again at every level.
function Code:as_lua()
  local out = {}
  local n, written = open_as_lua(self, out, 0)
  local frame_buf, frame_next, frame_written = {self}, {1}, {written}
  local top = 1
  while top > 0 do
    local buf = frame_buf[top]
    local bits = buf.bits
    local i, count = frame_next[top], frame_written[top]
    local descended = false
    while i <= #bits do
      local b = bits[i]
      i = i + 1
      if count > 0 then n = n + 1; out[n] = ", " end
      count = count + 1
      if type(b) == "string" then
        n = n + 1
        out[n] = text_as_lua(b)
      else
        frame_next[top], frame_written[top] = i, count
        n, written = open_as_lua(b, out, n)
        top = top + 1
        frame_buf[top], frame_next[top], frame_written[top] = b, 1, written
        descended = true
        break
      end
    end
    if not descended then
      n = n + 1
      out[n] = ")"
      frame_buf[top] = nil
      top = top - 1
    end
  end
  return concat(out, "", 1, n)
end

---------------------------------------------------------------------------------------
-- LuaCode: generated Lua, tracking the free variables an enclosing scope must declare
---------------------------------------------------------------------------------------

LuaCode = make_class("LuaCode", Code)
LuaCode.tracks_free_vars = true

-- A buffer's free-variable list is made when it is first asked for: most buffers
-- never have one, and an empty list for each would be a third of their memory.
-- The walks below read it raw, so they make none.
LuaCode.__index = function(buf, key)
  local value = LuaCode[key]
  if value == nil and key == "free_vars" then
    value = setmetatable({}, ListMT)
    rawset(buf, "free_vars", value)
  end
  return value
end
OrvekCode = make_class("OrvekCode", Code)

function LuaCode:add_free_vars(names)
  local count = #names
  if count == 0 then return end
  local fv = self.free_vars
  for i = 1, count do
    local name = names[i]
    assert(type(name) == "string")
    local present = false
    for j = 1, #fv do
      if fv[j] == name then present = true; break end
    end
    if not present then rawset(fv, #fv + 1, name) end
  end
  dirty(self)
end

-- The free variables of `root` and of the buffers nested in it, each once, in bit
-- order; with `take` they are also cleared from every buffer in the same walk
-- (declaring all of them leaves none behind).
local function collect_free_vars(root, take)
  local result, n, seen = {}, 0, {}
  local stack, top = {root}, 1
  while top > 0 do
    local buf = stack[top]
    stack[top] = nil
    top = top - 1
    local fv = rawget(buf, "free_vars")
    local held = rawget(buf, "_fv_lists")
    for k = 0, held and #held or 0 do
      if k > 0 then fv = held[k] end
      if fv then
        local count = #fv
        for i = 1, count do
          local name = fv[i]
          if not seen[name] then
            seen[name] = true
            n = n + 1
            result[n] = name
          end
        end
        if take then
          for i = count, 1, -1 do fv[i] = nil end
        end
      end
    end
    -- nested buffers pushed last-first so that they are visited in bit order
    local bits = buf.bits
    for i = #bits, 1, -1 do
      local b = bits[i]
      if type(b) == "table" then
        top = top + 1
        stack[top] = b
      end
    end
  end
  return List(result)
end

function LuaCode:get_free_vars() return collect_free_vars(self, false) end

-- Makes the buffer one text and lets its nested buffers go, keeping what is still
-- asked of it: the free-variable lists of the nested buffers (the same lists, which
-- the rules that reported a name may look at, read and taken through this buffer
-- in the same order) and, for a line map of code from `filename`, the source
-- starts of its lines. For code that is finished, as a compiled statement of a
-- program: its buffers take many times the room of its text. Adding to the buffer
-- later drops the starts.
function LuaCode:seal(filename)
  if rawget(self, "_starts") and rawget(self, "_starts_in") == filename then return self end
  local text = rawget(self, "_text")
  local built, starts, lines, lists = walk_lines(self, filename, text == nil, true)
  if text == nil then text = built end
  self.bits = setmetatable({text ~= "" and text or nil}, ListMT)
  self._text = text
  self._fv_lists = lists
  self._starts, self._starts_in, self._lines = starts, filename, lines
  return self
end

-- Takes the names in `drop` out of the free-variable list fv, keeping the order.
local function drop_names(fv, drop)
  local kept, len = 0, #fv
  for i = 1, len do
    local name = fv[i]
    if not drop[name] then
      kept = kept + 1
      fv[kept] = name
    end
  end
  for i = kept + 1, len do fv[i] = nil end
end

local drop_stack = {}

function LuaCode:remove_free_vars(names)
  if names == nil then names = self:get_free_vars() end
  local count = #names
  if count == 0 then return end
  local drop = {}
  for i = 1, count do
    local name = names[i]
    assert(type(name) == "string")
    drop[name] = true
  end
  -- A declaring scope removes its names from every buffer of its body, nearly
  -- none of which has a list: the walk stays one tight loop, with the lists
  -- filtered out of it.
  local stack, top = drop_stack, 1
  stack[1] = self
  while top > 0 do
    local buf = stack[top]
    stack[top] = nil
    top = top - 1
    local fv = rawget(buf, "free_vars")
    if fv then drop_names(fv, drop) end
    local held = rawget(buf, "_fv_lists")
    if held then
      for k = 1, #held do drop_names(held[k], drop) end
    end
    local bits = buf.bits
    for i = 1, #bits do
      local b = bits[i]
      if type(b) == "table" then
        top = top + 1
        stack[top] = b
      end
    end
  end
  dirty(self)
end

function LuaCode:declare_locals(names)
  if names == nil then
    names = collect_free_vars(self, true)
    if #names > 0 then dirty(self) end
  elseif #names > 0 then
    self:remove_free_vars(names)
  end
  if #names > 0 then self:prepend("local " .. concat(names, ", ") .. ";\n") end
  return names
end

-- Relates byte positions of the generated text to the source starts of the buffers
-- that produced them. Positions count the indentation the text inserts into nested
-- buffers, so the walk mirrors build_text.
function LuaCode:make_offset_table()
  local source = self.source
  if source == nil then error("This code doesn't have a source", 2) end
  local lua_to_orvek, orvek_to_lua = {}, {}
  local pos = 1
  local frame_buf, frame_i, frame_level, frame_outer = {self}, {1}, {0}, {0}
  local top = 1
  while top > 0 do
    local buf = frame_buf[top]
    local i, level, outer = frame_i[top], frame_level[top], frame_outer[top]
    local bits = buf.bits
    local nbits = #bits
    local src = buf.source
    local start = src and src.start
    local descended = false
    while i <= nbits do
      local b = bits[i]
      i = i + 1
      if type(b) == "string" then
        if start ~= nil then
          lua_to_orvek[pos] = start
          orvek_to_lua[start] = pos
        end
        local nl = find(b, "\n", 1, true)
        if nl then
          pos = pos + #b + outer * count_newlines(b)
          level = indentation_after(b, nl)
        else
          pos = pos + #b
        end
      else
        frame_i[top], frame_level[top] = i, level
        top = top + 1
        frame_buf[top], frame_i[top], frame_level[top], frame_outer[top] = b, 1, 0, outer + level
        descended = true
        break
      end
    end
    if not descended then
      frame_buf[top] = nil
      top = top - 1
    end
  end
  return {
    orvek_filename = source.filename,
    lua_filename = tostring(source) .. ".lua",
    lua_file = self:text(),
    lua_to_orvek = lua_to_orvek,
    orvek_to_lua = orvek_to_lua,
  }
end

end
define_buffers()

-- Every method of Code is also stored in the two kinds of buffer themselves, so
-- that a method is found at the first look (LuaCode reads its fields through a
-- function, which would otherwise look twice).
for _, cls in ipairs({LuaCode, OrvekCode}) do
  for key, value in next, Code do
    if rawget(cls, key) == nil then rawset(cls, key, value) end
  end
end

return {Source = Source, Code = Code, LuaCode = LuaCode, OrvekCode = OrvekCode}
