-- One-line rendering: exact text for each node shape, escapers, predicates and
-- the failures of tree_to_inline_orvek.
local T = require "testing"
package.path = (debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or ".") .. "/?.lua;" .. package.path
local support = require "fmt_support"
local fmt = require "orvek_decompiler"
local N = support.N
local A, V, Num, Txt, B = N.Action, N.Var, N.Number, N.Text, N.Block

local function inline(t) return fmt.tree_to_inline_orvek(t):text() end

T.cases("inline rendering", {
  {"words touch across operators", A("foo", "+", "bar"), "foo+bar"},
  {"arguments around an operator", A(V("a"), "+", V("b")), "$a + $b"},
  {"two operator words", A("+", "-"), "+ -"},
  {"minus before a number is not unary", A("-", Num(5)), "- 5"},
  -- "*-2" would read back as the word "*-" and the number 2.
  {"operator before a negative number keeps its space", A("*", Num(-2)), "* -2"},
  {"operator before a number touches it", A("*", Num(3)), "*3"},
  {"unary minus on a variable", A("-", V("x")), "-$x"},
  {"unary length", A("#", V("list")), "#$list"},
  {"unary of unary", A("-", A("-", V("x"))), "-(-$x)"},
  {"unary operand that is an action", A("-", A("foo", V("x"))), "-(foo $x)"},
  {"unary before apostrophe", A(A("-", V("x")), "'", "s", "name"), "(-$x)'s name"},
  {"apostrophe touches argument", A(V("x"), "'", "s", "name"), "$x's name"},
  {"lone argument is called", A(V("f")), "$f()"},
  -- A call with nothing is an action like any other where it is an argument.
  {"call with nothing as an argument", A("say", A(V("f"))), "say ($f())"},
  {"calls with nothing as operands", A(A(V("f")), "+", A(N.IndexChain(V("g"), N.Index(Txt("h"))))),
    "($f()) + ($g.h())"},
  {"nested action parenthesized", A("say", A(V("a"), "+", V("b"))), "say ($a + $b)"},
  {"method call argument parenthesized", A("say", N.MethodCall(V("x"), A("foo"))), "say ($x, foo)"},
  {"one-statement block at end", A("foo", B(A("bar"))), "foo: bar"},
  {"block in the middle", A("foo", B(A("bar")), "baz"), "foo (: bar) baz"},
  {"block first", A(B(A("bar")), "baz"), "(: bar) baz"},
  {"block of one statement", B(A("bar")), ": bar"},
  {"block of two statements", B(A("foo"), A("bar")), "(: foo; bar)"},
  {"empty block", B(), ":"},
  {"method call, one method", N.MethodCall(V("list"), A("foo", Num(5))), "$list, foo 5"},
  {"method call, two methods", N.MethodCall(V("list"), A("foo", Num(5)), A("bar", Num(6))),
    "$list, (foo 5; bar 6)"},
  {"method call on a block", N.MethodCall(B(A("x")), A("foo")), "(: x), foo"},
  {"escaped variable", N.EscapedOrvek(V("x")), "\\$x"},
  {"escaped action", N.EscapedOrvek(A("foo", Txt("hi"))), "\\(foo \"hi\")"},
  {"escaped list", N.EscapedOrvek(N.List(Num(1))), "\\[1]"},
  {"text with quotes and newline", Txt("say \"hi\"\n"), "\"say \\\"hi\\\"\\n\""},
  {"byte 127", Txt("\127"), "\"\\127\""},
  {"two-byte character", Txt("\195\169"), "\"\195\169\""},
  {"variable then space", Txt("a", V("b"), " c"), "\"a\\$b c\""},
  {"variable then letter", Txt(V("b"), "c"), "\"\\($b)c\""},
  {"variable then letter s", Txt(V("x"), "s"), "\"\\($x)s\""},
  {"variable then comma", Txt(V("x"), ", s"), "\"\\$x, s\""},
  {"variable then empty string", Txt(V("x"), ""), "\"\\($x)\""},
  {"variable last", Txt("a", V("x")), "\"a\\$x\""},
  {"variable then nested text", Txt(V("x"), Txt("s")), "\"\\($x)s\""},
  {"nested text in place", Txt("a", Txt("b", V("c")), "d"), "\"ab\\$cd\""},
  {"action interpolation", Txt(A(Num(1), "+", Num(2))), "\"\\(1 + 2)\""},
  {"list interpolation", Txt(N.List(Num(1))), "\"\\[1]\""},
  {"number interpolation", Txt(Num(5)), "\"\\(5)\""},
  {"list", N.List(Num(1), Num(2), Num(3)), "[1, 2, 3]"},
  {"empty list", N.List(), "[]"},
  {"empty dict", N.Dict(), "{}"},
  {"comment in a list renders as nothing", N.List(Num(1), N.Comment("c"), Num(2)), "[1, , 2]"},
  {"method call in a list", N.List(N.MethodCall(V("x"), A("foo"))), "[($x, foo)]"},
  {"block items", N.List(B(A("a")), B(A("b"))), "[(: a), : b]"},
  {"dict entries", N.Dict(N.DictEntry(N.Key("x"), Num(1)), N.DictEntry(N.Key("done"))),
    "{.x = 1, .done}"},
  {"dict entry with action value", N.DictEntry(N.Key("y"), A("f", V("z"))), ".y = (f $z)"},
  {"dict entry with unary value", N.DictEntry(N.Key("y"), A("-", V("z"))), ".y = (-$z)"},
  {"dict entry with bare key", N.DictEntry(Txt("x"), Num(1)), ".x = 1"},
  {"dict entry with block value", N.DictEntry(N.Key("y"), B(A("a"))), ".y = (: a)"},
  {"index with spaces", N.Index(Txt("a b")), ".\"a b\""},
  {"index identifier", N.Index(Txt("abc")), ".abc"},
  {"index number", N.Index(Num(1)), ".1"},
  {"index variable", N.Index(V("k")), ".$k"},
  {"index fraction is parenthesized", N.Index(Num(1.5)), ".(1.5)"},
  {"index in e-notation is parenthesized", N.Index(Num("1e-3")), ".(1e-3)"},
  {"negative whole index is bare", N.Index(Num(-1)), ".-1"},
  {"index action", N.Index(A("f", V("k"))), ".(f $k)"},
  {"index chain", N.IndexChain(V("x"), N.Key("y"), N.Index(Num(1))), "$x.y.1"},
  {"index chain on action", N.IndexChain(A("f", V("x")), N.Key("y")), "(f $x).y"},
  {"index chain on fraction", N.IndexChain(Num(1.5), N.Key("x")), "(1.5).x"},
  {"index chain with bare keys", N.IndexChain(V("x"), Txt("y"), V("k")), "$x.y.$k"},
  {"index chain on escaped code", N.IndexChain(N.EscapedOrvek(V("x")), N.Key("y")), "(\\$x).y"},
  {"index chain on an index chain", N.IndexChain(N.IndexChain(V("x"), N.Key("y")), N.Key("z")),
    "($x.y).z"},
  {"index chain on a block", N.IndexChain(B(A("a")), N.Key("b")), "(: a).b"},
  {"hex number", N.Hex(255), "0xFF"},
  {"negative hex number", N.Hex(-255), "-0xFF"},
  {"hex literal text", Num("0x1f"), "0x1F"},
  {"negative hex literal text", Num("-0xab"), "-0xAB"},
  {"hex text with underscores", N.Hex("1_0"), "0xA"},
  {"big hex number", N.Hex(2 ^ 40 + 15), "0x1000000000F"},
  {"number with underscores", Num("1_000"), "1_000"},
  {"fraction", Num(1.5), "1.5"},
  {"variable named by an action", V(A("double")), "$(double)"},
  {"comment", N.Comment("hi"), ""},
  -- An action that ends in a block would take what follows it into the block: it
  -- is parenthesized wherever something follows it on the line.
  {"statement ending in a block before another", B(A("if", V("x"), B(A("a"))), A("b")),
    "(: (if $x: a); b)"},
  {"method ending in a block before another",
    N.MethodCall(V("x"), A("m1", B(A("a"))), A("m2", Num(2))), "$x, ((m1: a); m2 2)"},
  {"list item ending in a block before another", N.List(A("foo", B(A("a"))), Num(2)),
    "[(foo: a), 2]"},
  {"method call ending in a block before another statement",
    B(N.MethodCall(V("x"), A("m", B(A("a")))), A("b")), "(: ($x, m: a); b)"},
  {"last list item ending in a block", N.List(Num(2), A("foo", B(A("a")))), "[2, foo: a]"},
  -- "-(: a; b)" reads as a unary action on the block.
  {"operator word before a last block of two statements", A("+", "#", B(A("a"), A("b"))),
    "+ # (: a; b)"},
  {"word before a last block of two statements", A("foo", B(A("a"), A("b"))), "foo(: a; b)"},
  -- "-5.x" reads as the number -5 with a key.
  {"unary minus before a chain on a number", A("-", N.IndexChain(Num(5), N.Key("x"))), "-(5.x)"},
  {"unary length before a chain on a number", A("#", N.IndexChain(Num(5), N.Key("x"))), "#5.x"},
}, function(row) return inline(row[2]), row[3] end)

