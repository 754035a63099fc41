-- The compiler: the Lua text each kind of tree compiles to (every layout decision),
-- the rule protocol, the errors it raises as boxes, and fail_at's four locations.

package.path = (debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or ".") .. "/?.lua;"
  .. package.path
local T = require "testing"
local S = require "compiler_support"
require "builtin_metatables"

local A, B, V, N, Tx = S.Action, S.Block, S.Var, S.Number, S.Text
local L, D, E, I, IC = S.List, S.Dict, S.DictEntry, S.Index, S.IndexChain
local MC, ESC, CM = S.MethodCall, S.EscapedOrvek, S.Comment
local LuaCode, Source, Files = S.LuaCode, S.Source, S.Files
local compile, fail_at = S.compiler.compile, S.compiler.fail_at

-- The file every fixture node points into.
local FILE = 'say "hi"\nsay "there"\nfoo $x\n'
Files.spoof("t.ovk", FILE)

local function code(lua) return function() return LuaCode(lua) end end

-- Rules some cases need besides the bootstrap ones.
local extra = {
  ["..."] = code("..."),
  ["long string"] = code("[==[x]==]"),
  ["if"] = code("if x then y() end"),
  ["stmt"] = code("x = 1;"),
  ["append"] = code("append"),
  ["1 -"] = code("SUB"),
  ["0, special"] = function(_, _, target, arg)
    return LuaCode("special(", S.compile(target), ", ", S.compile(arg), ")")
  end,
  -- Variadic: serves "x 1 and 2 and 3" and every longer run of "and".
  ["and"] = function(env, _, ...)
    local out = LuaCode("(")
    for i = 1, select("#", ...) do
      if i > 1 then out:add(" and ") end
      out:add(compile(env, (select(i, ...))))
    end
    out:add(")")
    return out
  end,
  -- Fixed arity under a word-set key: never used for repeated words.
  ["or"] = function() return LuaCode("WRONG") end,
  ["same"] = function(_, tree) return tree end,
  ["x y"] = function(_, tree, ...) return select("#", ...) >= 0 and tree end,
  ["swap"] = function(_, _, a, b) return S.Action("pair", b, a) end,
  ["with local"] = function()
    local c = LuaCode("y = 1")
    c:add_free_vars({"y"})
    return c
  end,
}

local function with_fields(tree, fields)
  for k, v in pairs(fields) do tree[k] = v end
  return tree
end

local a30, b30, c30 = ("a"):rep(30), ("b"):rep(30), ("c"):rep(30)

