-- Syntax tree nodes: construction, stubs, equality, rendering, rewriting,
-- matching and traversal.
local T = require "testing"
local SyntaxTree = require "syntax_tree"
local Source = require("code_obj").Source
local Dict = require("containers").Dict

local function node(type_, ...) return SyntaxTree({type = type_, source = Source("t", 1, 2)}, ...) end
local function var(name) return node("Var", name) end
local function action(...) return node("Action", ...) end
local function num(n) return node("Number", n) end

-- Construction adopts the table and reads a source given as text.
do
  local t = {type = "Action", source = "@f.ovk[3:9]", stub = "stale"}
  local n = SyntaxTree(t, "say", var("x"))
  T.ok("constructor adopts its table", n == t and rawequal(n, t))
  T.eq("source text becomes a Source", {n.source.filename, n.source.start, n.source.stop}, {"f.ovk", 3, 9})
  T.ok("source is a Source", Source:is_instance(n.source))
  T.eq("children set from arguments", {#n, n[1]}, {2, "say"})
  T.eq("stub replaces a given one", n.stub, "say")
  T.ok("is_instance", SyntaxTree:is_instance(n) and not SyntaxTree:is_instance({type = "Var"}))
  T.eq("no type still a node", getmetatable(SyntaxTree{}) == SyntaxTree.__base, true)
  T.eq("type name of values", SyntaxTree.__base.__type, "a Syntax Tree")
end

T.cases("stubs", {
  {"words only", action("say", "hi"), "say hi"},
  {"argument first", action(var("x"), "as", "lua"), "1 as lua"},
  {"trailing arguments dropped", action("lua", ">", var("x")), "lua >"},
  {"arguments between words", action("add", var("k"), "=", var("v")), "add 1 ="},
  {"arguments only", action(var("f"), num("1")), ""},
  {"repeated words kept", action("a", var("x"), "a", var("y"), "a"), "a 1 a 2 a"},
  {"method call", node("MethodCall", var("l"), action("add", num("1")), action("x", var("y"), "y")), "0, add; x 1 y"},
  -- Stubs are remembered by shape: shapes that begin alike must not share a stub.
  {"a shorter shape after a longer one", action("say", var("x")), "say"},
  {"a longer shape after a shorter one", action("say", var("x"), "to", var("y")), "say 1 to"},
  {"a word where an argument was", action("say", "x", "to", var("y")), "say x to"},
  {"the same shape again", action("say", num("2"), "to", num("3")), "say 1 to"},
  {"a text argument is an argument", action("say", node("Text", "to")), "say"},
}, function(row) return row[2]:get_stub(), row[3] end)

-- Far more shapes than are remembered at once: every stub is still right, also
-- those of shapes seen before the store was dropped.
do
  local wrong = {}
  for round = 1, 2 do
    for i = 1, 25000 do
      local a = action("w" .. i, var("x"), "end")
      if a.stub ~= "w" .. i .. " 1 end" then wrong[#wrong + 1] = round .. ":" .. a.stub end
    end
  end
  T.eq("stubs of many shapes", wrong, {})
end

T.raises("blocks have no stub", function() node("Block"):get_stub() end, "Blocks do not have stubs")
T.raises("get_args only on actions", function() node("List"):get_args() end,
  "Only actions and method calls have arguments")
-- An assertion: the message is exactly the text, with no position in front of it,
-- wherever the call comes from.
do
  local ok, message = pcall(function() local args = node("Block"):get_args(); return args end)
  T.eq("get_args failure carries no position", {ok, message},
    {false, "Only actions and method calls have arguments"})
end
T.raises("as_var only on Var", function() node("Text", "x"):as_var() end, "assertion failed!")

do
  local a = action("foo", var("x"))
  a:add("bar")
  T.eq("add updates an action's stub", a.stub, "foo 1 bar")
  local b = node("Block")
  b.stub = "x"
  b:add(a)
  T.eq("add removes stub from others", {b.stub, #b}, {nil, 1})
  local m = node("MethodCall", var("t"), action("f", var("a")), action(var("b"), "g", var("c")))
  T.eq("method call arguments", m:get_args(), {m[1], m[2][2], m[3][1], m[3][3]})
  T.eq("as_var of an action name", node("Var", action("double")):as_var(), "double")
end

T.cases("equality ignores fields and positions", {
  {"same shape at other spans", SyntaxTree({type = "Var", source = Source("a", 1, 3)}, "x"),
    SyntaxTree({type = "Var", source = Source("b", 9, 12)}, "x"), true},
  {"stub field ignored", action("say", var("x")), (function()
    local a = action("say", var("x"))
    a.stub = "nonsense"
    return a
  end)(), true},
  {"different types", node("Var", "x"), node("Text", "x"), false},
  {"different child counts", action("a"), action("a", "b"), false},
  {"nested difference", action("a", num("1")), action("a", num("2")), false},
  {"number and text children differ", num(1), num("1"), false},
}, function(row) return row[2] == row[3], row[4] end)

T.cases("tostring and as_lua", {
  {tostring(action("say", node("Text", "hi\n"))), 'Action{"say", Text{"hi\\n"}, stub="say"}'},
  {tostring(SyntaxTree({type = "Number", source = "x", hex = true}, "0xFF")), 'Number{"0xFF", hex=true}'},
  {SyntaxTree({type = "Var", source = Source("f", 2, 4)}, "x"):as_lua(),
    'SyntaxTree{"x", [ "source"]=Source("f", 2, 4), [ "type"]="Var"}'},
  {SyntaxTree({type = "Number", source = Source("f", 1)}, 5):as_lua(),
    'SyntaxTree{5, [ "source"]=Source("f", 1), [ "type"]="Number"}'},
  {SyntaxTree({type = "Number", source = Source("f", 1)}, 0.1):as_lua(),
    'SyntaxTree{0.1, [ "source"]=Source("f", 1), [ "type"]="Number"}'},
}, function(row) return row[1], row[2] end)

-- A number is written as briefly as it reads back exactly.
T.cases("as_lua numbers read back", {{1 / 3}, {2 ^ 60 + 2 ^ 10}, {-1e-300}, {1 / 0}, {-1 / 0}},
  function(row)
    local code = SyntaxTree({type = "Number", source = Source("f", 1)}, row[1]):as_lua()
    local rebuilt = load("return " .. code, "as_lua", "t",
      {SyntaxTree = SyntaxTree, Source = Source})()
    return rebuilt[1], row[1]
  end)

do
  local code = action("say", var("x")):as_lua()
  local rebuilt = load("return " .. code, "as_lua", "t",
    {SyntaxTree = SyntaxTree, Source = Source})()
  T.ok("as_lua rebuilds an equal tree", rebuilt == action("say", var("x")) and rebuilt.stub == "say")
  T.raises("as_lua of an unsupported field",
    function() SyntaxTree({type = "Var", source = Source("f", 1), f = print}, "x"):as_lua() end,
    "Not supported: ")
end

-- Rewriting.
do
  local tree = action("say", action(var("x"), "+", var("y")), node("Text", "s"))
  T.ok("nil everywhere gives the same object", tree:with(function() end) == tree
    and rawequal(tree:with(function() end), tree))
  T.eq("false for the root gives nil", tree:with(function(t) if t == tree then return false end end), nil)
  T.ok("false for a child keeps the tree", rawequal(tree:with(function(t)
    if t.type == "Text" then return false end
  end), tree))

  local seven = SyntaxTree({type = "Number", source = Source("r", 50, 51)}, "7")
  local out = tree:with({x = seven, y = false})
  T.eq("replacement table", tostring(out), 'Action{"say", Action{Number{"7"}, "+", Var{"y"}, stub="1 +"}, Text{"s"}, stub="say"}')
  T.ok("replacement carries the old span", out[2][1].source == tree[2][1].source)
  T.ok("unchanged subtrees are shared", rawequal(out[3], tree[3]))
  T.ok("the original is untouched", tree[2][1].type == "Var")

  local commented = var("x")
  commented.comments = {"note"}
  local replaced = action("f", commented):with({x = num("1")})
  T.eq("comments carried to the replacement", replaced[2].comments, {"note"})

  local renamed = tree:with(function(t)
    if t.type == "Action" and t[2] == "+" then return action(t[1], "-", t[3]) end
  end)
  T.eq("replacement action stub recomputed", renamed[2].stub, "1 -")
  T.eq("non-tree result returned as is", tree:with(function() return 42 end), 42)

  -- The formatter walks subtrees by yielding from the rewrite function.
  local seen = {}
  local co = coroutine.wrap(function() tree:with(coroutine.yield) end)
  for t in co do seen[#seen + 1] = t.type end
  T.eq("with yields through a coroutine in pre-order", seen, {"Action", "Action", "Var", "Var", "Text"})

  -- Children that Lua keeps in a table's hash part (here: set after several named
  -- fields, last one first) are still visited in child order.
  local t = {type = "Block", source = Source("t", 1, 2)}
  t.f1, t.f2 = 1, 2
  t[3] = var("c")
  t[1] = var("a")
  t[2] = var("b")
  SyntaxTree(t)
  local names = {}
  t:with(function(n) if n.type == "Var" then names[#names + 1] = n[1] end end)
  T.eq("with visits children in order", names, {"a", "b", "c"})
end

-- Matching.
do
  local pattern = action(var("a"), "+", var("a"))
  local same = action(num("1"), "+", num("1"))
  local m = same:matching(pattern)
  T.ok("repeated Var binds equal subtrees", m and m.a == num("1"))
  T.ok("bindings are a Dict", getmetatable(m) == getmetatable(Dict{}))
  T.eq("repeated Var with different subtrees", action(num("1"), "+", num("2")):matching(pattern), nil)
  T.eq("different stub", action(num("1"), "-", num("1")):matching(pattern), nil)
  local single = same:matching(var("whole"))
  T.ok("single Var pattern gives a plain table", single.whole == same and getmetatable(single) == nil)
  T.eq("Var never matches a word", action("x", "+", num("1")):matching(action(var("w"), "+", var("n"))), nil)
end

-- Traversal and contains.
do
  local tree = node("Block", action("a", var("x")), node("List", num("1"), num("2")))
  local function collect(co)
    local out = {}
    while true do
      local ok, t = coroutine.resume(co)
      assert(ok, t)
      if t == nil then break end
      out[#out + 1] = t.type .. (type(t[1]) == "string" and ":" .. t[1] or "")
    end
    return out
  end
  local expected = {"Block", "Action:a", "Var:x", "List", "Number:1", "Number:2"}
  T.eq("depth_first order", collect(tree:depth_first()), expected)
  T.eq("breadth_first is the same walk", collect(tree:breadth_first()), expected)
  T.ok("contains a deep node", tree:contains(num("2")) and not tree:contains(num("3")))
  local holder = node("Block")
  holder.extra = var("hidden")
  T.ok("contains looks through named fields", holder:contains(var("hidden")))
end

-- The parser's quick makers give what the node maker gives, for every number of
-- children, and nothing when a child is missing.
do
  local function made_by_maker(node_type, children, start, stop)
    local t = {type = node_type, start = start, stop = stop}
    for j, c in ipairs(children) do t[j] = c end
    return SyntaxTree.make_tree(t, {filename = "q.ovk"})
  end
  local function described(x)
    if type(x) ~= "table" then return x end
    return {getmetatable(x) == SyntaxTree.__base, getmetatable(x.source) == Source, x.type,
      x.source.filename, x.source.start, x.source.stop, x.stub, T.show({table.unpack(x)})}
  end
  local words = {"say", var("a"), "to", num("2"), "and", var("b"), "then", "stop"}
  local rows = {}
  for k = 0, #words do
    local children = {table.unpack(words, 1, k)}
    rows[#rows + 1] = {"Block of " .. k, "Block", children}
    rows[#rows + 1] = {"Action of " .. k, "Action", children}
  end
  T.cases("quick makers", rows, function(row)
    local vals = {"below"}
    for j, c in ipairs(row[3]) do vals[j + 1] = c end
    local k = #row[3]
    local got = row[2] == "Action" and SyntaxTree.action_of(vals, 1, k, "q.ovk", 4, 9)
      or SyntaxTree.node_of(vals, 1, k, row[2], "q.ovk", 4, 9)
    return described(got), described(made_by_maker(row[2], row[3], 4, 9))
  end)
  T.eq("a one-text node", described(SyntaxTree.leaf_of("x", "Var", "q.ovk", 2, 3)),
    described(made_by_maker("Var", {"x"}, 2, 3)))
  local holes = {}
  for k = 2, 8 do
    for gap = 1, k - 1 do
      local vals = {}
      for j = 1, k do vals[j] = j ~= gap and "w" or nil end
      holes[#holes + 1] = {SyntaxTree.node_of(vals, 0, k, "Block", "q.ovk", 1, 2),
        SyntaxTree.action_of(vals, 0, k, "q.ovk", 1, 2)}
    end
  end
  T.eq("a missing child makes no node", holes, (function()
    local none = {}
    for j = 1, #holes do none[j] = {} end
    return none
  end)())
end

-- The quick makers build each Source in place, as its constructor lays it out. A
-- Source laid out any other way must still be made by its own constructor: the module
-- loaded again beside a stand-in Source with named fields gives nodes of that Source.
do
  local real_code_obj, real_tree = package.loaded.code_obj, package.loaded.syntax_tree
  local Named = {}
  Named.__index = Named
  setmetatable(Named, {__call = function(_, filename, start, stop)
    return setmetatable({filename = filename, start = start, stop = stop}, Named)
  end})
  package.loaded.code_obj = setmetatable({Source = Named}, {__index = real_code_obj})
  package.loaded.syntax_tree = nil
  local loaded, Fresh = pcall(require, "syntax_tree")
  package.loaded.code_obj, package.loaded.syntax_tree = real_code_obj, real_tree
  assert(loaded, Fresh)
  local vals = {"say", "hi", "now"}
  T.cases("a Source of another layout", {
    {"one-text node", Fresh.leaf_of("x", "Var", "q.ovk", 2, 3), 2, 3},
    {"node", Fresh.node_of(vals, 0, 2, "Block", "q.ovk", 1, 4), 1, 4},
    {"node of five", Fresh.node_of({1, 2, 3, 4, 5}, 0, 5, "List", "q.ovk", 1, 9), 1, 9},
    {"action", Fresh.action_of(vals, 1, 2, "q.ovk", 5, 8), 5, 8},
  }, function(row)
    local s = row[2].source
    return {getmetatable(s) == Named, rawget(s, "filename"), rawget(s, "start"), rawget(s, "stop")},
      {true, "q.ovk", row[3], row[4]}
  end)
end

-- A node's source text: an entry stored for the node wins; otherwise its file is
-- read through Files (in-memory files included) at every lookup, and nothing read is
-- kept, so a file that changes is seen changed.
do
  local Files = require "files"
  Files.spoof("tree source.ovk", "say hello")
  local n = SyntaxTree({type = "Var", source = Source("tree source.ovk", 5, 10)}, "x")
  local lookups = SyntaxTree.source_code_for_tree
  T.eq("own text read from the file", {n:get_source_file(), n:get_source_code()},
    {"say hello", "hello"})
  T.eq("a lookup keeps nothing", rawget(lookups, n), nil)
  Files.spoof("tree source.ovk", "say HELLO")
  T.eq("the file is read afresh", n:get_source_code(), "HELLO")
  lookups[n] = "1234world"
  T.eq("a stored text wins", {n:get_source_file(), n:get_source_code()}, {"1234world", "world"})
  T.eq("the lookup table is weak in its keys", getmetatable(lookups).__mode, "k")
  local lost = SyntaxTree({type = "Var", source = Source("no such file here.ovk", 1, 2)}, "x")
  T.eq("an unreadable file gives no text", lost:get_source_file(), nil)
  T.ok("and no source code", not pcall(lost.get_source_code, lost))
end

T.done()
