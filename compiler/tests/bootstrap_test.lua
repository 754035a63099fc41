-- The bootstrap rules: the exact Lua each one emits, what the code-building forms
-- build when they run, the recorded test texts, and the errors they raise as boxes.

package.path = (debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or ".") .. "/?.lua;"
  .. package.path
local T = require "testing"
local S = require "compiler_support"

local A, B, V, N, Tx = S.Action, S.Block, S.Var, S.Number, S.Text
local I, IC = S.Index, S.IndexChain
local LuaCode, Files = S.LuaCode, S.Files

Files.spoof("t.ovk", 'say "hi"\nsay "there"\n')

local a30, b30, c30 = ("a"):rep(30), ("b"):rep(30), ("c"):rep(30)
local SRC = '"@t.ovk[1:2]"'

local BUILDER_HEAD = "(function()\n"
  .. "    local _lua = LuaCode:from(" .. SRC .. ")\n"
  .. "    local function add(...) _lua:add(...) end\n"
  .. "    local function join_with(glue)\n"
  .. "        local old_bits = _lua.bits\n"
  .. "        _lua = LuaCode:from(_lua.source)\n"
  .. "        _lua:concat_add(old_bits, glue)\n"
  .. "    end\n"

local cases = {
  -- An action of arguments only calls its first argument.
  {"variable applied to nothing", A(V"f"), "f()"},
  {"variable with arguments", A(V"f", N"1", N"2"), "f(1, 2)"},
  {"call result is parenthesized", A(A("f", V"x"), N"1"), "(f(x))(1)"},
  {"a call of a call result needs no more parentheses", A(A(A("f", V"x"), N"1"), N"2"),
    "(f(x))(1)(2)"},
  {"dotted name stays bare", A(IC(V"a", I(Tx"b")), N"1"), "a.b(1)"},
  {"no line wrapping", A(V"f", Tx(a30), Tx(b30), Tx(c30)),
    ('f("%s", "%s", "%s")'):format(a30, b30, c30)},
  -- Lua, in its three forms.
  {"Lua alone", A("Lua"), "LuaCode()"},
  {"Lua of a non-text", A("Lua", V"x"), "LuaCode:from(" .. SRC .. ", x)"},
  {"Lua of plain text", A("Lua", Tx"x = 1"), "LuaCode:from(" .. SRC .. ', "x = 1")'},
  {"Lua with an interpolated variable", A("Lua", Tx("local ", V"name", " = 1")),
    "LuaCode:from(" .. SRC .. ', "local ", name, " = 1")'},
  {"Lua pieces wrap past column 80", A("Lua", Tx(a30, V"x", b30)),
    ('LuaCode:from(%s, "%s", x,\n    "%s")'):format(SRC, a30, b30)},
  {"Lua with a nested text", A("Lua", Tx("a", Tx("b", V"y"))),
    "LuaCode:from(" .. SRC .. ', "a", LuaCode:from(' .. SRC .. ', "b", y))'},
  {"Lua with a block", A("Lua", Tx("x", B(A("add", Tx"y")))),
    "LuaCode:from(" .. SRC .. ', "x", ' .. BUILDER_HEAD
      .. '    add("y");\n    return _lua\nend)())'},
  {"Lua: a block after a wrap is indented, and the line goes on after it",
    A("Lua", Tx(a30, b30, B(A("add", Tx"y")), "z")),
    ('LuaCode:from(%s, "%s",\n    "%s", '):format(SRC, a30, b30)
      .. BUILDER_HEAD:gsub("\n", "\n    ") .. '    add("y");\n        return _lua\n    end)(), "z")'},
  -- Raw Lua.
  {"lua > text", A("lua", ">", Tx"x = 1"), "x = 1"},
  {"lua > with a variable", A("lua", ">", Tx("local ", V"n", " = 2")), "local n = 2"},
  {"lua > with a nested text", A("lua", ">", Tx("a", Tx("b", V"c"))), "abc"},
  {"lua > of a non-text compiles it", A("lua", ">", V"code"), "code"},
  {"= lua text", A("=", "lua", Tx"1 + 2"), "1 + 2"},
  {"= lua of a non-text", A("=", "lua", V"c"), "c"},
  -- Compiling and loading at run time.
  {"as lua", A(V"t", "as", "lua"), "_ENV:compile(t)"},
  {"use", A("use", Tx"foo"), '_ENV:use("foo")'},
  {"export", A("export", Tx"lib/x.ovk"), '_ENV:export("lib/x.ovk")'},
  {"run", A("run", V"src"), "_ENV:run(src)"},
  -- Named runtime values.
  {"is jit", A("is", "jit"), "jit"},
  {"orvek environment", A("orvek", "environment"), "_ENV"},
  {"orvek environment name", A("orvek", "environment", "name"), '"_ENV"'},
  {"Lua version", A("Lua", "version"), "LUA_API"},
  {"this file was run directly", A("this", "file", "was", "run", "directly"),
    "WAS_RUN_DIRECTLY"},
  {"the command line arguments", A("the", "command", "line", "arguments"),
    "COMMAND_LINE_ARGS"},
}