local cases = {
  -- Default call form and its wrapping.
  {"plain call", A("say", Tx("hi")), 'say("hi")'},
  {"no arguments", A("foo"), "foo()"},
  {"mangled stub", A(V"x", "as", "text"), "_1_as_text(x)"},
  {"keyword stub", A("if"), "_if()", rules = false},
  {"args within the line", A("f", Tx(a30), Tx(b30)), ('f("%s", "%s")'):format(a30, b30)},
  {"argument past column 80 wraps", A("f", Tx(a30), Tx(b30), Tx(c30)),
    ('f("%s", "%s",\n    "%s")'):format(a30, b30, c30)},
  {"first argument too long", A("f", Tx(("z"):rep(90))), 'f(\n    "' .. ("z"):rep(90) .. '")'},
  {"block argument of one statement is its value", A("f", B(A("a")), V"x"), "f(a(), x)"},
  {"empty block argument is nil", A("f", B(), V"x"), "f(nil, x)"},
  {"empty block as the only argument is nothing", A("f", B()), "f()"},
  {"empty block as an operand", A(B(), "+", N(1)), "nil + 1"},
  {"empty block as an entry's value", D(E(I(Tx"x"), B())), "a_Dict{x=nil}"},
  {"empty block argument of a method", MC(V"x", A("m", B(), N(2))), "x:m(nil, 2)"},
  {"empty block argument after the called value", A(V"f", B(), N(1)), "f(nil, 1)"},
  {"block argument of several statements", A("f", B(A("a"), A("b"))),
    "f((function()\n    a();\n    b();\nend)())"},
  {"a long block argument wraps, and the line goes on after it",
    A("f", B(A("a"), A("b"), A("c"), A("d"), A("e"), A("g"), A("h"), A("i"), A("j"), A("k"),
      A("l"), A("m")), V"x"),
    "f(\n    (function()\n        a();\n        b();\n        c();\n        d();\n"
    .. "        e();\n        g();\n        h();\n        i();\n        j();\n        k();\n"
    .. "        l();\n        m();\n    end)(), x)"},
  -- Arithmetic on operator-only actions.
  {"binary operator", A(V"a", "+", V"b"), "a + b"},
  {"nested operations keep their grouping", A(V"a", "*", A(V"b", "+", V"c")), "a * (b + c)"},
  {"chained operators", A(V"a", "+", V"b", "*", V"c", "-", N"1_0"), "a + b * c - 10"},
  {"unary minus", A("-", V"x"), "- x"},
  {"a rule beats arithmetic", A(V"a", "-", V"b"), "SUB"},
  {"not arithmetic: += has '='", A(V"x", "+=", N"1"), "_1_x2Bx3D(x, 1)"},
  {"not arithmetic: ends with an argument number", A("#", V"x"), "x23(x)"},
  -- Rules and word-set stubs.
  {"variadic rule under the word set", A(V"a", "and", V"b", "and", V"c"), "(a and b and c)"},
  {"fixed rule under the word set is ignored", A(V"a", "or", V"b", "or", V"c"),
    "_1_or_2_or(a, b, c)"},
  {"rule returning its own tree gives a plain call", A("same", V"x"), "same(x)"},
  {"word-set rule returning its tree calls the word-set name", A("x", V"a", "y", V"b", "x"),
    "x_y(a, b)"},
  {"rule returning another tree compiles that tree", A("swap", V"a", V"b"), "pair(b, a)"},
  -- Method calls.
  {"one method", MC(V"list", A("add", N"5")), "list:add(5)"},
  {"text target is parenthesized", MC(Tx("x"), A("uppercase")), '("x"):uppercase()'},
  {"call target is parenthesized", MC(A("f", V"x"), A("g")), "(f(x)):g()"},
  {"index-chain target stays bare", MC(IC(V"a", I(N"1")), A("m")), "a[1]:m()"},
  -- A target in parentheses followed only by calls needs no more of them; operands
  -- in parentheses are not one expression.
  {"method on a method of a text", MC(MC(Tx("hi"), A("uppercase")), A("reversed")),
    '("hi"):uppercase():reversed()'},
  {"chain of three methods", MC(MC(MC(V"x", A("a")), A("b")), A("c")), "(x:a()):b():c()"},
  {"method on operands in parentheses", MC(A(A(V"a", "+", V"b"), "*", A(V"c", "+", V"d")), A("f")),
    "((a + b) * (c + d)):f()"},
  {"method on a text holding a parenthesis", MC(MC(Tx(")"), A("f")), A("g")), '(")"):f():g()'},
  {"three methods", MC(V"x", A("add", N"5"), A("add", N"6"), A("pop")),
    "(function(_self)\n    _self:add(5)\n    _self:add(6)\n    return _self:pop()\nend)(x)"},
  {"method rule", MC(V"t", A("special", N"1")), "special(t, 1)"},
  -- Escaped code.
  {"escaped variable", ESC(V"x"), 'SyntaxTree{"x", source= "@t.ovk[1:2]", type= "Var"}'},
  {"escaped action holds the variable's value, or the variable while it has none",
    ESC(A("foo", V"x")),
    'SyntaxTree{"foo",\n    (x == nil and SyntaxTree{"x", source= "@t.ovk[1:2]", type= "Var"} or x),'
    .. '\n    source= "@t.ovk[1:2]", stub= "foo", type= "Action"}'},
  {"doubly escaped", ESC(ESC(V"x")),
    'SyntaxTree{SyntaxTree{"x", source= "@t.ovk[1:2]", type= "Var"},\n    source= '
    .. '"@t.ovk[1:2]", type= "EscapedOrvek"}'},
  {"escaped number child", ESC(N(5)), 'SyntaxTree{5, source= "@t.ovk[1:2]", type= "Number"}'},
  {"escaped number child keeps its digits", ESC(N(1 / 3)),
    'SyntaxTree{0.3333333333333333, source= "@t.ovk[1:2]", type= "Number"}'},
  {"escaped infinite number child", ESC(N(1 / 0)),
    'SyntaxTree{(1/0), source= "@t.ovk[1:2]", type= "Number"}'},
  {"escaped fields: truth values, odd keys; no comments", ESC(with_fields(N"0xF",
      {hex = true, ["odd key"] = "v", comments = {"a note"}})),
    'SyntaxTree{"0xF", hex= true, ["odd key"]= "v", source= "@t.ovk[1:2]",\n    '
    .. 'type= "Number"}'},
  -- Blocks and statement ends.
  {"statements get semicolons", B(A("a"), A("b")), "a();\nb();"},
  {"code ending in end gets none", B(A("if"), A("a")), "if x then y() end\na();"},
  {"code ending in ; gets none", B(A("stmt")), "x = 1;"},
  {"a word ending in end is not end", B(A("append")), "append;"},
  {"comments get one too", B(CM("note")), "-- note;"},
  {"empty block", B(), ""},
  -- Texts.
  {"empty text", Tx(), '""'},
  {"one string of any length", Tx(("q"):rep(200)), '"' .. ("q"):rep(200) .. '"'},
  {"escapes", Tx('a"b\n\\'), [["a\"b\n\\"]]},
  {"interpolation cuts runs at 80 bytes", Tx(("a"):rep(100), V"x"),
    'Text("' .. ("a"):rep(80) .. '",\n  "' .. ("a"):rep(20) .. '", x)'},
  {"consecutive strings form one run", Tx("ab", "cd", V"x", "e"), 'Text("abcd", x, "e")'},
  {"only empty strings", Tx("", ""), '""'},
  {"empty runs give no piece", Tx("", V"x"), "Text(x)"},
  {"block in text", Tx("n=", B(A("add", V"x"))),
    'Text("n=", a_List(function(add)\n    add(x);\nend):joined())'},
  -- Lists and dictionaries.
  {"empty list", L(), "a_List{}"},
  {"empty dict", D(), "a_Dict{}"},
  {"list items", L(N"1", N"2", Tx("x")), 'a_List{1, 2, "x"}'},
  {"list with a builder between items", L(N"1", B(A("add", V"x")), N"2"),
    "a_List{1} + a_List(function(add)\n    add(x);\nend) + a_List{2}"},
  {"builder declares its locals", L(B(A("with", "local"))),
    "a_List(function(add)\n    local y;\n    y = 1;\nend)"},
  {"dict entries", D(E(I(Tx"name"), Tx"x"), I(Tx"done"), E(I(Tx"two words"), N"2"),
      E(I(N"1"), Tx"one")),
    'a_Dict{name="x", done=true, ["two words"]=2, [1]="one"}'},
  {"keyword key in brackets", D(E(I(Tx"end"), N"1")), 'a_Dict{["end"]=1}'},
  {"entry without value", D(E(I(Tx"x"))), "a_Dict{x=true}"},
  {"entry with a bare key tree", D(E(Tx"x", N"1")), "a_Dict{x=1}"},
  {"key text in two pieces", D(E(I(Tx("na", "me")), N"1"), E(Tx("_x", "1"), N"2")),
    'a_Dict{[Text("name")]=1, [Text("_x1")]=2}'},
  {"variable key", D(E(I(V"k"), N"3")), "a_Dict{[k]=3}"},
  {"dict builder", D(B(A("add", V"k"))),
    "a_Dict(function(add, add_1_x3D)\n    add(k);\nend)"},
  {"comment item ends its line", L(N"1", CM("note"), N"2"),
    "a_List{\n    1, -- note\n    2\n}"},
  {"long list wraps", L(Tx(a30), Tx(b30), Tx(c30), N"1"),
    ('a_List{\n    "%s", "%s", "%s",\n        1\n}'):format(a30, b30, c30)},
  -- Index chains.
  {"field", IC(V"p", I(Tx"name")), "p.name"},
  {"number key", IC(V"l", I(N"1")), "l[1]"},
  {"variable key", IC(V"d", I(V"k")), "d[k]"},
  {"text key with a space", IC(V"d", I(Tx"a b")), 'd["a b"]'},
  {"keyword field", IC(V"t", I(Tx"end")), 't["end"]'},
  {"field text in two pieces", IC(V"p", I(Tx("na", "me"))), 'p[Text("name")]'},
  {"key code starting with [", IC(V"t", I(A("long", "string"))), "t[ [==[x]==]]"},
  {"several keys", IC(V"a", I(Tx"b"), I(N"2"), I(V"c")), "a.b[2][c]"},
  {"element that is not an Index", IC(V"x", Tx"y"), "x.y"},
  {"call target", IC(A("f", V"x"), I(Tx"y")), "f(x).y"},
  {"text target", IC(Tx"abc", I(N"1")), '("abc")[1]'},
  {"dict target", IC(D(), I(Tx"x")), "(a_Dict{}).x"},
  {"long-bracket target", IC(A("long", "string"), I(N"1")), "([==[x]==])[1]"},
  {"number target", IC(N"5", I(Tx"x")), "(5).x"},
  {"operator target", IC(A(V"a", "+", V"b"), I(Tx"x")), "(a + b).x"},
  {"operator target with a rule is left alone", IC(A(V"a", "-", V"b"), I(Tx"x")), "SUB.x"},
  {"varargs select", IC(A("..."), I(N"2")), "select(2, ...)"},
  -- Leaves.
  {"number separators", N"1_000_000", "1000000"},
  {"hex number", N"0xFF", "0xFF"},
  {"numeric child", N(1.5), "1.5"},
  {"variable", V"x", "x"},
  {"variable with spaces", V"my var", "my_var"},
  {"keyword variable", V"end", "_end"},
  {"action variable", V(A("double")), "double"},
  {"field variable", V(MC(V"obj", A("field"))), "obj.field"},
  {"comment lines", CM("hi\nthere"), "-- hi\n-- there"},
}