do
  local parse = require("trees").parser()
  for _, tree in ipairs({B(A("if", V("x"), B(A("a"))), A("b")),
      N.MethodCall(V("x"), A("m1", B(A("a"))), A("m2", Num("2"))),
      N.List(A("foo", B(A("a"))), Num("2")), A("-", N.IndexChain(Num("5"), N.Key("x"))),
      A("+", "#", B(A("a"), A("b")))}) do
    local text = inline(A("say", tree))
    T.ok("reads back: " .. text, parse(text)[1][1][2] == tree, tostring(parse(text)))
  end
end

do
  local chain = N.IndexChain(V("x"), Txt("y"), Num(2))
  local key1, key2 = chain[2], chain[3]
  local first = inline(chain)
  T.eq("rendering an index chain twice gives the same text", inline(chain), first)
  T.ok("rendering an index chain leaves its keys in place", chain[2] == key1 and rawequal(chain[2], key1)
    and rawequal(chain[3], key2) and #chain == 3)
end

T.cases("inline_escape", {
  {"plain", "abc", "abc"},
  {"controls", "\t\b\a\v\f\r", "\\t\\b\\a\\v\\f\\r"},
  {"backslash", "a\\b", "a\\\\b"},
  {"escape byte", "\27", "\\027"},
  {"lone high byte", "\255", "\\255"},
  {"three-byte character", "\226\130\172", "\226\130\172"},
  {"truncated character", "\226\130", "\\226\\130"},
  {"nul", "\0", "\\000"},
}, function(row) return fmt.inline_escape(row[2]), row[3] end)

T.cases("escape", {
  {"quotes and line ends stay", "say \"hi\"\n\tx\r", "say \"hi\"\n\tx\r"},
  {"backslash", "\\", "\\\\"},
  {"control byte", "\1", "\\001"},
  {"del", "\127", "\\127"},
  {"four-byte character", "\240\159\152\128", "\240\159\152\128"},
}, function(row) return fmt.escape(row[2]), row[3] end)

T.cases("predicates", {
  {"operator", fmt.is_operator("+="), true},
  {"unicode operator", fmt.is_operator("\226\136\128"), true},
  {"letters are not operators", fmt.is_operator("a+"), false},
  {"empty is not an operator", fmt.is_operator(""), false},
  {"identifier with digits first", fmt.is_identifier("1abc_"), true},
  {"identifier with accent", fmt.is_identifier("caf\195\169"), true},
  {"unicode operator is not identifier", fmt.is_identifier("a\226\136\128"), false},
  {"space is not identifier", fmt.is_identifier("a b"), false},
  {"unary", fmt.can_be_unary(A("-", V("x"))), true},
  {"minus number not unary", fmt.can_be_unary(A("-", Num(1))), false},
  {"other operator on number is unary", fmt.can_be_unary(A("#", Num(1))), true},
  {"block operand not unary", fmt.can_be_unary(A("-", B())), false},
  {"word operand not unary", fmt.can_be_unary(A("-", "x")), false},
  {"three elements not unary", fmt.can_be_unary(A("-", V("x"), V("y"))), false},
}, function(row) return row[2], row[3] end)

T.raises("FileChunks cannot be inlined", function() inline(N.FileChunks(B())) end,
  "Can't inline a FileChunks")
T.raises("unknown node type", function() inline(N.Action("x", N.Bogus and N.Bogus() or
  support.SyntaxTree({type = "Bogus"}))) end, "Unknown type: Bogus")
do
  -- An Error node anywhere ends the rendering with its error box.
  local err = N.Error()
  err.error, err.hint = "Unclosed parenthesis", "Add a ')'"
  support.SyntaxTree.source_code_for_tree[err] = "say [(1\n"
  local tree = A("say", N.List(err))
  T.raises("error box names the error", function() inline(tree) end, "Unclosed parenthesis")
  T.raises("error box carries the hint", function() inline(tree) end, "Add a ')'")
  T.raises("error box has its title", function() inline(tree) end, "Parse error")
  local lost = N.Error()
  lost.error = "Stray )"
  T.raises("error in an unreadable file still reports the error", function() inline(lost) end,
    "Stray )")
end

T.done()
