-- The parser front end: turns the text of a grammar file into a parse function
-- (source text -> syntax tree). Grammar files are LPeg `re` text in which a rule
-- line "name (Type) <- body" builds a tree node of that type over its span.
local lpeg = require "lpeg"
local re = require "re"
local grammar_cache = require "grammar_cache"

local P, R, S, B, C, Cc, Cs, Cmt, Carg =
  lpeg.P, lpeg.R, lpeg.S, lpeg.B, lpeg.C, lpeg.Cc, lpeg.Cs, lpeg.Cmt, lpeg.Carg
local type, tostring, setmetatable, getmetatable, error, assert, select, pcall =
  type, tostring, setmetatable, getmetatable, error, assert, select, pcall
local find, match = string.find, string.match
local floor = math.floor
local unpack = unpack or table.unpack -- luacheck: ignore 143

-- Deep nesting in source must still parse; LPeg's default limit is far lower.
lpeg.setmaxstack(20000)

-- Line starts of the subject being matched, for `indentation`: scanning back
-- from each position would make long lines quadratic. Lookups mostly fall on
-- the line of the previous one, so that line is tried first.
local indexed_subject, line_starts, line_spaces, last_line

local function index_lines(subject)
  local starts, n, pos = {1}, 1, 1
  while true do
    local nl = find(subject, "\n", pos, true)
    if not nl then break end
    n = n + 1
    starts[n] = nl + 1
    pos = nl + 1
  end
  starts[n + 1] = #subject + 2
  indexed_subject, line_starts, line_spaces, last_line = subject, starts, {}, 1
end

-- Leading spaces of the line that holds position i.
local function line_indentation(subject, i)
  if subject ~= indexed_subject then index_lines(subject) end
  local starts, line = line_starts, last_line
  if not (starts[line] <= i and i < starts[line + 1]) then
    local lo, hi = 1, #starts - 1
    while lo < hi do
      local mid = floor((lo + hi + 1) / 2)
      if starts[mid] <= i then lo = mid else hi = mid - 1 end
    end
    line, last_line = lo, lo
  end
  local spaces = line_spaces[line]
  if not spaces then
    spaces = match(subject, "^ *", starts[line])
    line_spaces[line] = spaces
  end
  return i, spaces
end

local cont = R("\128\191")

local PACK = {}

-- A node table with its packed children spread out in place.
local function unpack_packs(t)
  local children, n = {}, 0
  for i = 1, #t do
    local c = t[i]
    if getmetatable(c) == PACK then
      for j = 1, c.n do
        n = n + 1
        children[n] = c[j]
      end
    else
      n = n + 1
      children[n] = c
    end
  end
  for i = 1, n do t[i] = children[i] end
  for i = n + 1, #t do t[i] = nil end
  return t
end

local function foldr(...)
  local inner = ...
  assert(inner.type)
  for i = 2, select("#", ...) do
    local outer = select(i, ...)
    assert(outer.type)
    for j = #outer, 1, -1 do outer[j + 1] = outer[j] end
    outer[1] = inner
    outer.source.start = inner.source.start
    inner = outer
  end
  return inner
end

