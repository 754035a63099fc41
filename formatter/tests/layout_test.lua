-- Multi-line layout: exact text for the layout rules of tree_to_orvek (blocks,
-- actions with continuation lines, texts in block form, lists, files, comments).
local T = require "testing"
package.path = (debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or ".") .. "/?.lua;" .. package.path
local support = require "fmt_support"
local fmt = require "orvek_decompiler"
local N = support.N
local A, V, Num, Txt, B = N.Action, N.Var, N.Number, N.Text, N.Block

local function layout(t) return fmt.tree_to_orvek(t):text() end
local a60, b30, tildes = ("a"):rep(60), ("b"):rep(30), ("~"):rep(80)
local multi = A("if", V("x"), B(A("say", Num(1)), A("say", Num(2))))
local multi_text = "if $x:\n    say 1\n    say 2"

T.cases("actions", {
  {"short block stays inline", A("foo", V("x"), B(A("bar", Num(5)))), "foo $x: bar 5"},
  {"block longer than the golden share goes below", A("foo", V("x"), B(A("bar", Num(12345)))),
    "foo $x:\n    bar 12345"},
  {"last argument moves to an indented line", A("foo", Txt(a60), "bar", Txt(b30)),
    'foo "' .. a60 .. '" bar\n    "' .. b30 .. '"'},
  {"middle argument continues after dots", A("foo", Txt(a60), "bar", Txt(b30), "baz"),
    'foo "' .. a60 .. '" bar\n.."' .. b30 .. '" baz'},
  {"words after a block continue after dots", A("if", V("c"), B(A("a")), "else", B(A("b"))),
    "if $c: a\n..else: b"},
  {"unary of an action", A("-", A("foo", V("x"))), "-(foo $x)"},
  {"unary of a unary", A("-", A("-", V("x"))), "- -$x"},
  {"lone argument", A(V("f")), "$f()"},
  {"call with nothing as an argument", A("say", A(V("f"))), "say ($f())"},
  {"apostrophe after argument", A(V("x"), "'", "s", "name"), "$x's name"},
  {"multi-statement block", multi, multi_text},
  {"long nested action goes on its own line",
    A("say", A("join", Txt(a60), "with", Txt(b30))),
    'say\n    join "' .. a60 .. '" with\n        "' .. b30 .. '"'},
  {"long first nested action in parentheses",
    A(A("join", Txt(a60), "with", Txt(b30)), "done"),
    '(\n    join "' .. a60 .. '" with\n        "' .. b30 .. '"\n) done'},
  {"trailing words stay on a short line", A(V("x"), ("w"):rep(50), ("v"):rep(40)),
    "$x " .. ("w"):rep(50) .. " " .. ("v"):rep(40)},
  {"trailing words past 88 continue", A("say", Txt(a60), ("w"):rep(23)),
    'say "' .. a60 .. '"\n..' .. ("w"):rep(23)},
  {"trailing words up to 88 stay", A("say", Txt(a60), ("w"):rep(22)),
    'say "' .. a60 .. '" ' .. ("w"):rep(22)},
}, function(row) return layout(row[2]), row[3] end)

T.cases("blocks", {
  {"one-line statements", B(A("foo"), A("bar")), ":\n    foo\n    bar"},
  {"multi-line pair and the statement after it are set apart",
    B(multi, multi, A("foo"), A("bar")),
    ":\n    " .. multi_text:gsub("\n", "\n    ") .. "\n    \n    " .. multi_text:gsub("\n", "\n    ")
      .. "\n    \n    foo\n    bar"},
  {"single multi-line statement is not set apart", B(A("foo"), multi, A("bar")),
    ":\n    foo\n    " .. multi_text:gsub("\n", "\n    ") .. "\n    bar"},
  {"comment gets a blank line before, none after", B(A("foo"), N.Comment("c"), A("bar")),
    ":\n    foo\n    \n    ###c\n    bar"},
  {"consecutive comments stay together", B(N.Comment("a"), N.Comment("b")), ":\n    ###a\n    ###b"},
  {"deeply indented last line is set apart",
    B(A("if", V("x"), B(A("if", V("y"), B(A("a"), A("b"))))), A("c")),
    ":\n    if $x:\n        if $y:\n            a\n            b\n    \n    c"},
  {"nested blank lines are as deep as the statements",
    A("do", B(A("foo"), N.Comment("c"))), "do:\n    foo\n    \n    ###c"},
}, function(row) return layout(row[2]), row[3] end)

