-- Syntax tree nodes: construction, stubs, equality, Lua rendering, rewriting
-- (`with`), pattern matching and traversal. Trees are plain tables sharing one
-- method table; the parser, the compiler, the formatter and programs all use it.
--
-- Named children, by node type (use these instead of bare indices):
--
--   SyntaxTree.children.MethodCall.target    == 1   (methods are 2..n)
--   SyntaxTree.children.EscapedOrvek.escaped == 1
--   SyntaxTree.children.DictEntry.key        == 1
--   SyntaxTree.children.DictEntry.value      == 2   (absent means true)
--   SyntaxTree.children.Index.key            == 1
--   SyntaxTree.children.IndexChain.target    == 1   (keys are 2..n)
--   SyntaxTree.children.Number.value         == 1   (literal text, e.g. "1_000")
--   SyntaxTree.children.Var.name             == 1   (a string, or an Action)
--   SyntaxTree.children.Comment.text         == 1
--
-- FileChunks, Block, Action, Text, List and Dict hold a plain sequence.
--
-- Nothing here may put a C function between a caller and a function it calls
-- back (no pcall, string.gsub callbacks or table.sort comparators around user
-- code): the formatter yields through `with` from inside a coroutine.

require "text"
local containers = require "containers"
local code_obj = require "code_obj"

local List, Dict = containers.List, containers.Dict
local Source = code_obj.Source

local type, pairs, tostring, getmetatable, setmetatable, error, assert =
  type, pairs, tostring, getmetatable, setmetatable, error, assert
local has_new_table, new_table = pcall(require, "table.new")
if not has_new_table then new_table = function() return {} end end
local concat, sort, format = table.concat, table.sort, string.format
local yield, cocreate = coroutine.yield, coroutine.create

local base = {__type = "a Syntax Tree"}
base.__index = base

local SyntaxTree = {__base = base}

local function is_node(x)
  return type(x) == "table" and getmetatable(x) == base
end

function SyntaxTree:is_instance(x) -- luacheck: ignore 212
  return is_node(x)
end

SyntaxTree.children = {
  MethodCall = {target = 1},
  EscapedOrvek = {escaped = 1},
  DictEntry = {key = 1, value = 2},
  Index = {key = 1},
  IndexChain = {target = 1},
  Number = {value = 1},
  Var = {name = 1},
  Comment = {text = 1},
}

-- Lookup from a node to the full text of its file. Stored entries win; a miss
-- reads the file afresh and remembers nothing, so edited files are seen.
SyntaxTree.source_code_for_tree = setmetatable({}, {
  __mode = "k",
  __index = function(_, node)
    local Files = require "files"
    return Files.read(node.source.filename)
  end,
})