local function case_env(row)
  return S.env(row.rules ~= false and extra or nil)
end

T.cases("compiles to", cases, function(row)
  return S.compile(row[2], case_env(row)), row[3]
end)

-- Every compiled case must be Lua the VM accepts.
T.cases("generated Lua loads", cases, function(row)
  local ok, err = S.loads(S.compile(row[2], case_env(row)))
  return ok or err, true
end)

-- The operator-mix lookup: asked for a stub and for a word set that have no rule of
-- their own, before the arithmetic case; a rule stored under the key comes first.
do
  local function mix_rule(_, _, ...) return LuaCode("MIX" .. select("#", ...)) end
  local served = {["p q"] = true, ["-"] = true, ["or"] = true, ["p"] = true}
  local rules = {
    ["(operator mix)"] = function(key) return served[key] and mix_rule or nil end,
    ["or"] = function() return LuaCode("WRONG") end,
    ["p"] = function() return LuaCode("FIXED") end,
  }
  T.cases("operator mix", {
    {"a word set the lookup serves", A(V"a", "q", V"b", "p", V"c"), "MIX3"},
    {"the stub itself, before the arithmetic case", A("-", V"x"), "MIX1"},
    {"arithmetic the lookup does not serve", A(V"a", "+", V"b"), "a + b"},
    {"a fixed rule under the word set still means no rule", A(V"a", "or", V"b", "or", V"c"),
      "_1_or_2_or(a, b, c)"},
    {"a rule under the stub itself wins", A("p", V"x"), "FIXED"},
    {"a word set it does not serve is a call", A(V"a", "q", V"b"), "_1_q(a, b)"},
  }, function(row)
    return S.compile(row[2], S.env(rules)), row[3]
  end)