T.cases("files", {
  {"single chunk", N.FileChunks(B(A("foo"), A("bar"))), "foo\nbar"},
  {"two chunks", N.FileChunks(B(A("foo")), B(A("bar"))), "foo\n\n" .. tildes .. "\n\nbar"},
  {"blank lines in chunks are empty", N.FileChunks(B(A("foo"), N.Comment("c"))), "foo\n\n###c"},
  {"chunk that is not a block", N.FileChunks(A("foo")), "foo"},
}, function(row) return layout(row[2]), row[3] end)

do
  local f = N.FileChunks(B(A("foo")))
  f.shebang = "#!/usr/bin/env orvek -V7"
  T.eq("shebang comes first", layout(f), "#!/usr/bin/env orvek -V7\nfoo")
  f.shebang = "#!/usr/bin/env orvek -V7\n"
  T.eq("shebang with its line end gets no blank line", layout(f), "#!/usr/bin/env orvek -V7\nfoo")
end

local x70, t20 = ("x"):rep(70), ("t"):rep(18)
T.cases("texts", {
  {"short text argument stays inline", A("say", Txt("hello world")), 'say "hello world"'},
  {"text statement takes the block form", Txt("hello world"), '("\n    hello world\n")'},
  {"long word is split with escaped line ends", Txt(("a"):rep(200)),
    '("\n    ' .. ("a"):rep(104) .. '\\\n    ..' .. ("a"):rep(96) .. '\n")'},
  {"trailing space before a line end is protected", Txt("a \nb"), '("\n    a \\;\n    b\n")'},
  {"trailing space at the end is protected", Txt("a "), '("\n    a \\;\n")'},
  {"long interpolation continues on the next line",
    Txt(x70, A("foo", Txt(t20))), '("\n    ' .. x70 .. '\\\n    ..\\(foo "' .. t20 .. '")\n")'},
  {"text splits at punctuation past the limit",
    Txt(("a"):rep(90) .. ", " .. ("b"):rep(40)),
    '("\n    ' .. ("a"):rep(90) .. ',\\\n    .. ' .. ("b"):rep(40) .. '\n")'},
  {"short rest is not split off", Txt(("a"):rep(85) .. ", " .. ("b"):rep(30)),
    '("\n    ' .. ("a"):rep(85) .. ', ' .. ("b"):rep(30) .. '\n")'},
  {"multi-line text argument", A("say", Txt("one\ntwo")), 'say ("\n    one\n    two\n")'},
  {"variable interpolation in block form", Txt("a\n", V("x"), "s"), '("\n    a\n    \\($x)s\n")'},
  {"number interpolation keeps its parentheses", Txt("a\n", Num(5), "b"),
    '("\n    a\n    \\(5)b\n")'},
  {"line-final carriage return is written as an escape", Txt("a\r\nb\r"),
    '("\n    a\\r\n    b\\r\n")'},
}, function(row) return layout(row[2]), row[3] end)

T.cases("method calls", {
  {"one method", N.MethodCall(V("x"), A("foo", Num(5))), "$x, foo 5"},
  {"several methods", N.MethodCall(V("x"), A("foo", Num(5)), A("bar", Num(6))),
    "$x, \n    foo 5\n    bar 6"},
  {"method call argument", A("say", N.MethodCall(V("x"), A("foo"))), "say ($x, foo)"},
  -- the target's own parentheses keep the method out of its block; one pair is enough
  {"target ending in a block", N.MethodCall(A("foo", B(A("a"))), A("m")), "(foo: a), m"},
  {"target a method call ending in a block",
    N.MethodCall(N.MethodCall(V("x"), A("foo", B(A("a")))), A("m")), "($x, foo: a), m"},
}, function(row) return layout(row[2]), row[3] end)

do
  local parse = require("trees").parser()
  local tree = N.MethodCall(A("foo", V("x"), B(A("a"))), A("m", Num("1")))
  local text = layout(tree)
  T.ok("target ending in a block reads back", parse(text)[1][1] == tree, text)
end

