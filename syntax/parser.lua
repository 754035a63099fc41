-- The parser front end: turns the text of a grammar file into a parse function
-- (source text -> syntax tree). Grammar files are LPeg `re` text in which a rule
-- line "name (Type) <- body" builds a tree node of that type over its span.
local lpeg = require "lpeg"
local grammar_cache = require "grammar_cache"
local SyntaxTree = require "syntax_tree"

local P, R, S, B, C, Cc, Cs, Cmt, Carg =
  lpeg.P, lpeg.R, lpeg.S, lpeg.B, lpeg.C, lpeg.Cc, lpeg.Cs, lpeg.Cmt, lpeg.Carg
local type, tostring, setmetatable, getmetatable, error, assert, select, pcall =
  type, tostring, setmetatable, getmetatable, error, assert, select, pcall
local find, match = string.find, string.match
local floor = math.floor
local unpack = unpack or table.unpack -- luacheck: ignore 143
-- Nodes are made at their final size: growing a table child by child rehashes it.
local has_new_table, new_table = pcall(require, "table.new")
if not has_new_table then new_table = function() return {} end end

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

-- A Text's children with the texts interpolated into it, \("b \($x)"), put in their
-- place and letters that end up side by side joined, so "a \("b \($x)") c" is the
-- same tree as "a b \($x) c" (the layout writes such a text that way). Changes t in
-- place; most texts hold no text and are left as they are.
-- Puts v at the end of out (k values so far) as join_text does; gives the new count.
local function put_joined(out, k, v)
  if type(v) == "string" and k > 0 and type(out[k]) == "string" then
    out[k] = out[k] .. v
  elseif type(v) == "table" and v.type == "Text" then
    for j = 1, #v do k = put_joined(out, k, v[j]) end
  else
    k = k + 1
    out[k] = v
  end
  return k
end

-- The rare text that holds a text. Kept out of join_text, which the replay calls for
-- every Text, so that its quick look compiles with the replay's loop.
local function join_nested_text(t, n)
  local out, k = {}, 0
  for i = 1, n do k = put_joined(out, k, t[i]) end
  for i = 1, k do t[i] = out[i] end
  for i = k + 1, n do t[i] = nil end
  return t
end

local function join_text(t)
  local n = #t
  for i = 1, n do
    local v = t[i]
    if type(v) == "table" and v.type == "Text" then return join_nested_text(t, n) end
  end
  return t
end

-- `Tree_<type>`: Tree for a typed rule that passes its start position, its
-- body's captures and its stop position instead of a table. The constructor holds
-- constants in its fields (set right after): a precompiled chunk keeps the keys of a
-- constructor only where their values are constants, and the table would otherwise
-- be rehashed for each of them.
local function plain_tree(node_type)
  return function(context, start, ...)
    local n = select("#", ...)
    local t = {type = false, start = false, stop = false, ...}
    t.type, t.start, t.stop, t[n] = node_type, start, t[n], nil
    for i = 1, n - 1 do
      if getmetatable(t[i]) == PACK then return context.make_tree(unpack_packs(t), context) end
    end
    if node_type == "Text" then join_text(t) end
    return context.make_tree(t, context)
  end
end

-- `Node_<type>`: the same for a rule none of whose captures is a packed batch.
local function plain_node(node_type)
  return function(context, start, ...)
    local n = select("#", ...)
    local t = {type = false, start = false, stop = false, ...}
    t.type, t.start, t.stop, t[n] = node_type, start, t[n], nil
    if node_type == "Text" then join_text(t) end
    return context.make_tree(t, context)
  end
end

-- Where a tree starts: its source's start, or, for the raw tables of a parser built
-- without a node maker (whose missing `source` reads as the input text), its own start.
local function start_of(tree)
  local source = rawget(tree, "source")
  if type(source) == "table" then return source.start end
  return tree.start
end

local function foldr(...)
  local inner = ...
  assert(inner.type)
  for i = 2, select("#", ...) do
    local outer = select(i, ...)
    assert(outer.type)
    for j = #outer, 1, -1 do outer[j + 1] = outer[j] end
    outer[1] = inner
    local source = rawget(outer, "source")
    if type(source) == "table" then
      source.start = start_of(inner)
    else
      outer.start = start_of(inner)
    end
    inner = outer
  end
  return inner
end

-- Arguments that `()` right after them calls: those that can hold an action.
local CALLABLE = {Var = true, IndexChain = true, Action = true, MethodCall = true}

