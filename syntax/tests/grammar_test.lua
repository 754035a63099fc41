-- The version 7 grammar: what each construct parses to, source spans, the Error
-- nodes of broken input, deep nesting, and the identical version 1-6 files.
local T = require "testing"
local Files = require "files"

local parse, GRAMMAR = require("trees").parser()

-- The tree of a one-statement source is shown as that statement alone.
local function shown(src)
  local tree = parse(src, "t.ovk")
  assert(tree.type == "FileChunks", "root is " .. tostring(tree.type))
  if #tree == 1 and #tree[1] == 1 and not tree.shebang then return tostring(tree[1][1]) end
  return tostring(tree)
end

local function errors_of(tree)
  local found = {}
  for t in coroutine.wrap(function() tree:with(coroutine.yield) end) do
    if t.type == "Error" then found[#found + 1] = t end
  end
  return found
end

T.cases("words and actions", {
  {"say \"hi\"", 'Action{"say", Text{"hi"}, stub="say"}'},
  {"foo+bar", 'Action{"foo", "+", "bar", stub="foo + bar"}'},
  {"$x's name", 'Action{Var{"x"}, "\'", "s", "name", stub="1 \' s name"}'},
  {"$f 1 2", 'Action{Var{"f"}, Number{"1"}, Number{"2"}, stub=""}'},
  {"$f()", 'Action{Var{"f"}, stub=""}'},
  {"say $f()", 'Action{"say", Action{Var{"f"}, stub=""}, stub="say"}'},
  {"say $d.f ()", 'Action{"say", Action{IndexChain{Var{"d"}, Index{Text{"f"}}}, stub=""}, stub="say"}'},
  {"say 1\n    ..+ 2", 'Action{"say", Number{"1"}, "+", Number{"2"}, stub="say 1 +"}'},
  {"say (add 1\n    ..to 2)", 'Action{"say", Action{"add", Number{"1"}, "to", Number{"2"}, stub="add 1 to"}, stub="say"}'},
  {"$x", 'Var{"x"}'},
  {"say ($a + $b * $c)", 'Action{"say", Action{Var{"a"}, "+", Var{"b"}, "*", Var{"c"}, stub="1 + 2 *"}, stub="say"}'},
  {"if ($x > 5): say \"big\"",
    'Action{"if", Action{Var{"x"}, ">", Number{"5"}, stub="1 >"}, Block{Action{"say", Text{"big"}, stub="say"}}, stub="if"}'},
  {"$(double)", 'Var{Action{"double", stub="double"}}'},
  {"1st place", 'Action{"1st", "place", stub="1st place"}'},
  {"x \226\137\164 y", 'Action{"x", "\\226\\137\\164", "y", stub="x \\226\\137\\164 y"}'},
  {"say caf\195\169", 'Action{"say", "caf\\195\\169", stub="say caf\\195\\169"}'},
}, function(row) return shown(row[1]), row[2] end)

T.cases("numbers and unary actions", {
  {"42", 'Number{"42"}'},
  {"1.5", 'Number{"1.5"}'},
  {"1_000_000", 'Number{"1_000_000"}'},
  {"0xff", 'Number{"0xFF", hex=true}'},
  {"-0xFF", 'Number{"-0xFF", hex=true}'},
  {"1e-3", 'Number{"1e-3"}'},
  {"1e+20", 'Number{"1e+20"}'},
  {"foo -5", 'Action{"foo", Number{"-5"}, stub="foo"}'},
  {"foo - 5", 'Action{"foo", "-", Number{"5"}, stub="foo -"}'},
  {"$a-5", 'Action{Var{"a"}, "-", Number{"5"}, stub="1 -"}'},
  {"$a-$b", 'Action{Var{"a"}, "-", Var{"b"}, stub="1 -"}'},
  {"-$x", 'Action{"-", Var{"x"}, stub="-"}'},
  {"#$list", 'Action{"#", Var{"list"}, stub="#"}'},
  {"-(f $x)", 'Action{"-", Action{"f", Var{"x"}, stub="f"}, stub="-"}'},
  {"-$x.y", 'Action{"-", IndexChain{Var{"x"}, Index{Text{"y"}}}, stub="-"}'},
  {"foo -$x", 'Action{"foo", Action{"-", Var{"x"}, stub="-"}, stub="foo"}'},
  {"(-$x)'s", 'Action{Action{"-", Var{"x"}, stub="-"}, "\'", "s", stub="1 \' s"}'},
  -- (-5).x is written -5.x, so a negative number takes keys and a call like any other.
  {"say -5.x", 'Action{"say", IndexChain{Number{"-5"}, Index{Text{"x"}}}, stub="say"}'},
  {"-1.5.2", 'IndexChain{Number{"-1.5"}, Index{Number{"2"}}}'},
  {"-0xF.k()", 'Action{IndexChain{Number{"-0xF", hex=true}, Index{Text{"k"}}}, stub=""}'},
}, function(row) return shown(row[1]), row[2] end)

T.cases("texts", {
  {[["a\n\t\"b\\\065c"]], 'Text{"a\\n\\009\\"b\\\\Ac"}'},
  {[["x\$y.z"]], 'Text{"x", Var{"y"}, ".z"}'},
  {[["a\(1 + 2)b\[1]\{.k}"]],
    'Text{"a", Action{Number{"1"}, "+", Number{"2"}, stub="1 +"}, "b", List{Number{"1"}}, Dict{Index{Text{"k"}}}}'},
  {[["a \;"]], 'Text{"a "}'},
  {[[""]], 'Text{}'},
  {"say (\"\n    line one\n    \"quoted\" \\$x\n\")", 'Action{"say", Text{"line one\\n\\"quoted\\" ", Var{"x"}}, stub="say"}'},
  {"(\"\n    joined \\\n    ..here \\;\n\")", 'Text{"joined here "}'},
  -- Spaces after a joining backslash do not show in an editor; the lines still join.
  {"(\"\n    joined \\  \r\n    ..here\\\t\n    ..too\n\")", 'Text{"joined heretoo"}'},
  {"(\"\n    a\n\n        b\n    \n\")", 'Text{"a\\n\\n    b\\n"}'},
  {"say (\"\n    x \\(\n        f 1\n    ) y\n\")", 'Action{"say", Text{"x ", Action{"f", Number{"1"}, stub="f"}, " y"}, stub="say"}'},
  {"if $c:\n    (\"\n        deep\n    \")", 'Action{"if", Var{"c"}, Block{Text{"deep"}}, stub="if"}'},
  {"say (\"\n\")", 'Action{"say", Text{}, stub="say"}'},
  {"if $c:\n    say (\"\n\n    \") 1", 'Action{"if", Var{"c"}, Block{Action{"say", Text{}, Number{"1"}, stub="say"}}, stub="if"}'},
}, function(row) return shown(row[1]), row[2] end)

T.cases("blocks, lists and dictionaries", {
  {"foo (: bar; baz) qux", 'Action{"foo", Block{Action{"bar", stub="bar"}, Action{"baz", stub="baz"}}, "qux", stub="foo 1 qux"}'},
  {"foo: bar; baz", 'Action{"foo", Block{Action{"bar", stub="bar"}, Action{"baz", stub="baz"}}, stub="foo"}'},
  {"foo $x(: a; b)", 'Action{"foo", Var{"x"}, Block{Action{"a", stub="a"}, Action{"b", stub="b"}}, stub="foo"}'},
  {"f (:)", 'Action{"f", Block{}, stub="f"}'},
  -- An action that begins with a block, in parentheses laid out over lines (as the
  -- formatter writes it when it is an argument) or on one line.
  {"say (\n    :\n        a\n        b\n    ..else: c\n)",
    'Action{"say", Action{Block{Action{"a", stub="a"}, Action{"b", stub="b"}}, "else", Block{Action{"c", stub="c"}}, stub="1 else"}, stub="say"}'},
  {"say \\(\n    :\n        a\n    ..do\n)",
    'Action{"say", EscapedOrvek{Action{Block{Action{"a", stub="a"}}, "do", stub="1 do"}}, stub="say"}'},
  {"say ((: a; b) do)", 'Action{"say", Action{Block{Action{"a", stub="a"}, Action{"b", stub="b"}}, "do", stub="1 do"}, stub="say"}'},
  {"say (\n    :\n        a\n        b\n)", 'Action{"say", Block{Action{"a", stub="a"}, Action{"b", stub="b"}}, stub="say"}'},
  {"say [\n    1\n    :\n        a\n        b\n    ..if 1\n]",
    'Action{"say", List{Number{"1"}, Action{Block{Action{"a", stub="a"}, Action{"b", stub="b"}}, "if", Number{"1"}, stub="1 if"}}, stub="say"}'},
  {"say [\n    :\n        a\n    2\n]", 'Action{"say", List{Block{Action{"a", stub="a"}}, Number{"2"}}, stub="say"}'},
  {"for $x in $xs:\n    a\n\n    for $y in $x:\n        b $y\n    c",
    'Action{"for", Var{"x"}, "in", Var{"xs"}, Block{Action{"a", stub="a"}, Action{"for", Var{"y"}, "in", Var{"x"}, Block{Action{"b", Var{"y"}, stub="b"}}, stub="for 1 in"}, Action{"c", stub="c"}}, stub="for 1 in"}'},
  {"[1, 2, 3]", 'List{Number{"1"}, Number{"2"}, Number{"3"}}'},
  {"[]", 'List{}'},
  {"[\n    1, 2\n    foo 3\n\n    [4]\n]", 'List{Number{"1"}, Number{"2"}, Action{"foo", Number{"3"}, stub="foo"}, List{Number{"4"}}}'},
  {"[1,\n    2,\n]", 'List{Number{"1"}, Number{"2"}}'},
  {"{.name = \"x\", .done, .\"two words\" = 2, .1 = \"one\", .$key = 3, .(f $k) = 4}",
    'Dict{DictEntry{Index{Text{"name"}}, Text{"x"}}, Index{Text{"done"}}, DictEntry{Index{Text{"two words"}}, Number{"2"}}, DictEntry{Index{Number{"1"}}, Text{"one"}}, DictEntry{Index{Var{"key"}}, Number{"3"}}, DictEntry{Index{Action{"f", Var{"k"}, stub="f"}}, Number{"4"}}}'},
  {"{}", 'Dict{}'},
  {"{\n    .a = 1\n    ### a note\n    .b = :\n        x\n        y\n}",
    'Dict{DictEntry{Index{Text{"a"}}, Number{"1"}}, Comment{" a note"}, DictEntry{Index{Text{"b"}}, Block{Action{"x", stub="x"}, Action{"y", stub="y"}}}}'},
  {"[: for $x in $xs: add ($x * 2)]",
    'List{Block{Action{"for", Var{"x"}, "in", Var{"xs"}, Block{Action{"add", Action{Var{"x"}, "*", Number{"2"}, stub="1 *"}, stub="add"}}, stub="for 1 in"}}}'},
  {"[:\n    add 1\n    add 2\n]", 'List{Block{Action{"add", Number{"1"}, stub="add"}, Action{"add", Number{"2"}, stub="add"}}}'},
  {"{: for $k in $keys: add $k = yes}",
    'Dict{Block{Action{"for", Var{"k"}, "in", Var{"keys"}, Block{Action{"add", Var{"k"}, "=", "yes", stub="add 1 = yes"}}, stub="for 1 in"}}}'},
}, function(row) return shown(row[1]), row[2] end)

T.cases("index chains, method calls and escaped code", {
  {"$p.name", 'IndexChain{Var{"p"}, Index{Text{"name"}}}'},
  {"$list.1.2", 'IndexChain{Var{"list"}, Index{Number{"1"}}, Index{Number{"2"}}}'},
  {"$d.$k", 'IndexChain{Var{"d"}, Index{Var{"k"}}}'},
  {"$d.\"a b\"", 'IndexChain{Var{"d"}, Index{Text{"a b"}}}'},
  {"(f $x).y", 'IndexChain{Action{"f", Var{"x"}, stub="f"}, Index{Text{"y"}}}'},
  {"1.x", 'IndexChain{Number{"1"}, Index{Text{"x"}}}'},
  {"$list, add 5", 'MethodCall{Var{"list"}, Action{"add", Number{"5"}, stub="add"}}'},
  {"$list, (add 5; add 6)", 'MethodCall{Var{"list"}, Action{"add", Number{"5"}, stub="add"}, Action{"add", Number{"6"}, stub="add"}}'},
  {"$x, \n    foo 5\n    bar 6", 'MethodCall{Var{"x"}, Action{"foo", Number{"5"}, stub="foo"}, Action{"bar", Number{"6"}, stub="bar"}}'},
  {"$x, foo, bar", 'MethodCall{MethodCall{Var{"x"}, Action{"foo", stub="foo"}}, Action{"bar", stub="bar"}}'},
  -- Comments inside a method's block, and ### inside a text, are not comments among the methods.
  {"$x,\n    add \"a###\"\n    foo:\n        ### inside\n        a",
    'MethodCall{Var{"x"}, Action{"add", Text{"a###"}, stub="add"}, Action{"foo", Block{Comment{" inside"}, Action{"a", stub="a"}}, stub="foo"}}'},
  {"say $x, upper", 'MethodCall{Action{"say", Var{"x"}, stub="say"}, Action{"upper", stub="upper"}}'},
  {"[($x, foo)]", 'List{MethodCall{Var{"x"}, Action{"foo", stub="foo"}}}'},
  {"if $c: $l, add 1", 'Action{"if", Var{"c"}, Block{MethodCall{Var{"l"}, Action{"add", Number{"1"}, stub="add"}}}, stub="if"}'},
  {"\\(foo $x)", 'EscapedOrvek{Action{"foo", Var{"x"}, stub="foo"}}'},
  {"\\$x", 'EscapedOrvek{Var{"x"}}'},
  {"\\[1]", 'EscapedOrvek{List{Number{"1"}}}'},
  {"\\((: a; b))", 'EscapedOrvek{Block{Action{"a", stub="a"}, Action{"b", stub="b"}}}'},
  -- Escaped escaped code, as the formatter writes a quoted tree of a quoted tree.
  {"\\\\(foo $x)", 'EscapedOrvek{EscapedOrvek{Action{"foo", Var{"x"}, stub="foo"}}}'},
  {"say \\\\$x \\\\ $y", 'Action{"say", EscapedOrvek{EscapedOrvek{Var{"x"}}}, "\\\\\\\\", Var{"y"}, stub="say 1 \\\\\\\\"}'},
}, function(row) return shown(row[1]), row[2] end)

T.cases("continuation lines, comments, chunks", {
  {"if ($x > 0):\n    say 1\n..else:\n    say 2",
    'Action{"if", Action{Var{"x"}, ">", Number{"0"}, stub="1 >"}, Block{Action{"say", Number{"1"}, stub="say"}}, "else", Block{Action{"say", Number{"2"}, stub="say"}}, stub="if 1 2 else"}'},
  {"if $c: a\n..else: b", 'Action{"if", Var{"c"}, Block{Action{"a", stub="a"}}, "else", Block{Action{"b", stub="b"}}, stub="if 1 2 else"}'},
  {"foo 1\n..bar 2", 'Action{"foo", Number{"1"}, "bar", Number{"2"}, stub="foo 1 bar"}'},
  {"say\n    foo $x bar", 'Action{"say", Action{"foo", Var{"x"}, "bar", stub="foo 1 bar"}, stub="say"}'},
  {"a\n    b c\n..d", 'Action{"a", Action{"b", "c", stub="b c"}, "d", stub="a 1 d"}'},
  {"a\n..\n    b c", 'Action{"a", Action{"b", "c", stub="b c"}, stub="a"}'},
  {"(\n    f $x\n) y", 'Action{Action{"f", Var{"x"}, stub="f"}, "y", stub="1 y"}'},
  {"### one\n    two\nfoo ### three", 'FileChunks{Block{Comment{" one\\ntwo"}, Action{"foo", stub="foo"}, Comment{" three"}}}'},
  {"a; b", 'FileChunks{Block{Action{"a", stub="a"}, Action{"b", stub="b"}}}'},
  {"a\n\n" .. ("~"):rep(80) .. "\n\nb", 'FileChunks{Block{Action{"a", stub="a"}}, Block{Action{"b", stub="b"}}}'},
  {"#!/usr/bin/env orvek -V7\nsay 1", 'FileChunks{Block{Action{"say", Number{"1"}, stub="say"}}, shebang="#!/usr/bin/env orvek -V7"}'},
  {"", 'FileChunks{Block{}}'},
  {"a\n\n~~~\n\n~~~\n\nb", 'FileChunks{Block{Action{"a", stub="a"}}, Block{}, Block{Action{"b", stub="b"}}}'},
  {"#!/usr/bin/env orvek -V7\n\n~~~\n\nb", 'FileChunks{Block{}, Block{Action{"b", stub="b"}}, shebang="#!/usr/bin/env orvek -V7"}'},
  {"a\r\nb\r\n", 'FileChunks{Block{Action{"a", stub="a"}, Action{"b", stub="b"}}}'},
  -- A comment after an inline block that ..else goes on after ends the block.
  {"if $c: a ### c\n..else: b", 'Action{"if", Var{"c"}, Block{Action{"a", stub="a"}, Comment{" c"}}, "else", Block{Action{"b", stub="b"}}, stub="if 1 2 else"}'},
  {"if $c: a\n### c\n\n..else: b", 'Action{"if", Var{"c"}, Block{Action{"a", stub="a"}, Comment{" c"}}, "else", Block{Action{"b", stub="b"}}, stub="if 1 2 else"}'},
  {"if $c: a ### c\nb", 'FileChunks{Block{Action{"if", Var{"c"}, Block{Action{"a", stub="a"}}, stub="if"}, Comment{" c"}, Action{"b", stub="b"}}}'},
  {"a\n### c\n    ..b", 'FileChunks{Block{Action{"a", stub="a"}, Comment{" c\\n..b"}}}'},
}, function(row) return shown(row[1]), row[2] end)

-- A last line of only spaces or tabs, with no line break after it, is blank.
T.cases("a blank last line without a line break", {
  {"say 1\n   ", 'Action{"say", Number{"1"}, stub="say"}'},
  {"say 1\r\n \t", 'Action{"say", Number{"1"}, stub="say"}'},
  {"   ", 'FileChunks{Block{}}'},
  {"\t", 'FileChunks{Block{}}'},
  {"if yes:\n    say 1\n        ", 'Action{"if", "yes", Block{Action{"say", Number{"1"}, stub="say"}}, stub="if yes"}'},
  {"a\n\n~~~\n\n  ", 'FileChunks{Block{Action{"a", stub="a"}}, Block{}}'},
}, function(row) return shown(row[1]), row[2] end)

-- Spans: each row names a node by its path from the root and the text it covers.
T.cases("spans", {
  {"say (f $x) 2", {1, 1}, "say (f $x) 2"},
  {"say (f $x) 2", {1, 1, 2}, "f $x"},
  {"say (f $x) 2", {1, 1, 2, 2}, "$x"},
  {"$p.name.first", {1, 1, 3}, ".first"},
  {"$p.name.first", {1, 1}, "$p.name.first"},
  {"$l, add 1", {1, 1}, "$l, add 1"},
  {"$l, add 1", {1, 1, 2}, "add 1"},
  {"x\n\n~~~\n\nsay \"hi\"\n", {2, 1, 2}, "\"hi\""},
  {"-0x1F", {1, 1}, "-0x1F"},
  {"say -5.x", {1, 1, 2}, "-5.x"},
  {"\n\nsay 1\nsay 2\n\n", {1}, "say 1\nsay 2"},
}, function(row)
  local src = row[1]
  local t = parse(src, "s.ovk")
  for _, i in ipairs(row[2]) do t = t[i] end
  return src:sub(t.source.start, t.source.stop - 1), row[3]
end)

do
  local src = "a\nb\n"
  local tree = parse(src, "whole.ovk")
  T.eq("the root spans the whole file", {tree.source.start, tree.source.stop}, {1, #src + 1})
end

-- Broken input: the parse still gives a tree; the first Error node has this
-- message and covers this text.
T.cases("errors", {
  {"say (1 + 2", "This parenthesis is never closed", "(1 + 2"},
  {"say [1, 2", "This list is never closed", "[1, 2"},
  {"say {.a = 1", "This dictionary is never closed", "{.a = 1"},
  {"say \"hi", "This text is never closed", "\"hi"},
  {"say \"a \\(1 + 2\" 3\nsay 4", "This text is never closed", "\"a \\(1 + 2\" 3"},
  {"say (\"\n    abc\n", "This text is never closed", "(\"\n    abc"},
  {"foo:\n  bar", "Indentation is not a multiple of four spaces", "  bar"},
  {"foo:\n   bar\n   baz\nqux", "Indentation is not a multiple of four spaces", "   bar"},
  {"do:\n    foo:\n      bar", "Indentation is not a multiple of four spaces", "      bar"},
  {"if $x:\nsay 1", "Expected a block after this colon", ":"},
  {"say 1\n  say 2", "Indentation is not a multiple of four spaces", "  say 2"},
  {"foo:\n        bar", "This line is indented too deeply", "    bar"},
  {"foo\n\tbar", "Tabs cannot be used for indentation", "\tbar"},
  {"if yes:\n   ", "Expected a block after this colon", ":"},
  {"if yes:\n\t", "Expected a block after this colon", ":"},
  -- Items, parenthesized lines and method lines indented with tabs are
  -- reported at the first such line, not as a bracket never closed.
  {"$l = [\n    1\n\t2\n]\nsay $l", "Tabs cannot be used for indentation", "\t2"},
  {"$l = [1,\n  \t2]", "Tabs cannot be used for indentation", "  \t2]"},
  {"say {\n\t.a = 1\n}", "Tabs cannot be used for indentation", "\t.a = 1"},
  {"say (\n\tf 1\n)", "Tabs cannot be used for indentation", "\tf 1"},
  {"do:\n    say [\n        [\n\t1\n        ]\n    ]", "Tabs cannot be used for indentation", "\t1"},
  {"$l,\n\tadd 1\n\tadd 2\nsay 3", "Tabs cannot be used for indentation", "\tadd 1"},
  {"say (\"\n    a\n\tb\n\")", "Tabs cannot be used for indentation", "\tb"},
  -- So are such lines indented by spaces that are not a multiple of four, and
  -- a first item line more than one level deeper.
  {"$l = [\n  1\n]", "Indentation is not a multiple of four spaces", "  1"},
  {"$l = [\n        1\n]", "This line is indented too deeply", "    1"},
  {"$l = [\n    1\n  ]\nsay $l", "Indentation is not a multiple of four spaces", "  ]"},
  {"say {\n    .a = 1\n   .b = 2\n}", "Indentation is not a multiple of four spaces", "   .b = 2"},
  {"say (\n  f 1\n)", "Indentation is not a multiple of four spaces", "  f 1"},
  {"$l,\n  add 1", "Indentation is not a multiple of four spaces", "  add 1"},
  {"say (\"\n  a\n\")", "Indentation is not a multiple of four spaces", "  a"},
  -- A comment line between an action's lines would be lost.
  {"say 1\n### c\n..+ 2", "A comment cannot stand between the lines of an action", "### c"},
  {"say 1\n### c\n    more\n\n### d\n..+ 2\n..+ 3", "A comment cannot stand between the lines of an action", "### c"},
  {"say\n    ### c\n    (1 + 2)", "A comment cannot stand between the lines of an action", "### c"},
  {"say (1 + 2)\n    ### c\n    ..+ 2", "A comment cannot stand between the lines of an action", "### c"},
  {"say 1)", "This closing bracket has nothing to close", ")"},
  {"say ]", "This closing bracket has nothing to close", "]"},
  {"say \"a\\qb\"", "Unknown escape sequence", "\\q"},
  {"say \"\\300\"", "Unknown escape sequence", "\\3"},
  {"say \1", "Unexpected character", "\1"},
  {"say $", "Expected a variable name after this $", "$"},
  {"say $list.", "Expected a key after this dot", "."},
  {"say (f $x).\nsay 2", "Expected a key after this dot", "."},
  {"say $d.a. 1", "Expected a key after this dot", "."},
  {"say .5", "Unexpected character", "."},
  {"..else", "This line continues nothing", "..else"},
  {"{1}", "Expected a dictionary entry", "1"},
  {"say [1, 2,, 3] 4", "This list has an item that cannot be read", "[1, 2,, 3]"},
  {"say \"a\\(1 ,)b\"", "What is inside these parentheses cannot be read", "(1 ,)"},
  {"say (a (b ,) c) d", "What is inside these parentheses cannot be read", "(b ,)"},
  -- A comment that swallows the closing bracket leaves it unclosed.
  {"say (1 2 ### c)", "This parenthesis is never closed", "(1 2 ### c)"},
  {"say [1, 2 ### c]", "This list is never closed", "[1, 2 ### c]"},
  {"say {.a .b} 5", "This dictionary has an entry that cannot be read", "{.a .b}"},
  {"say [1, [2, 3]", "This list is never closed", "[1, [2, 3]"},
  {"say {.a = \"x}\"", "This dictionary is never closed", "{.a = \"x}\""},
  {"{.a =, .b = 2}", "Expected a value after this =", ".a ="},
  {"$x,\n    foo 1\n    ### note\n    bar\nsay 2", "A comment cannot stand among method lines", ",\n    foo 1\n    ### note\n    bar"},
  {"$x,\n    foo 1 ### note\n    bar", "A comment cannot stand among method lines", ",\n    foo 1 ### note\n    bar"},
  {"$x, ### note\n    foo 1\n    bar\nsay 2", "A comment cannot stand among method lines", ", ### note\n    foo 1\n    bar"},
  {"say {.a = }", "Expected a value after this =", ".a ="},
  {"say (foo; bar) 2", "Statements inside parentheses need a colon to form a block", "(foo; bar)"},
  {"$x,\nsay 1", "Expected a method after this comma", ","},
  {", foo", "Expected a method after this comma", ","},
  {"say 1 ;; say 2", "Couldn't parse this", "; say 2"},
}, function(row)
  local tree = parse(row[1], "e.ovk")
  local err = errors_of(tree)[1]
  if not err then return "no error in " .. tostring(tree), row[2] end
  return {err.error, row[1]:sub(err.source.start, err.source.stop - 1), type(err.hint)}, {row[2], row[3], "string"}
end)

-- An unclosed text whose interpolation took the quote that should end it says so.
T.cases("unclosed text hints", {
  {'say "total: \\($a + $b"', "An interpolation in it"},
  {'say "items \\[1, 2" 3', "An interpolation in it"},
  {'say "abc \\($x) def', "End it with a double quote"},
  {'say "a \\("b") c', "End it with a double quote"},
  {'say "abc', "End it with a double quote"},
}, function(row)
  local err = errors_of(parse(row[1], "e.ovk"))[1]
  return err and err.hint:sub(1, #row[2]), row[2]
end)

do
  local tree = parse("say (1\nsay 2\nsay \"ok\"", "e.ovk")
  T.eq("parsing goes on after an error", tostring(tree[1][3]), 'Action{"say", Text{"ok"}, stub="say"}')
  local comma = parse("$x, \nsay 2", "e.ovk")
  T.eq("a line goes on after a comma with no method", tostring(comma[1][3]), 'Action{"say", Number{"2"}, stub="say"}')
  -- A tab-indented item is the only error: the bracket's closing line is its own.
  T.eq("tab-indented items are one error", #errors_of(parse("$l = [\n\t1\n\t2\n]\nsay $l", "e.ovk")), 1)
  local commented = parse("say 1\n### c\n..+ 2\n..else:\n    say 2\nsay 3", "e.ovk")
  T.eq("a comment between an action's lines is one error, and the next statement reads",
    {#errors_of(commented), tostring(commented[1][2])}, {1, 'Action{"say", Number{"3"}, stub="say"}'})
end

-- Nesting: 500 levels parse; far deeper input fails with a message, not a crash.
do
  local function nested_blocks(n)
    local lines = {}
    for i = 0, n - 1 do lines[#lines + 1] = (" "):rep(4 * i) .. "if $x:" end
    lines[#lines + 1] = (" "):rep(4 * n) .. "say 1"
    return table.concat(lines, "\n")
  end
  local function depth(t)
    local d = 0
    while type(t) == "table" and #t > 0 do
      d = d + 1
      t = t[#t]
    end
    return d
  end
  local parens = parse("say " .. ("(f "):rep(500) .. "1" .. (")"):rep(500))
  T.ok("500 nested parentheses", depth(parens) > 500 and #errors_of(parens) == 0)
  local left = parse(("("):rep(500) .. "x" .. (" y)"):rep(500))
  local inner, levels = left[1][1], 0
  while type(inner) == "table" and inner.type == "Action" do
    inner, levels = inner[1], levels + 1
  end
  T.eq("500 parentheses opening one after another", {levels, #errors_of(left)}, {500, 0})
  local blocks = parse(nested_blocks(500))
  T.ok("500 nested blocks", depth(blocks) > 1000 and #errors_of(blocks) == 0)
  local lists = parse(("["):rep(500) .. "1" .. ("]"):rep(500))
  T.ok("500 nested lists", depth(lists) > 500 and #errors_of(lists) == 0)
  -- Actions beginning with a block, laid out over lines in parentheses or as list
  -- items, each inside the block of the one around it: every level is read once
  -- (reading the block again at each level doubled the parse with every level).
  local function indent(src, n)
    local pad = (" "):rep(n)
    return pad .. src:gsub("\n", "\n" .. pad)
  end
  local function nested_forms(n, open, close, tail)
    if n == 0 then return "a" end
    return open .. "    :\n" .. indent(nested_forms(n - 1, open, close, tail), 8)
      .. "\n        b\n    .." .. tail .. close
  end
  for _, form in ipairs({{"parentheses", "(\n", "\n) y", "x"}, {"list items", "[\n    1\n", "\n]", "if 1"}}) do
    local tree = parse("say " .. nested_forms(40, form[2], form[3], form[4]))
    local levels = 0
    for node in coroutine.wrap(function() tree:with(coroutine.yield) end) do
      if node.type == "Block" and node[2] and tostring(node[2]) == 'Action{"b", stub="b"}' then
        levels = levels + 1
      end
    end
    T.eq("40 nested actions beginning with a block, in " .. form[1], {levels, #errors_of(tree)}, {40, 0})
  end
  -- Texts nested in the expressions of interpolations, \("..." + 1), and texts
  -- interpolated as they stand, \("...\(...)"), which are spliced into the text
  -- around them: every level is read once.
  local in_exprs, spliced = "x", "x"
  for i = 1, 40 do
    in_exprs = '\\("' .. in_exprs .. '" + 1)'
    spliced = 'a\\("' .. spliced .. '\\(' .. i .. ')")'
  end
  local exprs_tree = parse('say "' .. in_exprs .. '"')
  local texts, t = 0, exprs_tree[1][1][2]
  while type(t) == "table" and t.type == "Text" do
    texts, t = texts + 1, t[1][1]
  end
  T.eq("40 texts nested in interpolated expressions", {texts, #errors_of(exprs_tree)}, {41, 0})
  local spliced_tree = parse('say "' .. spliced .. '"')
  local text = spliced_tree[1][1][2]
  T.eq("40 nested texts spliced into one", {text[1], #text, text[2][1], text[41][1]},
    {("a"):rep(40) .. "x", 41, "1", "40"})
  -- Far past what the backtrack stack holds for either engine (their use per level differs).
  T.raises("too deep fails cleanly", function() parse("say " .. ("(f "):rep(20000) .. "1" .. (")"):rep(20000), "deep.ovk") end,
    "File deep.ovk is nested too deeply to parse")
  local many = {}
  for i = 1, 20000 do many[i] = "say (f " .. i .. ")" end
  local flat = parse(table.concat(many, "\n"))
  T.ok("many statements in one chunk", #flat[1] == 20000 and tostring(flat[1][20000][2][2]) == 'Number{"20000"}')
  local items = {}
  for i = 1, 20000 do items[i] = tostring(i) end
  local list = parse("[" .. table.concat(items, ", ") .. "]")
  T.eq("many items in one list", #list[1][1], 20000)
  local methods = {}
  for i = 1, 20000 do methods[i] = "    add " .. i end
  local chain = parse("$x,\n" .. table.concat(methods, "\n"))[1][1]
  T.eq("many method lines", {chain.type, #chain, tostring(chain[20001])}, {"MethodCall", 20001, 'Action{"add", Number{"20000"}, stub="add"}'})
end

-- Long runs inside a node (taken in batches while matching) come out as plain
-- children, in order, whatever node holds them.
do
  local function lines(fmt, n, sep)
    local out = {}
    for i = 1, n do out[i] = fmt:format(i) end
    return table.concat(out, sep)
  end
  T.cases("long runs in blocks, lists and dictionaries", {
    {"indented block", "if $x:\n" .. lines("    say %d", 200, "\n"), function(t) return t[1][1][3] end, "Action"},
    {"inline block", "if $x: " .. lines("say %d", 200, "; "), function(t) return t[1][1][3] end, "Action"},
    {"dictionary", "{" .. lines(".k%d = 1", 200, ", ") .. "}", function(t) return t[1][1] end, "DictEntry"},
    {"list on lines", "[\n" .. lines("    %d", 200, "\n") .. "\n]", function(t) return t[1][1] end, "Number"},
  }, function(row)
    local node = row[3](parse(row[2]))
    local types = {}
    for i = 1, #node do types[node[i].type or "?"] = true end
    return {#node, types, tostring(node[200]):find("200", 1, true) ~= nil}, {200, {[row[4]] = true}, true}
  end)
end

-- Versions 1 to 6 read the same syntax as version 7.
for v = 1, 6 do
  T.ok("lib/orvek." .. v .. ".peg is identical to version 7", Files.read("lib/orvek." .. v .. ".peg") == GRAMMAR)
end

T.done()