T.cases("lists and dictionaries", {
  {"list statement", N.List(Num(1), Num(2), Num(3)), "[\n    1, 2, 3\n]"},
  {"empty list", N.List(), "[]"},
  {"dict entry", N.Dict(N.DictEntry(N.Key("x"), Num(1))), "{\n    .x = 1\n}"},
  {"builder block", N.List(B(A("for", V("x"), "in", V("xs"), B(A("add", V("x")))))),
    "[: for $x in $xs: add $x]"},
  {"long list wraps by line", N.List(Txt(a60), Txt(a60), Txt(b30)),
    '[\n    "' .. a60 .. '"\n    "' .. a60 .. '"\n    "' .. b30 .. '"\n]'},
  {"comment items stand on their own lines", N.List(Num(1), N.Comment("c"), Num(2)),
    "[\n    1\n    \n    ###c\n    2\n]"},
  {"list as an argument", A("say", N.List(Num(1), Num(2))), "say [1, 2]"},
  -- After ": " the lines that go on with a statement would go on with the list item.
  {"block item whose statement goes on over lines",
    N.List(Num(1), B(A("stmt", A("to", Txt(("w"):rep(100)), "if")))),
    '[\n    1\n    :\n        stmt\n            to ("\n                ' .. ("w"):rep(100)
      .. '\n            ") if\n]'},
  {"block item whose statement ends in a block", N.List(Num(1), B(A("if", V("x"), B(A("a"), A("b"))))),
    "[\n    1\n    : if $x:\n        a\n        b\n]"},
  {"item ending in a block ends its line", N.List(A("foo", B(A("a"))), Num(2)),
    "[\n    foo: a\n    2\n]"},
  {"unary minus before a chain on a number", A("-", N.IndexChain(Num(5), N.Key("x"))), "-(5.x)"},
  -- The inline form of an item leaves its comments out: such an item is laid out.
  {"item holding a comment", N.List(N.List(Num(1), N.Comment("one"), Num(2)), Num(3)),
    "[\n    [\n        1\n        \n        ###one\n        2\n    ]\n    3\n]"},
  {"block item holding a comment", N.List(Num(1), B(N.Comment("c"), A("foo")), Num(2)),
    "[\n    1\n    :\n        ###c\n        foo\n    2\n]"},
  -- The block is measured before the bracket is written: an inline form of 80 bytes
  -- fits the whole line.
  {"builder block of 80 bytes stays inline", N.List(B(A("foo", Txt(("a"):rep(72))))),
    '[: foo "' .. ("a"):rep(72) .. '"]'},
  {"builder block past 80 bytes goes below", N.List(B(A("foo", Txt(("a"):rep(73))))),
    '[:\n    foo "' .. ("a"):rep(73) .. '"\n]'},
}, function(row) return layout(row[2]), row[3] end)

do
  local parse = require("trees").parser()
  for _, tree in ipairs({N.List(Num("1"), B(A("stmt", A("to", Txt(("w"):rep(100)), "if")))),
      N.List(Num("1"), B(A("if", V("x"), B(A("a"), A("b"))))),
      N.List(N.List(Num("1"), N.Comment("one"), Num("2")), Num("3")),
      N.List(Num("1"), B(N.Comment("c"), A("foo")), Num("2")),
      -- the same for the target of an index chain
      N.IndexChain(A("foo", B(N.Comment("note"), A("bar"))), N.Key("name")),
      N.IndexChain(N.List(Num("1"), N.Comment("c"), Num("2")), N.Key("x"), N.Key("y")),
      N.IndexChain(N.MethodCall(V("x"), A("m", N.List(Num("1"), N.Comment("c")))), N.Key("x"))}) do
    local text = layout(A("say", tree))
    T.ok("item holding a comment reads back", parse(text)[1][1][2] == tree, text)
  end
end

do
  local parse = require("trees").parser()
  local cases = {
    -- a bare "\" before the escaped block would make "\\", an escaped backslash
    {"escaped block in a text", Txt("a", N.EscapedOrvek(B(A("stmt", Num("1")), A("stmt", Num("2")))), "b"),
      'say ("\n    a\\(\n        \\:\n            stmt 1\n            stmt 2\n    )b\n")'},
    -- the escape would take only the parentheses, not the keys after them
    {"escaped chain laid out over lines",
      N.EscapedOrvek(N.IndexChain(B(N.Comment("c"), A("stmt", Num("1"))), N.Key("x"))),
      "say \\(\n    (\n        :\n            ###c\n            stmt 1\n    ).x\n)"},
    {"chain laid out over lines in a text",
      Txt("a", N.IndexChain(B(N.Comment("c"), A("stmt", Num("1"))), N.Key("x")), "b"),
      'say ("\n    a\\(\n        (\n            :\n                ###c\n                stmt 1\n        ).x\n    )b\n")'},
  }
  for _, row in ipairs(cases) do
    local text = layout(A("say", row[2]))
    T.eq(row[1], text, row[3])
    T.ok(row[1] .. " reads back", parse(text)[1][1][2] == row[2], text)
  end
end

T.eq("index chain whose target holds a comment",
  layout(A("say", N.IndexChain(A("foo", B(N.Comment("note"), A("bar"))), N.Key("name")))),
  "say (\n    foo:\n        ###note\n        bar\n).name")