end

-- Buffers carry their node's source; a rule's buffer without one gets the action's.
do
  local tree = S.at("@t.ovk[10:20]", A("is", "jit"))
  T.eq("rule buffer gets the action's source", compile(S.env(), tree).source, tree.source)
  local var = S.at("@t.ovk[3:5]", V"x")
  T.eq("node buffer carries the node's source", compile(S.env(), var).source, var.source)
end

-- Escaped code rebuilds the tree at run time: a variable's current value inside
-- an action, the variable node itself when escaped alone.
do
  local function run(tree, vars)
    local env = setmetatable(vars, {__index = _G})
    env.SyntaxTree = S.SyntaxTree
    return assert(load("return " .. S.compile(tree), "=esc", "t", env))()
  end
  local built = run(ESC(A("foo", V"x")), {x = 42})
  T.ok("escaped action is a tree", S.SyntaxTree:is_instance(built))
  T.eq("escaped action holds the value", {built.type, built.stub, built[1], built[2]},
    {"Action", "foo", "foo", 42})
  local pattern = run(ESC(A("greet", V"who", "with", V"what")), {})
  T.eq("unset variables stay variable nodes, leaving no hole",
    {#pattern, pattern.stub, pattern[2].type, pattern[2][1], pattern[4][1]},
    {4, "greet 1 with", "Var", "who", "what"})
  local falsy = run(ESC(A("foo", V"x")), {x = false})
  T.eq("a false value is a value", falsy[2], false)
  local literal = run(ESC(A("say", Tx"hi", N"3")), {})
  T.eq("literal texts and numbers stay nodes, not words",
    {literal.stub, literal[2].type, literal[2][1], literal[3].type}, {"say", "Text", "hi", "Number"})
  local var = run(ESC(V"x"), {})
  T.eq("escaped variable is the Var node", {var.type, var[1]}, {"Var", "x"})
  T.eq("its source is a Source", tostring(var.source), "@t.ovk[1:2]")
end

-- Rules are called with the environment, the tree and the argument trees.
do
  local seen
  local env = S.env{["pair 1 with"] = function(e, tree, ...)
    seen = {e, tree, select("#", ...), ...}
    return LuaCode("ok")
  end}
  local a, b = V"a", V"b"
  local tree = A("pair", a, "with", b)
  compile(env, tree)
  T.ok("rule receives env, tree, arguments",
    seen[1] == env and seen[2] == tree and seen[3] == 2 and seen[4] == a and seen[5] == b)
end

-- Compile errors: what reaches the box maker, and that the raised text is the box.
local function box_of(record)
  return S.format_error(record)
end

do
  -- A rule defined in a chunk named like generated code, so its file and line are known.
  local rule = assert(load("\n\nreturn function() end", "@lib/x.ovk[5:90]"))()
  local env = S.env{["broken"] = rule, ["0, broken"] = rule}
  local tree = A("broken", V"x")
  local msg, record = S.failure(function() compile(env, tree) end)
  T.eq("nil rule result: record", record and {record.title, record.error, record.hint,
      record.filename, record.start, record.stop}, {"Compile error",
    "The compile-time action here (broken) failed to return any value.",
    "Look at the implementation of (broken) in lib/x.ovk:3 and make sure it's returning "
      .. "something.", "t.ovk", 1, 2})
  T.eq("nil rule result: raised box", msg, record and box_of(record))
  msg, record = S.failure(function() compile(env, MC(V"x", A("broken"))) end)
  T.eq("nil method rule result", record and record.error,
    "The compile-time method here (0, broken) failed to return any value.")
  T.eq("nil method rule raised box", msg, record and box_of(record))
end

do
  local calls = 0
  local env = S.env{["count"] = function() calls = calls + 1; return LuaCode("c()") end}
  local err = S.Error("Unclosed (", "Add a )", "@t.ovk[10:18]")
  local msg, record = S.failure(function()
    compile(env, B(A("count"), A("count"), err, A("count")))
  end)
  T.eq("error in a block compiles no statement", calls, 0)
  T.eq("parse error record", record and {record.title, record.error, record.hint,
      record.source, record.start, record.stop, record.filename},
    {"Parse error", "Unclosed (", "Add a )", FILE, 10, 18, "t.ovk"})
  local box = record and box_of(record) or "?"
  T.ok("parse error keeps the raising position in front of the box",
    msg and #msg > #box and msg:sub(-#box) == box, msg)
end

T.cases("plain errors", {
  {"nil tree", nil, "No tree was passed in."},
  {"file chunks", S.FileChunks(B()), "Can't convert FileChunks to a single block of lua, "
    .. "since each chunk's compilation depends on the earlier chunks"},
  {"unknown type", S.SyntaxTree{type = "Bogus"}, "Unknown type: Bogus"},
}, function(row)
  local msg = S.failure(function() compile(S.env(), row[2]) end)
  return msg and msg:sub(-#row[3]), row[3]
end)

do
  local rule = function() return 42 end
  local ok, err = pcall(compile, S.env{["num"] = rule}, A("num"))
  T.ok("rule returning a number raises the VM's field error", not ok
    and tostring(err):find("index", 1, true) ~= nil, tostring(err))
  local ok2, err2 = pcall(compile, S.env{["boom"] = function() error("mine", 0) end}, A("boom"))
  T.eq("a rule's own error passes through", {ok2, err2}, {false, "mine"})
end

-- The upgrade hook runs for trees older than the environment's version only.
do
  local calls = {}
  local function env_with_hook()
    local env = S.env()
    env.ORVEK_VERSION = {7, 0, 0}
    env._1_upgraded_from_2_to = function(tree, version, current)
      calls[#calls + 1] = {version, current}
      return A("upgraded")
    end
    return env
  end
  local function old(version)
    local tree = A("old")
    tree.version = version
    return tree
  end
  T.cases("upgrade hook", {
    {"older major", {6}, "upgraded()", 1},
    {"same major", {7}, "old()", 0},
    {"older minor", {6, 9}, "upgraded()", 1},
    {"newer", {8}, "old()", 0},
    {"no version", nil, "old()", 0},
  }, function(row)
    calls = {}
    local got = S.compile(old(row[2]), env_with_hook())
    return {got, #calls}, {row[3], row[4]}
  end)
  calls = {}
  S.compile(old({6}), env_with_hook())
  T.eq("hook gets the version and the current version", calls[1], {{6}, {7, 0, 0}})
  local env = S.env()
  env.ORVEK_VERSION = {7, 0, 0}
  T.eq("no hook: compiled as it is", S.compile(old({6}), env), "old()")
end

-- fail_at: the four kinds of location, the message split, and missing files.
Files.spoof("f.ovk", "one\ntwo two\nthree\n")
local function at(where, message)
  local msg, record = S.failure(function() fail_at(where, message) end)
  return msg, record
end

T.cases("fail_at locations", {
  {"tree", S.at("@f.ovk[5:8]", V"x"), 5, 8},
  {"Source", Source("f.ovk", 2, 3), 2, 3},
  {"source text", "@f.ovk[9:12]", 9, 12},
  {"debug record for line 3", {short_src = "f.ovk", currentline = 3}, 13, 18},
  {"debug record for line 1", {short_src = "f.ovk", currentline = 1}, 1, 4},
}, function(row)
  local msg, record = at(row[2], "Oops: bad")
  local ok = record and msg == box_of(record)
  return {ok, record and record.filename, record and record.start, record and record.stop,
      record and record.source},
    {true, "f.ovk", row[3], row[4], "one\ntwo two\nthree\n"}
end)

T.cases("fail_at message split", {
  {"title, error and hint", "Compile error: It broke. Hint: Fix it.",
    {"Compile error", "It broke.", "Fix it."}},
  {"error and hint", "It broke Hint: Fix it.", {"Failure", "It broke", "Fix it."}},
  {"title and error", "Bad thing: it broke", {"Bad thing", "it broke"}},
  {"no colon, no hint", "it broke", {"Failure", "it broke"}},
  {"line feeds count as spaces", "Title:\nbody\nHint: this", {"Title", "body", "this"}},
}, function(row)
  local _, record = at("@f.ovk[1:2]", row[2])
  return record and {record.title, record.error, record.hint}, row[3]
end)

T.cases("fail_at failures", {
  {"span in an unreadable file", "@no/such.ovk[1:2]", "Can't find file: no/such.ovk"},
  {"debug record of an unreadable file", {short_src = "no/such", currentline = 1},
    "Could not find no/such"},
  {"not a location", {foo = 1}, "assertion failed!"},
}, function(row)
  local msg = at(row[2], "x")
  return msg and msg:find(row[3], 1, true) ~= nil, true
end)

-- A block handed to consume lets each statement go once its code is made; any other
-- block keeps its statements, and a consumed block compiles to the same code.
do
  local consume = S.compiler.consume
  local kept = B(A("a"), A("if"), V"x")
  local given = B(A("a"), A("if"), V"x")
  local seen = {}
  local rules = {["if"] = function(_, tree)
    -- the statement before this one is already let go; this one is still there
    seen[1], seen[2] = given[1], given[2] == tree
    return LuaCode("if x then y() end")
  end}
  local env = S.env(rules)
  local plain = tostring(compile(env, kept))
  T.eq("consume gives its tree back", consume(given), given)
  T.eq("a consumed block compiles to the same code", tostring(compile(env, given)), plain)
  T.eq("its statements are let go as they are compiled", {seen[1], seen[2], given[1], given[3]},
    {false, true, false, false})
  T.eq("a block not consumed keeps its statements", kept[3], V"x")
  T.eq("consuming lasts for one compile", tostring(compile(env, consume(B(A("a"))))), "a();")
  local again = B(A("b"))
  consume(again)
  compile(env, again)
  again[1] = A("c")
  T.eq("a consumed block compiled again keeps its statements",
    {tostring(compile(env, again)), again[1] ~= false}, {"c();", true})
  T.eq("only blocks are consumed", consume(A("a")).stub, "a")
end

-- A consumed block of a thousand statements or more is compiled with the collector
-- paused between the collections it runs itself: it runs again afterwards, and
-- also once the next chunk compiles when a statement failed.
do
  local consume = S.compiler.consume
  local running = {}
  local rules = {probe = function()
    running[#running + 1] = collectgarbage("isrunning")
    return LuaCode("probe()")
  end, boom = function() error("boom", 0) end}
  local env = S.env(rules)
  local function large(last)
    local statements = {}
    for i = 1, 1200 do statements[i] = A("a") end
    statements[600] = A("probe")
    statements[1200] = A(last)
    return consume(B(unpack(statements)))
  end
  compile(env, large("a"))
  T.eq("the collector is paused while a large block compiles", running[1], false)
  T.eq("and runs again once it is compiled", collectgarbage("isrunning"), true)
  T.eq("a large block that fails", pcall(compile, env, large("boom")), false)
  compile(env, consume(B(A("a"))))
  T.eq("leaves it running once the next chunk compiles", collectgarbage("isrunning"), true)
  collectgarbage("stop")
  compile(env, large("a"))
  T.eq("a collector stopped before is left stopped", collectgarbage("isrunning"), false)
  collectgarbage("restart")
end

T.done()