local DEFS = {
  nl = P("\r") ^ -1 * P("\n"),
  tab = P("\t"),
  at_break = B(S(";,. \r\n\t({[")) + -B(1),
  tonumber = tonumber,
  tochar = string.char,
  unpack = unpack,
  ["nil"] = Cc(nil),
  ["true"] = Cc(true),
  userdata = Carg(1),
  indentation = Cmt(P(true), line_indentation),
  utf8_char = R("\194\223") * cont
    + R("\224\239") * cont * cont
    + R("\240\244") * cont * cont * cont,
  operator_char = S("#'`~@^&*+=<>?/%!|\\-")
    + P("\226") * (R("\136\139") + R("\168\171")) * cont,
  Tree = function(t, context)
    for i = 1, #t do
      if getmetatable(t[i]) == PACK then return context.make_tree(unpack_packs(t), context) end
    end
    return context.make_tree(t, context)
  end,
  foldr = foldr,
  -- Match-time identity: `p => now` evaluates p's captures at once and keeps
  -- their values.
  now = function(_, i, ...) return i, ... end,
  -- `p => pack` turns what p captured into one value that Tree spreads out
  -- again among a node's children: long runs of statements or items are
  -- packed in batches, because LPeg holds every match-time value on the VM
  -- stack until an enclosing capture takes it.
  pack = function(_, i, ...)
    return i, setmetatable({n = select("#", ...), ...}, PACK)
  end,
  -- An action line made of one argument and nothing else is that argument;
  -- with `()` after it (the `call` field) it stays a call of it.
  action_or_arg = function(t, context)
    if t.call then
      t.call = nil
    elseif #t == 1 and type(t[1]) == "table" then
      return t[1]
    end
    return context.make_tree(t, context)
  end,
}

setmetatable(DEFS, {
  __index = function(defs, name)
    if type(name) ~= "string" then return nil end
    local n = match(name, "^ascii_(%d+)$")
    if n and tonumber(n) <= 255 then
      local v = string.char(tonumber(n))
      defs[name] = v
      return v
    end
    n = match(name, "^number_(%d+)$")
    if n then
      local v = Cc(tonumber(n))
      defs[name] = v
      return v
    end
    return nil
  end,
})

-- Rewriting of typed rule lines into plain `re` text. Newlines here are line
-- feeds only.
local rewrite_typed_rules
do
  local nl = P("\n")
  local name = R("az", "AZ", "__") * R("az", "AZ", "09", "__") ^ 0
  local rest_of_line = (1 - nl) ^ 0
  local body = rest_of_line * (nl ^ 1 * P(" ") * rest_of_line) ^ 0
  local typed = (C(name) * P(" ") ^ 0 * "(" * C(name) * ")" * P(" ") ^ 0 * "<-" * C(body))
    / function(rule, node_type, text)
      return rule .. " <- ({| {:type:''->'" .. node_type .. "':} {:start:{}:}\n"
        .. "    (" .. text .. ")\n"
        .. "    {:stop:{}:} |} %userdata) -> Tree"
    end
  local line = typed + rest_of_line
  local grammar = Cs((nl ^ 0 / "") * line * (nl ^ 1 * line) ^ 0 * nl ^ 0)
  rewrite_typed_rules = function(peg) return grammar:match(peg) end
end

local function default_make_tree(t, context)
  return setmetatable(t, {__index = {source = context.file, filename = context.filename}})
end

-- Compiled grammars by grammar text: the seven version files are usually
-- identical, and compiling one costs more than the rest of start-up.
local compiled_by_text = {}

local function make_parser(peg, make_tree)
  local pattern = compiled_by_text[peg]
  if not pattern then
    -- The executable may carry this grammar compiled at build time.
    local text = rewrite_typed_rules(peg)
    pattern = grammar_cache.find(text, DEFS)
    if not pattern then
      pattern = re.compile(text, DEFS)
      grammar_cache.compiled(text, pattern, DEFS)
    end
    compiled_by_text[peg] = pattern
  end
  make_tree = make_tree or default_make_tree
  return function(input, filename)
    input = tostring(input)
    filename = filename or "???"
    local context = {make_tree = make_tree, filename = filename, file = input}
    local ok, result = pcall(pattern.match, pattern, input, 1, context)
    indexed_subject, line_starts, line_spaces = nil, nil, nil
    if not ok then
      if type(result) == "string" and find(result, "stack overflow", 1, true) then
        error("File " .. filename .. " is nested too deeply to parse (" .. result .. ")", 0)
      end
      error(result, 0)
    end
    if result == nil or type(result) == "number" then
      error("File " .. filename .. " failed to parse:\n" .. input)
    end
    return result
  end
end

return make_parser