T.cases("escaped code", {
  {"variable stays bare", N.EscapedOrvek(V("x")), "\\$x"},
  {"list stays bare", N.EscapedOrvek(N.List(Num(1))), "\\[1]"},
  {"action", N.EscapedOrvek(A("foo", V("x"))), "\\(foo $x)"},
  {"number is parenthesized", N.EscapedOrvek(Num(5)), "\\(5)"},
  {"text is parenthesized", N.EscapedOrvek(Txt("abc")), '\\("abc")'},
  {"unary is parenthesized", N.EscapedOrvek(A("-", V("x"))), "\\(-$x)"},
  {"index chain is parenthesized", N.EscapedOrvek(N.IndexChain(V("x"), N.Key("y"))), "\\($x.y)"},
  {"one-line block", N.EscapedOrvek(B(A("foo"))), "\\(: foo)"},
  {"multi-line block", N.EscapedOrvek(B(A("foo"), A("bar"))), "\\:\n    foo\n    bar"},
}, function(row) return layout(row[2]), row[3] end)

T.cases("comments", {
  {"comment continues indented", N.Comment("a\nb"), "###a\n    b"},
}, function(row) return layout(row[2]), row[3] end)

-- A text line is never cut inside an escape: the cut moves to before the
-- escape's backslash, so the text reads back the same.
do
  for offset = 0, 4 do
    local s = ("a"):rep(100 + offset) .. "\1" .. ("b"):rep(40)
    local text = layout(Txt(s))
    T.ok("no cut inside a byte escape, offset " .. offset, not text:find("\\0?0?\\\n"),
      text)
    T.ok("byte escape kept whole, offset " .. offset, text:find("\\001", 1, true) ~= nil, text)
  end
  for offset = 0, 2 do
    local s = ("a"):rep(103 + offset) .. "\\" .. ("b"):rep(40)
    local text = layout(Txt(s))
    T.ok("no cut inside a doubled backslash, offset " .. offset,
      text:find("\\\\", 1, true) and not text:find("[^\\]\\\\\\\n"), text)
  end
end

-- Nor inside a UTF-8 character: every laid-out line stays valid UTF-8, and the
-- pieces put together are the text again.
do
  local function valid_utf8(s)
    local i = 1
    while i <= #s do
      local b = s:byte(i)
      local n = b < 0x80 and 0 or (b >= 0xC2 and b <= 0xDF) and 1
        or (b >= 0xE0 and b <= 0xEF) and 2 or (b >= 0xF0 and b <= 0xF4) and 3
      if not n then return false end
      for k = 1, n do
        local c = s:byte(i + k)
        if not c or c < 0x80 or c > 0xBF then return false end
      end
      i = i + n + 1
    end
    return true
  end
  for _, row in ipairs({{"two-byte", "\195\169"}, {"three-byte", "\230\151\165"},
      {"four-byte", "\240\159\152\128"}}) do
    for offset = 0, 3 do
      local s = ("x"):rep(offset) .. row[2]:rep(90)
      local text = layout(Txt(s))
      local ok = true
      for line in text:gmatch("[^\n]+") do ok = ok and valid_utf8(line) end
      T.ok(row[1] .. " characters stay whole, offset " .. offset, ok, text)
      local joined = text:match('^%("\n    (.*)\n"%)$'):gsub("\\\n    %.%.", "")
      T.eq(row[1] .. " text reads back, offset " .. offset, joined, s)
    end
  end
end

-- An argument that goes on a line of its own after a multi-line argument or a block
-- follows a line holding "..": without it, the argument after a block would read
-- back as one more statement of the block.
do
  local S = ("s"):rep(60)
  local parse = require("trees").parser()
  local function reads_back(tree, text)
    local back = parse(text)[1][1]
    return back == tree
  end
  local tree = A("say", A("a", A("b", A("c", Txt(S)), A("d", Txt(S))), A("e", Txt(S))))
  local text = layout(tree)
  T.eq("indented argument after a multi-line one", text, table.concat({
    "say", "    a", '        b (c "' .. S .. '")', '            d "' .. S .. '"',
    "    ..", '        e "' .. S .. '"'}, "\n"))
  T.ok("indented argument after a multi-line one reads back", reads_back(tree, text), text)
  local S70 = ("s"):rep(70)
  tree = A(B(A("a"), A("b")), A(V("v"), Txt(S70), "-", "foo"), "do")
  text = layout(tree)
  T.eq("indented argument after a block", text, table.concat({
    ":", "    a", "    b", "..", '    $v "' .. S70 .. '" -foo', "..do"}, "\n"))
  T.ok("indented argument after a block reads back", reads_back(tree, text), text)
end

T.raises("unknown type in layout", function() layout(support.SyntaxTree({type = "Bogus"})) end,
  "Unknown type: Bogus")
T.raises("FileChunks inside an action fails", function() layout(A("say", N.FileChunks())) end,
  "Can't inline a FileChunks")

T.done()
