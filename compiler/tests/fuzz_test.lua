-- Random trees of the shapes the grammar builds, with Error nodes anywhere: each
-- one must either compile or fail with an error box, never with a Lua error from
-- inside the compiler. The generator is seeded, so a failure repeats.

package.path = (debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or ".") .. "/?.lua;"
  .. package.path
local T = require "testing"
local S = require "compiler_support"
require "builtin_metatables"

local FILE = ('say "hi"\n    foo $x, bar\n[1, 2, {.a = 3}]\n'):rep(4)
S.Files.spoof("t.ovk", FILE)

-- A small deterministic generator (so runs do not depend on math.random's state).
local seed = 12345
local function rand(n)
  seed = (seed * 1103515245 + 12345) % 2147483648
  return seed % n + 1
end
local function pick(list) return list[rand(#list)] end

local function source()
  local start = rand(#FILE)
  return ("@t.ovk[%d:%d]"):format(start, start + rand(12))
end

local function node(kind, ...)
  return S.SyntaxTree({type = kind, source = source()}, ...)
end

local WORDS = {"say", "foo", "+", "-", "*", "^", "and", "or", "Lua", "lua", ">", "=", "as",
  "test", "use", "run", "export", "is", "jit", "if", "end", "...", "1", "x2A", "é"}
-- Word runs that hit bootstrap rules, with the places their arguments go.
local STUBS = {{"Lua", 0}, {"Lua", 1}, {"lua", ">", 1}, {"=", "lua", 1}, {1, "as", "lua"},
  {"use", 1}, {"export", 1}, {"run", 1}, {"test", 1}, {"is", "jit"}, {1}, {1, 1, 1},
  {1, "+", 1}, {"-", 1}, {1, "*", 1, "+", 1}}

local expr, block

local function error_node()
  local t = node("Error")
  if rand(4) > 1 then t.error = pick{"Unclosed (", "Bad indentation", "Stray )"} end
  if rand(2) == 1 then t.hint = "Fix it" end
  return t
end

local function text(depth)
  local t = node("Text")
  for _ = 1, rand(4) - 1 do
    if rand(3) == 1 and depth > 0 then
      t[#t + 1] = rand(4) == 1 and block(depth - 1) or expr(depth - 1)
    else
      t[#t + 1] = pick{"", "hi", "a\"b", "\\n", ("z"):rep(90), "é\n"}
    end
  end
  return t
end

local function action(depth)
  local t = node("Action")
  if rand(2) == 1 then
    for _, part in ipairs(pick(STUBS)) do
      if part == 1 then
        t[#t + 1] = expr(depth - 1)
      elseif part ~= 0 then
        t[#t + 1] = part
      end
    end
  else
    for _ = 1, rand(4) do
      t[#t + 1] = (rand(2) == 1 or depth <= 0) and pick(WORDS) or expr(depth - 1)
    end
  end
  return S.SyntaxTree(t)
end

local function index(depth)
  return node("Index", rand(2) == 1 and node("Text", pick{"name", "end", "a b", "_x"})
    or expr(depth - 1))
end

local makers = {
  Var = function(depth)
    if depth > 0 and rand(4) == 1 then return node("Var", action(depth - 1)) end
    if depth > 0 and rand(4) == 1 then
      return node("Var", node("MethodCall", expr(depth - 1), action(depth - 1)))
    end
    return node("Var", pick{"x", "my var", "end", "é", "..."})
  end,
  Number = function()
    local t = node("Number", pick{"1", "1_000", "0xFF", "1.5", "-3", "1e-3"})
    if rand(3) == 1 then t.hex = true end
    return t
  end,
  Text = text,
  List = function(depth)
    local t = node("List")
    for _ = 1, rand(4) - 1 do
      local r = rand(6)
      t[#t + 1] = r == 1 and block(depth - 1) or r == 2 and node("Comment", "note")
        or expr(depth - 1)
    end
    return t
  end,
  Dict = function(depth)
    local t = node("Dict")
    for _ = 1, rand(4) - 1 do
      local r = rand(6)
      if r == 1 then
        t[#t + 1] = block(depth - 1)
      elseif r == 2 then
        t[#t + 1] = index(depth)
      elseif r == 3 then
        t[#t + 1] = node("Comment", "note")
      else
        local entry = node("DictEntry", index(depth))
        if rand(3) > 1 then entry[2] = expr(depth - 1) end
        t[#t + 1] = entry
      end
    end
    return t
  end,
  IndexChain = function(depth)
    local t = node("IndexChain", expr(depth - 1))
    for _ = 1, rand(3) do t[#t + 1] = rand(4) == 1 and expr(depth - 1) or index(depth) end
    return t
  end,
  Action = action,
  MethodCall = function(depth)
    local t = node("MethodCall", expr(depth - 1))
    for _ = 1, rand(3) do t[#t + 1] = rand(8) == 1 and error_node() or action(depth - 1) end
    return t
  end,
  EscapedOrvek = function(depth)
    return node("EscapedOrvek", rand(5) == 1 and node("EscapedOrvek", expr(depth - 1))
      or expr(depth - 1))
  end,
  Error = error_node,
}
local KINDS = {"Var", "Number", "Text", "List", "Dict", "IndexChain", "Action", "Action",
  "MethodCall", "EscapedOrvek", "Error"}

expr = function(depth)
  if depth <= 0 then return makers[pick{"Var", "Number", "Text"}](0) end
  return makers[pick(KINDS)](depth)
end

block = function(depth)
  local t = node("Block")
  for _ = 1, rand(4) - 1 do
    local r = rand(8)
    t[#t + 1] = r == 1 and node("Comment", "c\nd") or r == 2 and error_node()
      or expr(depth)
  end
  return t
end

-- A failure is acceptable when the raised text is a box that reached the box maker
-- (a parse error keeps the raising position in front of it).
local function boxed(msg)
  for _, record in ipairs(S.records) do
    local box = S.format_error(record)
    if msg == box or msg:sub(-#box) == box then return true end
  end
  return false
end

local bad = 0
for round = 1, 3000 do
  local tree = rand(3) == 1 and block(3) or expr(4)
  S.records = {}
  local ok, err = pcall(S.compiler.compile, S.env(), tree)
  if not ok and not boxed(tostring(err)) then
    bad = bad + 1
    if bad <= 5 then
      T.ok("round " .. round .. " fails with a box", false,
        "  tree: " .. tostring(tree) .. "\n  error: " .. tostring(err))
    end
  end
end
T.eq("trees that failed without a box", bad, 0)

T.done()