-- The `()` an action's captures may end with (captured as true, before the stop at
-- n): in `say $f()` the parentheses call the argument they follow; dropping them
-- would pass the action itself instead of its result. Gives whether the mark was
-- there (and drops it), and the argument it calls with where that call starts when
-- the argument is one `()` calls. Both node makers below decide through this.
local function parens_call(t, n, start)
  if t[n - 1] ~= true then return false end
  t[n - 1] = nil
  local last = t[n - 2]
  if n > 3 and type(last) == "table" and CALLABLE[last.type] then
    local src = last.source
    return true, last, type(src) == "table" and tonumber(src.start) or start
  end
  return true
end

-- What action_of makes of the Action table t, which holds the captures of the rule
-- (n of them counting the stop) and its start and stop.
local function action_from(t, n, context, start)
  local marked, called, from = parens_call(t, n, start)
  if called then
    t[n - 2] = context.make_tree({type = "Action", start = from, stop = t.stop, called}, context)
  elseif not marked and n == 2 and type(t[1]) == "table" then
    return t[1]
  end
  return context.make_tree(t, context)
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
    if t.type == "Text" then join_text(t) end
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
  -- The same for a rule that passes its start, its captures (with true last
  -- when `()` followed) and its stop, so that no table is filled field by field.
  action_of = function(context, start, ...)
    local n = select("#", ...)
    local t = {type = "Action", start = false, stop = false, ...}
    t.start, t.stop, t[n] = start, t[n], nil
    return action_from(t, n, context, start)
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
    local node_type = match(name, "^Tree_([%a_][%w_]*)$")
    if node_type then
      local v = plain_tree(node_type)
      defs[name] = v
      return v
    end
    node_type = match(name, "^Node_([%a_][%w_]*)$")
    if node_type then
      local v = plain_node(node_type)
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