T.cases("emits", cases, function(row) return S.compile(row[2]), row[3] end)

T.cases("emitted Lua loads", cases, function(row)
  local ok, err = S.loads(S.compile(row[2]))
  return ok or err, true
end)

-- The loading rules flatten the argument to one text; the others nest it.
do
  local use = S.compiler.compile(S.env(), A("use", Tx"foo"))
  T.eq("use flattens its argument", type(use.bits[2]), "string")
  local as_lua = S.compiler.compile(S.env(), A(V"t", "as", "lua"))
  T.eq("as lua nests its argument", type(as_lua.bits[2]), "table")
end

-- What the code-building form builds when it runs.
do
  local function built(tree, vars)
    local env = setmetatable(vars or {}, {__index = _G})
    env.LuaCode = LuaCode
    return assert(load("return " .. S.compile(tree), "=lua", "t", env))()
  end
  local code = built(A("Lua", Tx("local ", V"name", " = 1")), {name = "z"})
  T.eq("interpolated value is added to the buffer", tostring(code), "local z = 1")
  T.eq("the buffer carries the text's source", tostring(code.source), "@t.ovk[1:2]")
  local inner = LuaCode("f(x)")
  T.eq("an interpolated buffer is nested", tostring(built(A("Lua", Tx("return ", V"c")),
    {c = inner})), "return f(x)")
  T.eq("block builder adds pieces",
    tostring(built(A("Lua", Tx("[", B(A("add", Tx"a"), A("add", Tx"b")), "]")))), "[ab]")
  T.eq("block builder joins with glue", tostring(built(A("Lua",
    Tx(B(A("add", Tx"a"), A("add", Tx"b"), A("join", "with", Tx", ")))))), "a, b")
end

-- "test" records the block's text, without its indentation, under its location.
do
  local inline = 'test: say "hi"\n'
  local indented = 'test:\n    say "hi"\n    if yes:\n        say "deeper"\n'
  Files.spoof("inline.ovk", inline)
  Files.spoof("indented.ovk", indented)
  local function test_of(name, start, text)
    local block = S.at(("@%s[%d:%d]"):format(name, start, #text + 1), B(A("say", Tx"hi")))
    return S.compile(A("test", block))
  end
  T.eq("inline test", test_of("inline.ovk", 5, inline),
    'TESTS["@inline.ovk[5:16]"] = "say \\"hi\\"\\n"')
  T.eq("indented test", test_of("indented.ovk", 5, indented),
    'TESTS["@indented.ovk[5:53]"] = "\\nsay \\"hi\\"\\nif yes:\\n    say \\"deeper\\"\\n"')
end

-- Errors raised by the rules come out as boxes at the offending node.
T.cases("rule errors", {
  {"test of a non-block", A("test", S.at("@t.ovk[6:9]", V"x")),
    {"Compile error", "This should be a Block", 6, 9}},
  {"test of nothing", S.at("@t.ovk[1:5]", A("test")),
    {"Compile error", "This should be a Block", 1, 5}},
  {"lua > of nothing", S.at("@t.ovk[1:5]", A("lua", ">")), {"Compile error",
    "This needs Lua text.", 1, 5}},
  {"use of nothing", S.at("@t.ovk[1:4]", A("use")), {"Compile error",
    "This needs a file or module name.", 1, 4}},
  {"empty action", S.at("@t.ovk[2:3]", A()), {"Compile error",
    "There is nothing here to call.", 2, 3}},
}, function(row)
  local msg, record = S.failure(function() S.compile(row[2]) end)
  return record and msg == S.format_error(record)
      and {record.title, record.error, record.start, record.stop},
    row[3]
end)

T.done()