-- Keys of a node that are not children, sorted so renderings never depend on
-- hash order.
local function named_keys(t, skip_type_and_source)
  local n, keys = #t, {}
  for k in pairs(t) do
    if not (type(k) == "number" and k >= 1 and k <= n and k % 1 == 0) then
      if not (skip_type_and_source and (k == "type" or k == "source")) then
        keys[#keys + 1] = k
      end
    end
  end
  local names = {}
  for i = 1, #keys do names[i] = {tostring(keys[i]), keys[i]} end
  -- Plain string comparison: no Lua comparator function, see the header.
  local strs = {}
  local by_str = {}
  for i = 1, #names do
    local s = names[i][1]
    if by_str[s] == nil then
      by_str[s] = {}
      strs[#strs + 1] = s
    end
    local bucket = by_str[s]
    bucket[#bucket + 1] = names[i][2]
  end
  sort(strs)
  local out = {}
  for i = 1, #strs do
    local bucket = by_str[strs[i]]
    for j = 1, #bucket do out[#out + 1] = bucket[j] end
  end
  return out
end

local function lua_literal(s)
  return s:as_lua()
end

-- Every Action node gets its stub as it is made: the pieces are gathered in one
-- table kept for the purpose, and argument numbers are made once.
local stub_parts = {}
local ARG_NUMBER = setmetatable({}, {__index = function(numbers, n)
  local text = tostring(n)
  numbers[n] = text
  return text
end})

local function stub_from_parts(t)
  local n, argnum, last_word = 0, 0, 0
  for i = 1, #t do
    local c = t[i]
    n = n + 1
    if type(c) == "string" then
      stub_parts[n] = c
      last_word = n
    else
      argnum = argnum + 1
      stub_parts[n] = ARG_NUMBER[argnum]
    end
  end
  local stub
  if last_word == 1 then
    stub = stub_parts[1]
  else
    stub = concat(stub_parts, " ", 1, last_word)
  end
  for i = 1, n do stub_parts[i] = nil end
  return stub
end

-- Stubs by the shape of an action: a tree whose edges are the action's words and,
-- for each argument, ARG; a node reached after a word keeps (under STUB) the stub of
-- every action that starts that way. Programs use few shapes over and over, so
-- walking the tree is much cheaper than joining the words again. It is dropped
-- when it grows past SHAPES_MAX nodes.
local ARG, STUB, SHAPES_MAX = true, 0, 20000
local shapes, shape_count = {}, 0

-- The shape reached from `node` by the child c (made on first use); nil once the
-- store is full.
local function shape_after(node, c)
  local child = node[type(c) == "string" and c or ARG]
  if child == nil then
    if shape_count >= SHAPES_MAX then return nil end
    child = {}
    node[type(c) == "string" and c or ARG] = child
    shape_count = shape_count + 1
  end
  return child
end

local function stub_at(at_word, t)
  if at_word == nil then return "" end
  local stub = at_word[STUB]
  if stub == nil then
    stub = stub_from_parts(t)
    at_word[STUB] = stub
  end
  return stub
end

local function stub_full(t)
  shapes, shape_count = {}, 0
  return stub_from_parts(t)
end

-- n: the number of children, when the caller knows it.
local function stub_of_action(t, n)
  n = n or #t
  if n == 0 then return "" end
  local node, at_word = shapes, nil
  local c
  if n > 7 then
    for i = 1, n do
      c = t[i]
      node = shape_after(node, c)
      if node == nil then return stub_full(t) end
      if type(c) == "string" then at_word = node end
    end
    return stub_at(at_word, t)
  end
  -- Actions of up to seven children (nearly all of them) are walked without a loop,
  -- which keeps the code that makes them in one compiled stretch.
  c = t[1]
  node = shape_after(node, c)
  if node == nil then return stub_full(t) end
  if type(c) == "string" then at_word = node end
  if n == 1 then return stub_at(at_word, t) end
  c = t[2]
  node = shape_after(node, c)
  if node == nil then return stub_full(t) end
  if type(c) == "string" then at_word = node end
  if n == 2 then return stub_at(at_word, t) end
  c = t[3]
  node = shape_after(node, c)
  if node == nil then return stub_full(t) end
  if type(c) == "string" then at_word = node end
  if n == 3 then return stub_at(at_word, t) end
  c = t[4]
  node = shape_after(node, c)
  if node == nil then return stub_full(t) end
  if type(c) == "string" then at_word = node end
  if n == 4 then return stub_at(at_word, t) end
  c = t[5]
  node = shape_after(node, c)
  if node == nil then return stub_full(t) end
  if type(c) == "string" then at_word = node end
  if n == 5 then return stub_at(at_word, t) end
  c = t[6]
  node = shape_after(node, c)
  if node == nil then return stub_full(t) end
  if type(c) == "string" then at_word = node end
  if n == 6 then return stub_at(at_word, t) end
  c = t[7]
  node = shape_after(node, c)
  if node == nil then return stub_full(t) end
  if type(c) == "string" then at_word = node end
  return stub_at(at_word, t)
end

-- The methods of trees are made by a function run once, not at the module's top level:
-- a closure made there reaches the module's locals through that function's upvalues,
-- instead of the VM searching every open upvalue of this long module for each local
-- it captures.
local function define_methods()

function base:get_stub()
  if self.type == "Action" then
    return stub_of_action(self)
  elseif self.type == "MethodCall" then
    local stubs = {}
    for i = 2, #self do stubs[#stubs + 1] = self[i]:get_stub() end
    return "0, " .. concat(stubs, "; ")
  end
  error(tostring(self.type) .. "s do not have stubs", 2)
end

local function construct(t, ...)
  if type(t.source) == "string" then t.source = Source:from_string(t.source) end
  setmetatable(t, base)
  for i = 1, select("#", ...) do t[i] = (select(i, ...)) end
  if t.type == "Action" then t.stub = stub_of_action(t) end
  return t
end

setmetatable(SyntaxTree, {
  __call = function(_, t, ...) return construct(t, ...) end,
})

-- The node maker parsers are given: a node's span becomes its Source.
function SyntaxTree.make_tree(t, context)
  t.source = Source(context.filename, t.start, t.stop)
  t.start, t.stop = nil, nil
  return construct(t)
end

-- The node makers below make each node's Source the way Source's constructor does
-- ({filename, start, stop} under Source's metatable) in their own code. The parser's
-- replay calls them from its hot loop; a small function called there from the
-- interpreter again and again is given up by the JIT, and with it every trace that
-- would go through it later, so the node makers ran in the interpreter. Should a
-- Source ever be made another way, the constructor is called instead.
local probe = Source("f", 1, 2)
local SOURCE_AS_ARRAY = getmetatable(probe) == Source and rawget(probe, 1) == "f"
  and rawget(probe, 2) == 1 and rawget(probe, 3) == 2
probe = nil -- luacheck: ignore 311
local function new_source(_, filename, start, stop)
  if SOURCE_AS_ARRAY then return setmetatable({filename, start, stop}, Source) end
  return Source(filename, start, stop)
end

-- What SyntaxTree.make_tree makes, from a table holding only the node's children
-- (made with room for two named fields, four for an Action): the parser's replay
-- builds nodes this way when it is given that maker, with no fields to add and
-- remove again.
function SyntaxTree.node_from(t, node_type, filename, start, stop)
  t.type = node_type
  t.source = new_source(Source, filename, start, stop)
  setmetatable(t, base)
  if node_type == "Action" then t.stub = stub_of_action(t) end
  return t
end

-- The same from the k values vals[b+1] .. vals[b+k], without a table to fill first;
-- nil when one of them is nil (the caller then makes the node its own way). A
-- constructor that names the fields makes the table with its keys already in place,
-- which costs far less than adding them one by one, so the usual sizes each have one.
-- Its fields hold constants at first: a precompiled chunk keeps the keys of a
-- constructor only where their values are constants, and without them the table is
-- rehashed to take its fields.
-- Sizes up to seven take their values without a loop: a loop here becomes a trace of
-- its own, whose exit cannot return to the replay's frame, so the rest of each such
-- node (and of the replay's step) ran in the interpreter. Each size reads only its own
-- values: above them lies whatever an earlier node left on the stack, and the compiled
-- code checks the type of every value it reads, so reading those leftovers sent it
-- down ever more side paths.
local action_of

function SyntaxTree.node_of(vals, b, k, node_type, filename, start, stop)
  -- An Action also has its stub: action_of makes it with room for that field too.
  if node_type == "Action" then return action_of(vals, b, k, filename, start, stop) end
  local t
  if k == 1 then
    local v1 = vals[b + 1]
    if v1 == nil then return nil end
    t = {false, type = false, source = false}
    t[1] = v1
  elseif k == 2 then
    local v1, v2 = vals[b + 1], vals[b + 2]
    if v1 == nil or v2 == nil then return nil end
    t = {false, false, type = false, source = false}
    t[1], t[2] = v1, v2
  elseif k == 3 then
    local v1, v2, v3 = vals[b + 1], vals[b + 2], vals[b + 3]
    if v1 == nil or v2 == nil or v3 == nil then return nil end
    t = {false, false, false, type = false, source = false}
    t[1], t[2], t[3] = v1, v2, v3
  elseif k <= 0 then
    t = {type = false, source = false}
  elseif k == 4 then
    local v1, v2, v3, v4 = vals[b + 1], vals[b + 2], vals[b + 3], vals[b + 4]
    if v1 == nil or v2 == nil or v3 == nil or v4 == nil then return nil end
    t = {false, false, false, false, type = false, source = false}
    t[1], t[2], t[3], t[4] = v1, v2, v3, v4
  elseif k == 5 then
    local v1, v2, v3, v4 = vals[b + 1], vals[b + 2], vals[b + 3], vals[b + 4]
    local v5 = vals[b + 5]
    if v1 == nil or v2 == nil or v3 == nil or v4 == nil then return nil end
    if v5 == nil then return nil end
    t = {false, false, false, false, false, type = false, source = false}
    t[1], t[2], t[3], t[4] = v1, v2, v3, v4
    t[5] = v5
  elseif k == 6 then
    local v1, v2, v3, v4 = vals[b + 1], vals[b + 2], vals[b + 3], vals[b + 4]
    local v5, v6 = vals[b + 5], vals[b + 6]
    if v1 == nil or v2 == nil or v3 == nil or v4 == nil then return nil end
    if v5 == nil or v6 == nil then return nil end
    t = {false, false, false, false, false, false, type = false, source = false}
    t[1], t[2], t[3], t[4] = v1, v2, v3, v4
    t[5], t[6] = v5, v6
  elseif k == 7 then
    local v1, v2, v3, v4 = vals[b + 1], vals[b + 2], vals[b + 3], vals[b + 4]
    local v5, v6, v7 = vals[b + 5], vals[b + 6], vals[b + 7]
    if v1 == nil or v2 == nil or v3 == nil or v4 == nil then return nil end
    if v5 == nil or v6 == nil or v7 == nil then return nil end
    t = {false, false, false, false, false, false, false, type = false, source = false}
    t[1], t[2], t[3], t[4] = v1, v2, v3, v4
    t[5], t[6], t[7] = v5, v6, v7
  else
    t = new_table(k, 2)
    for j = 1, k do
      local v = vals[b + j]
      if v == nil then return nil end
      t[j] = v
    end
  end
  t.type = node_type
  if SOURCE_AS_ARRAY then
    t.source = setmetatable({filename, start, stop}, Source)
  else
    t.source = Source(filename, start, stop)
  end
  return setmetatable(t, base)
end

-- A node of one text, as node_of makes it.
function SyntaxTree.leaf_of(text, node_type, filename, start, stop)
  local t = {false, type = false, source = false}
  t[1], t.type = text, node_type
  if SOURCE_AS_ARRAY then
    t.source = setmetatable({filename, start, stop}, Source)
  else
    t.source = Source(filename, start, stop)
  end
  return setmetatable(t, base)
end

-- An Action node from the k values vals[b+1] .. vals[b+k], as node_of makes it.
action_of = function(vals, b, k, filename, start, stop)
  local t
  if k == 3 then
    local v1, v2, v3 = vals[b + 1], vals[b + 2], vals[b + 3]
    if v1 == nil or v2 == nil or v3 == nil then return nil end
    t = {false, false, false, type = false, source = false, stub = false}
    t[1], t[2], t[3] = v1, v2, v3
  elseif k == 2 then
    local v1, v2 = vals[b + 1], vals[b + 2]
    if v1 == nil or v2 == nil then return nil end
    t = {false, false, type = false, source = false, stub = false}
    t[1], t[2] = v1, v2
  elseif k == 1 then
    local v1 = vals[b + 1]
    if v1 == nil then return nil end
    t = {false, type = false, source = false, stub = false}
    t[1] = v1
  elseif k <= 0 then
    t = {type = false, source = false, stub = false}
  elseif k == 4 then
    local v1, v2, v3, v4 = vals[b + 1], vals[b + 2], vals[b + 3], vals[b + 4]
    if v1 == nil or v2 == nil or v3 == nil or v4 == nil then return nil end
    t = {false, false, false, false, type = false, source = false, stub = false}
    t[1], t[2], t[3], t[4] = v1, v2, v3, v4
  elseif k == 5 then
    local v1, v2, v3, v4 = vals[b + 1], vals[b + 2], vals[b + 3], vals[b + 4]
    local v5 = vals[b + 5]
    if v1 == nil or v2 == nil or v3 == nil or v4 == nil then return nil end
    if v5 == nil then return nil end
    t = {false, false, false, false, false, type = false, source = false, stub = false}
    t[1], t[2], t[3], t[4] = v1, v2, v3, v4
    t[5] = v5
  elseif k == 6 then
    local v1, v2, v3, v4 = vals[b + 1], vals[b + 2], vals[b + 3], vals[b + 4]
    local v5, v6 = vals[b + 5], vals[b + 6]
    if v1 == nil or v2 == nil or v3 == nil or v4 == nil then return nil end
    if v5 == nil or v6 == nil then return nil end
    t = {false, false, false, false, false, false,
      type = false, source = false, stub = false}
    t[1], t[2], t[3], t[4] = v1, v2, v3, v4
    t[5], t[6] = v5, v6
  elseif k == 7 then
    local v1, v2, v3, v4 = vals[b + 1], vals[b + 2], vals[b + 3], vals[b + 4]
    local v5, v6, v7 = vals[b + 5], vals[b + 6], vals[b + 7]
    if v1 == nil or v2 == nil or v3 == nil or v4 == nil then return nil end
    if v5 == nil or v6 == nil or v7 == nil then return nil end
    t = {false, false, false, false, false, false, false,
      type = false, source = false, stub = false}
    t[1], t[2], t[3], t[4] = v1, v2, v3, v4
    t[5], t[6], t[7] = v5, v6, v7
  else
    t = new_table(k, 4)
    for j = 1, k do
      local v = vals[b + j]
      if v == nil then return nil end
      t[j] = v
    end
  end
  t.type = "Action"
  if SOURCE_AS_ARRAY then
    t.source = setmetatable({filename, start, stop}, Source)
  else
    t.source = Source(filename, start, stop)
  end
  setmetatable(t, base)
  t.stub = stub_of_action(t, k)
  return t
end
SyntaxTree.action_of = action_of

function base:__tostring()
  local parts = {}
  for i = 1, #self do
    local c = self[i]
    parts[i] = type(c) == "string" and lua_literal(c) or tostring(c)
  end
  local keys = named_keys(self, true)
  for i = 1, #keys do
    local k = keys[i]
    local v = self[k]
    parts[#parts + 1] = tostring(k) .. "=" .. (type(v) == "string" and lua_literal(v) or tostring(v))
  end
  return tostring(self.type) .. "{" .. concat(parts, ", ") .. "}"
end

function base.__eq(a, b)
  if getmetatable(a) ~= base or getmetatable(b) ~= base then return false end
  if a.type ~= b.type then return false end
  local n = #a
  if n ~= #b then return false end
  for i = 1, n do
    if a[i] ~= b[i] then return false end
  end
  return true
end

-- A number as briefly as it reads back exactly: 0.1 stays 0.1, and 1/3 keeps every
-- digit it needs.
local function number_as_lua(v)
  if v % 1 == 0 and v > -2^53 and v < 2^53 then return format("%d", v) end
  if v ~= v then return "(0/0)" end
  if v == 1 / 0 then return "(1/0)" elseif v == -1 / 0 then return "(-1/0)" end
  for digits = 14, 16 do
    local short = format("%." .. digits .. "g", v)
    if tonumber(short) == v then return short end
  end
  return format("%.17g", v)
end

local function value_as_lua(v)
  if type(v) == "number" then return number_as_lua(v) end
  local mt = getmetatable(v)
  if type(mt) == "table" and rawget(mt, "as_lua") then return mt.as_lua(v) end
  if type(v) == "boolean" then return tostring(v) end
  if (type(v) == "table" or type(v) == "string") and type(v.as_lua) == "function" then
    return v:as_lua()
  end
  error("Not supported: " .. tostring(v), 0)
end

function base:as_lua()
  local parts = {}
  for i = 1, #self do parts[i] = value_as_lua(self[i]) end
  local keys = named_keys(self, false)
  for i = 1, #keys do
    local k = keys[i]
    parts[#parts + 1] = "[ " .. value_as_lua(k) .. "]=" .. value_as_lua(self[k])
  end
  return "SyntaxTree{" .. concat(parts, ", ") .. "}"
end

function base:get_source_file()
  return SyntaxTree.source_code_for_tree[self]
end

function base:get_source_code()
  local file = self:get_source_file()
  local stop = self.source.stop
  return file:sub(self.source.start, stop and stop - 1 or -1)
end

function base:add(...)
  local n = #self
  for i = 1, select("#", ...) do self[n + i] = (select(i, ...)) end
  if self.type == "Action" then
    self.stub = stub_of_action(self)
  else
    self.stub = nil
  end
end

function base:get_args()
  local args = {}
  if self.type == "Action" then
    for i = 1, #self do
      if type(self[i]) ~= "string" then args[#args + 1] = self[i] end
    end
  elseif self.type == "MethodCall" then
    args[1] = self[1]
    for i = 2, #self do
      local m = self[i]
      for j = 1, #m do
        if type(m[j]) ~= "string" then args[#args + 1] = m[j] end
      end
    end
  else
    -- an assertion: the message alone, with no position in front
    error("Only actions and method calls have arguments", 0)
  end
  return args
end

function base:as_var()
  assert(self.type == "Var")
  local name = self[1]
  if type(name) == "string" then return name end
  return name:get_stub()
end

local function shallow_copy(t)
  local c = {}
  for k, v in pairs(t) do c[k] = v end
  return c
end

local function copy_comments(comments)
  local c = {}
  for i = 1, #comments do c[i] = comments[i] end
  return List(c)
end

local rewrite

-- Rewrites the child `v` held under `k`; a child that comes out different is put in
-- `changes` (made on the first change), which is given back.
local function with_change(changes, k, v, fn)
  local new = rewrite(v, fn)
  if new ~= nil and not (is_node(new) and new == v) then
    changes = changes or {}
    changes[k] = new
  end
  return changes
end

rewrite = function(node, fn)
  local result = fn(node)
  if result == false then return nil end
  if is_node(result) then
    local t = shallow_copy(result)
    t.source = node.source
    if node.comments then t.comments = copy_comments(node.comments) end
    return construct(t)
  elseif result ~= nil then
    return result
  end
  -- Children in order first (Lua may keep some of them in the hash part, where
  -- `pairs` would visit them in any order), then the named fields.
  local changes
  local n = #node
  for k = 1, n do
    local v = node[k]
    if is_node(v) then changes = with_change(changes, k, v, fn) end
  end
  for k, v in pairs(node) do
    if is_node(v) and not (type(k) == "number" and k >= 1 and k <= n and k % 1 == 0) then
      changes = with_change(changes, k, v, fn)
    end
  end
  if not changes then return node end
  local t = shallow_copy(node)
  for k, v in pairs(changes) do t[k] = v end
  return construct(t)
end

function base:with(fn)
  if type(fn) == "table" then
    local replacements = fn
    fn = function(t)
      if t.type == "Var" then
        local r = replacements[t:as_var()]
        if r then return r end
      end
    end
  end
  return rewrite(self, fn)
end

function base:contains(subtree)
  if self == subtree then return true end
  for _, v in pairs(self) do
    if is_node(v) and v:contains(subtree) then return true end
  end
  return false
end

local function match(tree, pattern)
  if pattern.type == "Var" then return {[pattern:as_var()] = tree} end
  if tree.type ~= pattern.type then return nil end
  if tree.type == "Action" and tree.stub ~= pattern.stub then return nil end
  local n = #tree
  if n ~= #pattern then return nil end
  local bindings = {}
  for i = 1, n do
    local a, p = tree[i], pattern[i]
    if type(a) ~= type(p) then return nil end
    if is_node(a) and is_node(p) then
      local sub = match(a, p)
      if sub == nil then return nil end
      for name, value in pairs(sub) do
        local old = bindings[name]
        if old == nil then
          bindings[name] = value
        elseif old ~= value then
          return nil
        end
      end
    elseif a ~= p then
      return nil
    end
  end
  return bindings
end

function base:matching(pattern)
  if pattern.type == "Var" then return match(self, pattern) end
  local bindings = match(self, pattern)
  if bindings == nil then return nil end
  return Dict(bindings)
end

function base:_depth_first()
  yield(self)
  for i = 1, #self do
    local c = self[i]
    if is_node(c) then c:_depth_first() end
  end
end
base._breadth_first = base._depth_first

function base:depth_first()
  return cocreate(function() self:_depth_first() end)
end
base.breadth_first = base.depth_first

end
define_methods()

return SyntaxTree