-- Which typed rules may build their node from plain captures. A table capture
-- makes a field of every named group directly inside it, also those of untyped
-- rules it uses; a rule whose body can hold such a group needs the table
-- capture. Every other typed rule hands its captures to a function, which
-- builds the same table with one constructor: LPeg fills a table capture one
-- key at a time, and the growing table is rehashed again and again.
-- Over-reporting is harmless (the rule just takes the table path), so the
-- scan only tracks capture nesting, not which suffixes apply to what.
local function plain_typed_rules(peg)
  local tokens, n, pos = {}, 0, 1
  local function add(kind, value)
    n = n + 1
    tokens[n] = {kind, value}
  end
  while true do
    pos = find(peg, "[^ \t\r\n]", pos)
    if not pos then break end
    local two = peg:sub(pos, pos + 1)
    local c = two:sub(1, 1)
    local name = match(peg, "^[%a_][%w_]*", pos)
    if two == "--" then
      pos = (find(peg, "\n", pos, true) or #peg) + 1
    elseif c == "'" or c == '"' then
      add("other")
      pos = (find(peg, c, pos + 1, true) or #peg) + 1
    elseif c == "[" then
      add("other")
      local first = pos + 1
      if peg:sub(first, first) == "^" then first = first + 1 end
      pos = (find(peg, "]", first + 1, true) or #peg) + 1
    elseif two == "{:" then
      local group = match(peg, "^{:([%a_][%w_]*):", pos)
      add(group and "named" or "open")
      pos = pos + 2 + (group and #group + 1 or 0)
    elseif two == "{}" then
      add("other")
      pos = pos + 2
    elseif two == "{~" or two == "{|" then
      add("open")
      pos = pos + 2
    elseif c == "{" then
      add("open")
      pos = pos + 1
    elseif two == ":}" or two == "~}" or two == "|}" then
      add("close")
      pos = pos + 2
    elseif c == "}" then
      add("close")
      pos = pos + 1
    elseif two == "<-" then
      add("arrow")
      pos = pos + 2
    elseif two == "->" or two == "=>" or two == "~>" then
      add("suffix")
      pos = pos + 2
    elseif (c == "%" or c == "=") and match(peg, "^[%a_]", pos + 1) then
      add("other")
      pos = pos + 1 + #match(peg, "^[%a_][%w_]*", pos + 1)
    elseif c == "<" and match(peg, "^<[%a_][%w_]*>", pos) then
      local ref = match(peg, "^<([%a_][%w_]*)>", pos)
      add("name", ref)
      pos = pos + #ref + 2
    elseif name then
      add("name", name)
      pos = pos + #name
    else
      add(c == "(" and "(" or c == ")" and ")" or "other")
      pos = pos + 1
    end
  end
  local rules, rule, depth = {}, nil, 0
  local i = 1
  while i <= n do
    local kind, value = tokens[i][1], tokens[i][2]
    local function at(k, wanted) return tokens[i + k] and tokens[i + k][1] == wanted end
    if kind == "name" and at(1, "arrow") then
      rule = {refs = {}, all_refs = {}}
      rules[value], depth, i = rule, 0, i + 2
    elseif kind == "name" and at(1, "(") and at(2, "name") and at(3, ")") and at(4, "arrow") then
      rule = {refs = {}, all_refs = {}, typed = true}
      rules[value], depth, i = rule, 0, i + 5
    else
      if rule then
        if kind == "suffix" then
          if at(1, "name") then
            if tokens[i + 1][2] == "pack" then rule.packs = true end
            i = i + 1
          end
        elseif kind == "named" then
          if depth == 0 then rule.named = true end
          depth = depth + 1
        elseif kind == "open" then
          depth = depth + 1
        elseif kind == "close" then
          depth = depth - 1
        elseif kind == "name" then
          if depth == 0 then rule.refs[#rule.refs + 1] = value end
          rule.all_refs[#rule.all_refs + 1] = value
        end
      end
      i = i + 1
    end
  end
  -- An untyped rule leaks a group when it holds one or uses a rule that leaks.
  local leaks, changed = {}, true
  for name, r in pairs(rules) do leaks[name] = (not r.typed and r.named) or false end
  while changed do
    changed = false
    for name, r in pairs(rules) do
      if not r.typed and not leaks[name] then
        for _, ref in ipairs(r.refs) do
          if leaks[ref] or (rules[ref] == nil) then
            leaks[name], changed = true, true
            break
          end
        end
      end
    end
  end
  -- Packed batches (see `pack`) reach a node through untyped rules only.
  changed = true
  while changed do
    changed = false
    for _, r in pairs(rules) do
      if not r.typed and not r.packs then
        for _, ref in ipairs(r.all_refs) do
          local used = rules[ref]
          if used == nil or (not used.typed and used.packs) then
            r.packs, changed = true, true
            break
          end
        end
      end
    end
  end
  local plain = {}
  for name, r in pairs(rules) do
    if r.typed and not r.named then
      local packs = r.packs
      for _, ref in ipairs(r.all_refs) do
        local used = rules[ref]
        if used == nil or (not used.typed and used.packs) then packs = true end
      end
      plain[name] = packs and "Tree_" or "Node_"
      for _, ref in ipairs(r.refs) do
        if leaks[ref] or rules[ref] == nil then
          plain[name] = nil
          break
        end
      end
    end
  end
  return plain
end

-- Rewriting of typed rule lines into plain `re` text. Newlines here are line
-- feeds only. A rule that needs no table capture (see above) calls
-- `Tree_<type>` with its start, its captures and its stop instead, which
-- hands Tree the same table; `Node_<type>` when no packed batch can be among
-- the captures.
-- Its patterns are built on the first rewrite: a run whose grammars all come
-- compiled in the executable never rewrites one.
local rewrite_typed_rules
local function build_rewriter()
  local nl = P("\n")
  local name = R("az", "AZ", "__") * R("az", "AZ", "09", "__") ^ 0
  local rest_of_line = (1 - nl) ^ 0
  local body = rest_of_line * (nl ^ 1 * P(" ") * rest_of_line) ^ 0
  local plain
  local typed = (C(name) * P(" ") ^ 0 * "(" * C(name) * ")" * P(" ") ^ 0 * "<-" * C(body))
    / function(rule, node_type, text)
      if plain[rule] then
        return rule .. " <- (%userdata {}\n"
          .. "    (" .. text .. ")\n"
          .. "    {}) -> " .. plain[rule] .. node_type
      end
      return rule .. " <- ({| {:type:''->'" .. node_type .. "':} {:start:{}:}\n"
        .. "    (" .. text .. ")\n"
        .. "    {:stop:{}:} |} %userdata) -> Tree"
    end
  local line = typed + rest_of_line
  local grammar = Cs((nl ^ 0 / "") * line * (nl ^ 1 * line) ^ 0 * nl ^ 0)
  rewrite_typed_rules = function(peg)
    plain = plain_typed_rules(peg)
    local text = grammar:match(peg)
    plain = nil
    return text
  end
end
rewrite_typed_rules = function(peg)
  build_rewriter()
  return rewrite_typed_rules(peg)
end

-- The standard node maker, whose nodes the replay builds itself (see replay).
local standard_make_tree, node_from = SyntaxTree.make_tree, SyntaxTree.node_from
local node_of, action_of, leaf_of = SyntaxTree.node_of, SyntaxTree.action_of, SyntaxTree.leaf_of
local node_base = SyntaxTree.__base

-- action_from for the standard node maker, on a table holding only the captures.
local function standard_action(t, n, filename, start, stop)
  local marked, called, from = parens_call(t, n, start)
  if called then
    local call = new_table(1, 4)
    call[1] = called
    t[n - 2] = node_from(call, "Action", filename, from, stop)
  elseif not marked and n == 2 and type(t[1]) == "table" then
    return t[1]
  end
  return node_from(t, "Action", filename, start, stop)
end

local function default_make_tree(t, context)
  return setmetatable(t, {__index = {source = context.file, filename = context.filename}})
end

local make_parser

-- The native engine and make_parser are made by a function run once, not at the
-- module's top level: a closure made there reaches the module's locals through that
-- function's upvalues, instead of the VM searching every open upvalue of this long
-- module for each local it captures.
local function define_parsers()

---------------------------------------------------------------------------------------
-- The native engine: the same rewritten grammar text, matched by `peg_engine`, which
-- hands back the captures as a flat list of events; `replay` evaluates them into the
-- values LPeg's captures would give, calling the same definitions and node maker.
-- A grammar the engine cannot run exactly (a construct or definition it lacks)
-- stays with LPeg, and so does a single input whose captures it cannot evaluate.

local has_engine, peg_engine = pcall(require, "peg_engine")
-- The FFI is set up on the first native parse: most runs (a short -e program, small
-- files) stay with LPeg, and loading it and making the pointer type cost start-up time.
local has_ffi = package.loaded.ffi ~= nil or package.preload.ffi ~= nil
local cast, int32s
local function int32_view(events)
  if not int32s then
    local ffi = require "ffi"
    cast, int32s = ffi.cast, ffi.typeof("const int32_t *")
  end
  return cast(int32s, events)
end
local sub, byte, char = string.sub, string.byte, string.char

-- Bytes a..b of s. Nearly half the texts of a tree are one character long (names,
-- operators, digits); those are looked up instead of interned again.
-- Each is made when first asked for: making all 256 up front was some 1.5% of a
-- start-up whose parse stays on the LPeg path and never asks.
local CHARS = setmetatable({}, {__index = function(chars, c)
  if type(c) ~= "number" or c < 0 or c > 255 or c % 1 ~= 0 then return nil end
  local one_char = char(c)
  chars[c] = one_char
  return one_char
end})
local function piece(s, a, b)
  if a == b then return CHARS[byte(s, a)] end
  return sub(s, a, b)
end

-- ORVEK_PARSER=lpeg keeps every grammar on the LPeg path, ORVEK_PARSER=native puts
-- every grammar the engine runs on it; otherwise NATIVE_BY_DEFAULT decides.
local NATIVE_BY_DEFAULT = true
local parser_choice = os.getenv("ORVEK_PARSER")
local native_wanted = has_engine and has_ffi and (parser_choice == "native"
  or (parser_choice ~= "lpeg" and NATIVE_BY_DEFAULT))

-- Event opcodes (see peg_engine.hpp).
local POS, STR, BUF, CONST, ARG, OPEN, CALL, TABLE_OPEN, FIELD, TABLE_CLOSE,
  FOLD_FIRST, FOLD_STEP, PICK, PACK_VALUES, NODE, NODE_END =
  1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16

-- Calls f with the values vals[from..to], keeping all its results.
local function call_with(f, vals, from, to)
  local k = to - from + 1
  if k == 4 then return f(vals[from], vals[from + 1], vals[from + 2], vals[from + 3]) end
  if k == 3 then return f(vals[from], vals[from + 1], vals[from + 2]) end
  if k == 5 then
    return f(vals[from], vals[from + 1], vals[from + 2], vals[from + 3], vals[from + 4])
  end
  if k == 1 then return f(vals[from]) end
  if k == 2 then return f(vals[from], vals[from + 1]) end
  if k == 6 then
    return f(vals[from], vals[from + 1], vals[from + 2], vals[from + 3], vals[from + 4],
      vals[from + 5])
  end
  return f(unpack(vals, from, to))
end

-- Calls f(context, start, vals[b+1..top], stop), keeping all its results. Fixed arities up to ten values keep
-- the call compiled; `unpack` of a varying count is not.
local function call_node(f, context, start, vals, b, top, stop)
  local k = top - b
  if k <= 3 then
    if k == 0 then return f(context, start, stop) end
    if k == 1 then return f(context, start, vals[b + 1], stop) end
    if k == 2 then return f(context, start, vals[b + 1], vals[b + 2], stop) end
    return f(context, start, vals[b + 1], vals[b + 2], vals[b + 3], stop)
  elseif k <= 6 then
    if k == 4 then return f(context, start, vals[b + 1], vals[b + 2], vals[b + 3], vals[b + 4], stop) end
    if k == 5 then
      return f(context, start, vals[b + 1], vals[b + 2], vals[b + 3], vals[b + 4], vals[b + 5], stop)
    end
    return f(context, start, vals[b + 1], vals[b + 2], vals[b + 3], vals[b + 4], vals[b + 5],
      vals[b + 6], stop)
  elseif k <= 10 then
    local v1, v2, v3, v4, v5, v6, v7 = vals[b + 1], vals[b + 2], vals[b + 3], vals[b + 4],
      vals[b + 5], vals[b + 6], vals[b + 7]
    if k == 7 then return f(context, start, v1, v2, v3, v4, v5, v6, v7, stop) end
    if k == 8 then return f(context, start, v1, v2, v3, v4, v5, v6, v7, vals[b + 8], stop) end
    if k == 9 then
      return f(context, start, v1, v2, v3, v4, v5, v6, v7, vals[b + 8], vals[b + 9], stop)
    end
    return f(context, start, v1, v2, v3, v4, v5, v6, v7, vals[b + 8], vals[b + 9], vals[b + 10],
      stop)
  end
  local args = {context, start}
  for j = 1, k do args[j + 2] = vals[b + j] end
  args[k + 3] = stop
  return f(unpack(args, 1, k + 3))
end

-- The one result of a node function or the node maker. The events were laid out
-- for one value each; any other count sends the whole input to LPeg instead.
local NOT_ONE = {}
local NO_LEAVES = {}
local function one(...)
  if select("#", ...) ~= 1 then error(NOT_ONE, 0) end
  return (...)
end

-- A Node_<type> / Tree_<type> node the quick way above does not make: another node
-- maker, packed batches kept as tables among the values (`checks`), or a hole among
-- them, which the node's own function is given.
local function general_node(vals, b, last, top, fn, node_type, checks, was_spread, context, start,
                            stop)
  local size = last - b
  if checks then
    -- Room for the children of packed batches too.
    for j = b + 1, last do
      local c = vals[j]
      if getmetatable(c) == PACK then size = size + c.n - 1 end
    end
  end
  local direct = context.make_tree == standard_make_tree
  local t
  if direct then
    t = new_table(size, 2)
  else
    t = new_table(size, 3)
    t.type, t.start, t.stop = node_type, start, stop
  end
  local plain, m = true, 0
  for j = b + 1, last do
    local c = vals[j]
    if c == nil then
      plain = false
      break
    elseif checks and getmetatable(c) == PACK then
      -- Spread out in place, as Tree does.
      for k = 1, c.n do
        local v = c[k]
        if v == nil then plain = false end
        m = m + 1
        t[m] = v
      end
      if not plain then break end
    else
      m = m + 1
      t[m] = c
    end
  end
  if not plain then
    -- The function must see the batches themselves, which this frame no longer
    -- holds: LPeg makes this node instead.
    if was_spread then error(NOT_ONE, 0) end
    return one(call_node(fn, context, start, vals, b, top, stop))
  elseif direct then
    return node_from(t, node_type, context.filename, start, stop)
  end
  return one(context.make_tree(t, context))
end

-- action_of for what the quick way does not make: another node maker, `()` after
-- the last argument, or a hole among the values.
local function general_action(vals, b, top, fn, context, start, stop)
  local k = top - b
  local direct = context.make_tree == standard_make_tree
  local t
  if direct then
    t = new_table(k, 4)
  else
    t = new_table(k, 3)
    t.type, t.start, t.stop = "Action", start, stop
  end
  local plain = true
  for j = 1, k do
    local c = vals[b + j]
    if c == nil then plain = false end
    t[j] = c
  end
  if plain and direct then
    return standard_action(t, k + 1, context.filename, start, stop)
  elseif plain then
    return one(action_from(t, k + 1, context, start))
  end
  return one(call_node(fn, context, start, vals, b, top, stop))
end

local function replay(engine, events, n, nvalues, buffer, input, context, end_pos)
  local e = int32_view(events)
  local fns, fields, consts = engine.functions, engine.fields, engine.constants
  local node_types, checks_packs, actions = engine.node_types, engine.checks_packs, engine.actions
  local vals, top, bases, nb, tables, nt = {}, 0, {}, 0, {}, 0
  -- Per open frame: where the event that opened a node frame is (-1 for other
  -- frames), and whether packed batches were spread into it (see PACK_VALUES).
  local node_at, spread = {}, {}
  -- With the standard node maker, nodes are made whole here (node_from) instead of
  -- as tables whose span fields the maker replaces.
  local direct = context.make_tree == standard_make_tree
  local leaves = direct and engine.leaf_types or NO_LEAVES
  local filename = context.filename
  -- Whether a packed batch was kept as a table (one going anywhere but straight
  -- into a node): only then can one be among a node's children.
  local kept_packs = false
  local i = 0
  while i < n do
    local op = e[i]
    if op == NODE_END then
      local b = bases[nb]
      local at = node_at[nb]
      local f, start = e[at + 1], e[at + 2]
      local stop = e[i + 1]
      local node_type = node_types[f]
      local r
      if node_type then
        -- Node_<type> / Tree_<type>, built here as they would build it. Trailing
        -- nils are no children.
        local last = top
        while last > b and vals[last] == nil do last = last - 1 end
        local checks = checks_packs[f]
        local was_spread = false
        if checks and spread[nb] then
          spread[nb] = false
          was_spread = true
        end
        nb = nb - 1
        checks = checks and kept_packs
        if direct and not checks then
          local inner = vals[b]
          if i + 2 < n and e[i + 2] == FOLD_STEP and fns[e[i + 3]] == foldr and bases[nb] == b
            and node_type ~= "Action" and getmetatable(inner) == node_base then
            -- The node is the one step of a fold (method calls, index chains): foldr
            -- would make room for the value folded so far as its first child and
            -- start the node where that value starts. The node is made that way at
            -- once, in place of that value, and the step's frame closes here too.
            -- (A Source holds its start in slot 2: read there, with no metamethod call.)
            local src = inner.source
            r = node_of(vals, b - 1, last - b + 1, node_type, filename, rawget(src, 2) or src.start,
              stop)
            if r ~= nil then
              nb = nb - 1
              i = i + 2
              b = b - 1
            end
          else
            r = node_of(vals, b, last - b, node_type, filename, start, stop)
          end
        end
        if r == nil then
          r = general_node(vals, b, last, top, fns[f], node_type, checks, was_spread, context, start,
            stop)
        end
        if node_type == "Text" then join_text(r) end
      elseif actions[f] then
        -- action_of, with its table made here at its final size.
        nb = nb - 1
        local k = top - b
        if k == 1 and type(vals[b + 1]) == "table" then
          -- An action of one argument and nothing else is that argument.
          r = vals[b + 1]
        else
          if direct and vals[top] ~= true then r = action_of(vals, b, k, filename, start, stop) end
          if r == nil then r = general_action(vals, b, top, fns[f], context, start, stop) end
        end
      else
        nb = nb - 1
        r = one(call_node(fns[f], context, start, vals, b, top, stop))
      end
      top = b + 1
      vals[top] = r
      i = i + 2
    elseif op == NODE then
      local f = e[i + 1]
      local leaf_type = leaves[f]
      local next_op = e[i + 3]
      if leaf_type and (next_op == STR or next_op == BUF) and e[i + 6] == NODE_END then
        -- A node whose one child is a text: made at once instead of over three events.
        top = top + 1
        vals[top] = leaf_of(piece(next_op == STR and input or buffer, e[i + 4], e[i + 5]), leaf_type,
          filename, e[i + 2], e[i + 7])
        i = i + 8
      elseif next_op == NODE and actions[f] and leaves[e[i + 4]]
        and (e[i + 6] == STR or e[i + 6] == BUF) and e[i + 9] == NODE_END and e[i + 11] == NODE_END then
        -- An action made of one such node is that node. (Each test reads only events
        -- the ones before it show to be there.)
        local j = i + 3
        top = top + 1
        vals[top] = leaf_of(piece(e[j + 3] == STR and input or buffer, e[j + 4], e[j + 5]),
          leaves[e[j + 1]], filename, e[j + 2], e[j + 7])
        i = j + 10
      else
        nb = nb + 1
        bases[nb] = top
        node_at[nb] = i
        i = i + 3
      end
    elseif op == STR then
      top = top + 1
      vals[top] = piece(input, e[i + 1], e[i + 2])
      i = i + 3
    elseif op == OPEN then
      nb = nb + 1
      bases[nb] = top
      node_at[nb] = -1
      i = i + 1
    elseif op == FOLD_FIRST then
      top = bases[nb] + 1
      nb = nb - 1
      i = i + 1
    elseif op == PACK_VALUES then
      local b = bases[nb]
      nb = nb - 1
      -- A batch that goes straight into a node that spreads batches out stays
      -- spread on the stack. Should a nil among its values leave a hole there,
      -- the node cannot be made from the frame (see general_node).
      local at = node_at[nb]
      if at ~= nil and at >= 0 and checks_packs[e[at + 1]] then
        spread[nb] = true
      else
        local t = new_table(top - b, 1)
        t.n = top - b
        setmetatable(t, PACK)
        for j = b + 1, top do t[j - b] = vals[j] end
        top = b + 1
        vals[top] = t
        kept_packs = true
      end
      i = i + 1
    elseif op == FOLD_STEP then
      local b = bases[nb]
      nb = nb - 1
      vals[b] = (call_with(fns[e[i + 1]], vals, b, top))
      top = b
      i = i + 2
    elseif op == CONST then
      top = top + 1
      vals[top] = consts[e[i + 1]]
      i = i + 2
    elseif op == BUF then
      top = top + 1
      vals[top] = piece(buffer, e[i + 1], e[i + 2])
      i = i + 3
    elseif op == POS then
      top = top + 1
      vals[top] = e[i + 1]
      i = i + 2
    elseif op == CALL then
      local b = bases[nb]
      nb = nb - 1
      local r = one(call_with(fns[e[i + 1]], vals, b + 1, top))
      top = b + 1
      vals[top] = r
      i = i + 2
    elseif op == ARG then
      top = top + 1
      vals[top] = context
      i = i + 1
    elseif op == TABLE_OPEN then
      nb = nb + 1
      bases[nb] = top
      node_at[nb] = -1
      nt = nt + 1
      tables[nt] = {}
      i = i + 1
    elseif op == FIELD then
      local b = bases[nb]
      nb = nb - 1
      tables[nt][fields[e[i + 1]]] = vals[b + 1]
      top = b
      i = i + 2
    elseif op == TABLE_CLOSE then
      local b = bases[nb]
      nb = nb - 1
      local t = tables[nt]
      tables[nt] = nil
      nt = nt - 1
      for j = b + 1, top do t[j - b] = vals[j] end
      top = b + 1
      vals[top] = t
      i = i + 1
    elseif op == PICK then
      local b = bases[nb]
      nb = nb - 1
      vals[b + 1] = vals[b + e[i + 1]]
      top = b + 1
      i = i + 2
    else
      error("grammar engine: unknown event " .. tostring(op))
    end
  end
  if nvalues == 0 then return end_pos end
  return vals[1]
end

-- The native program of each rewritten grammar text (false: LPeg only).
local native_by_text = {}

-- What the replay needs of a compiled program; false when the program calls a
-- function the definitions do not have.
local function engine_of(program)
  local names, fields, constants = peg_engine.tables(program)
  local functions, node_types, checks_packs, actions, leaf_types = {}, {}, {}, {}, {}
  for i, name in ipairs(names) do
    local fn = DEFS[name]
    if type(fn) ~= "function" then return false end
    functions[i] = fn
    -- Every function has an entry in each table (false when it does not apply), so
    -- the replay looks them up in the tables' array parts.
    node_types[i], checks_packs[i], leaf_types[i] = false, false, false
    -- The replay builds the nodes of these two itself (see replay).
    local kind, node_type = match(name, "^(%a+)_([%a_][%w_]*)$")
    if kind == "Node" or kind == "Tree" then
      node_types[i] = node_type
      checks_packs[i] = kind == "Tree"
      -- Actions get a stub, so they never take the one-text shortcut.
      if node_type ~= "Action" then leaf_types[i] = node_type end
    end
    actions[i] = name == "action_of"
  end
  return {program = program, functions = functions, fields = fields, constants = constants,
    node_types = node_types, checks_packs = checks_packs, actions = actions,
    leaf_types = leaf_types}
end

local function native_program(text)
  local engine = native_by_text[text]
  if engine == nil then
    engine = false
    local compiled, program = pcall(peg_engine.compile, text)
    if not compiled then program = nil end
    if program then engine = engine_of(program) end
    native_by_text[text] = engine
  end
  return engine
end

-- The program of each grammar file's text that the executable carries compiled for
-- the engine (see grammar_cache; false: none): neither the rewriting nor compiling
-- is then done again.
local carried_by_peg = {}

local function carried_engine(peg)
  local engine = carried_by_peg[peg]
  if engine == nil then
    local program = grammar_cache.find_program(peg)
    engine = program and engine_of(program) or false
    carried_by_peg[peg] = engine
  end
  return engine
end

-- Compiled grammars by grammar text: the seven version files are usually
-- identical, and compiling one costs more than the rest of start-up.
local compiled_by_text = {}
local rewritten_by_text = {}

local function rewritten(peg)
  local text = rewritten_by_text[peg]
  if not text then
    text = rewrite_typed_rules(peg)
    rewritten_by_text[peg] = text
  end
  return text
end

-- The engine for the grammar file text `peg`: the program the executable carries for
-- it, or else one compiled from the rewritten text.
local function native_engine(peg)
  local engine = not grammar_cache.recording() and carried_engine(peg)
  if not engine then engine = native_program(rewritten(peg)) end
  return engine
end

local function lpeg_pattern(peg)
  local pattern = compiled_by_text[peg]
  if not pattern then
    -- The executable may carry this grammar compiled at build time (by this same
    -- code, so the image is looked up by the grammar file's own text).
    pattern = grammar_cache.find(peg, DEFS)
    if not pattern then
      -- `re` is required only here: a start-up with the grammars compiled in the
      -- executable never loads it.
      pattern = require("re").compile(rewritten(peg), DEFS)
      grammar_cache.compiled(peg, pattern, DEFS)
    end
    compiled_by_text[peg] = pattern
  end
  return pattern
end

local MAX_INPUT_WITHOUT_GC = 4 * 1024 * 1024

local function nested_error(filename, message)
  return "File " .. filename .. " is nested too deeply to parse (" .. message .. ")"
end

-- `options.engine`: "lpeg" keeps to LPeg, "native" uses the native engine whenever it
-- runs the grammar; without it the default above decides. The second result tells
-- whether the native engine is used.
-- Compiling a grammar for the native engine costs as much as LPeg parsing some 50
-- KB with a grammar the executable carries compiled (start-up and most runs parse
-- far less). Without a choice of engine, such a grammar stays with LPeg until its
-- parsers have been given this much text; the text that reaches it, and all after
-- it, go to the native engine. When the executable also carries the grammar's
-- program for the engine, moving costs only restoring it, about as much as LPeg
-- parsing 1 KB, so a far smaller amount of text is enough.
local NATIVE_AFTER_BYTES = 32768
local NATIVE_AFTER_BYTES_CARRIED = 2048
local given_by_text = {}

function make_parser(peg, make_tree, options)
  local wanted = options and options.engine
  local native_ok = has_engine and has_ffi
    and (wanted == "native" or (wanted ~= "lpeg" and native_wanted))
  local recording = grammar_cache.recording()
  local pattern, deferred
  local native_after = NATIVE_AFTER_BYTES
  if native_ok and wanted == nil and parser_choice ~= "native" and not recording then
    pattern = compiled_by_text[peg] or grammar_cache.find(peg, DEFS)
    if pattern then
      compiled_by_text[peg] = pattern
      if grammar_cache.holds_program(peg) then native_after = NATIVE_AFTER_BYTES_CARRIED end
      deferred = (given_by_text[peg] or 0) < native_after
    end
  end
  local engine = native_ok and not deferred and native_engine(peg)
  if recording and engine then grammar_cache.compiled_program(peg, engine.program) end
  if not engine and not pattern or recording then pattern = lpeg_pattern(peg) end
  make_tree = make_tree or default_make_tree
  local function lpeg_parse(input, filename, context)
    pattern = pattern or lpeg_pattern(peg)
    local ok, result = pcall(pattern.match, pattern, input, 1, context)
    indexed_subject, line_starts, line_spaces = nil, nil, nil
    if not ok then
      if type(result) == "string" and find(result, "stack overflow", 1, true) then
        error(nested_error(filename, result), 0)
      end
      error(result, 0)
    end
    return result
  end
  local function native_parse(input, filename, context)
    local ran, status, events, n, nvalues, buffer, stop = pcall(peg_engine.match, engine.program, input)
    if not ran then
      return lpeg_parse(input, filename, context)
    elseif status == "matched" then
      -- Nearly all the replay allocates is the tree it returns (three quarters of
      -- it for the environment's node maker): collection cycles while it runs
      -- would only trace that growing tree again and again. The collector runs
      -- again right after, so only very large sources keep it going meanwhile.
      local pause_gc = #input <= MAX_INPUT_WITHOUT_GC and collectgarbage("isrunning")
      if pause_gc then collectgarbage("stop") end
      local ok, result = pcall(replay, engine, events, n, nvalues, buffer, input, context, stop)
      if pause_gc then collectgarbage("restart") end
      if ok then return result end
      if result == NOT_ONE then return lpeg_parse(input, filename, context) end
      error(result, 0)
    elseif status == "failed" then
      return nil
    elseif status == "too deep" then
      error(nested_error(filename, events), 0)
    end
    return lpeg_parse(input, filename, context)
  end
  local parse_with = engine and native_parse or lpeg_parse
  return function(input, filename)
    input = tostring(input)
    filename = filename or "???"
    if deferred then
      local given = (given_by_text[peg] or 0) + #input
      given_by_text[peg] = given
      if given >= native_after then
        deferred = false
        engine = native_engine(peg)
        if engine then parse_with = native_parse end
      end
    end
    local context = {make_tree = make_tree, filename = filename, file = input}
    local result = parse_with(input, filename, context)
    if result == nil or type(result) == "number" then
      error("File " .. filename .. " failed to parse:\n" .. input)
    end
    return result
  end, engine and true or false
end

end
define_parsers()

return make_parser
