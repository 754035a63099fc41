-- The parser front end: typed-rule rewriting, the definitions grammars use, the
-- parse context and the "failed to parse" error.
local T = require "testing"
local make_parser = require "parser"
local OrvekCode = require("code_obj").OrvekCode
local make_tree = require("trees").make_tree

-- A small grammar of words: typed rules, a multi-line body, no spaces around
-- the parentheses and arrow, blank lines before the first rule.
local WORDS = [[


file (Block) <- word (' '+ word)*
    (' '* %nl)?
word(Var)<-{[a-z]+}
]]

do
  local parse = make_parser(WORDS, make_tree)
  local tree = parse("ab cd\n", "w.ovk")
  T.eq("typed rules build nodes", tostring(tree), 'Block{Var{"ab"}, Var{"cd"}}')
  T.eq("spans stop one past the last byte",
    {tree.source.start, tree.source.stop, tree[2].source.start, tree[2].source.stop}, {1, 7, 4, 6})
  T.eq("multi-line body wrapped whole", tree.source.filename, "w.ovk")
  T.eq("filename defaults to ???", parse("x").source.filename, "???")
  T.ok("a code buffer parses like its text", parse(OrvekCode("ab cd")) == parse("ab cd"))
  T.raises("no match raises failed to parse", function() parse("1", "n.ovk") end,
    "File n.ovk failed to parse:\n1")
end

do
  local parse = make_parser([[file (Var) <- {.*} ]])
  local t = parse("some text", "d.ovk")
  T.eq("default maker gives source and filename", {t[1], t.source, t.filename, t.start, t.stop},
    {"some text", "some text", "d.ovk", 1, 10})
  T.raises("a grammar that captures nothing fails", function() make_parser("file <- .*")("x") end,
    "failed to parse")
  T.raises("re errors pass through", function() make_parser("file <- %undefined_thing") end,
    "undefined_thing")
end

do
  -- The real grammar without a node maker: folding a method call or an index chain must
  -- move the raw start instead of writing into a source that is only the input text.
  local f = assert(io.open("lib/orvek.7.peg"))
  local parse = make_parser(f:read("*a"))
  f:close()
  for _, text in ipairs({"$x, foo\n", "$x.y.z\n", "say ($x, foo 1).y\n"}) do
    local ok, tree = pcall(parse, text, "raw.ovk")
    T.ok("raw trees fold without a node maker: " .. text:gsub("\n", ""), ok, tostring(tree))
  end
end

-- Definitions, each probed through a one-rule grammar.
local function probe(rule)
  return make_parser("file <- " .. rule)
end

T.cases("at_break", {
  {"start of subject", "", true},
  {"after a space", " ", true},
  {"after each break byte", ";", true}, {",", ",", true}, {".", ".", true}, {"(", "(", true},
  {"{", "{", true}, {"[", "[", true}, {"tab", "\t", true}, {"newline", "\n", true}, {"cr", "\r", true},
  {"after a letter", "a", false},
  {"after a digit", "1", false},
}, function(row)
  local ok = pcall(probe("{.^" .. #row[2] .. "} %at_break {'x'}"), row[2] .. "x")
  return ok, row[3]
end)

T.cases("indentation", {
  {"four spaces, mid line", "    abc def", 9, "    "},
  {"four spaces, start of text", "    abc", 5, "    "},
  {"first line unindented", "abc", 2, ""},
  {"second line", "a\n        b c", 12, "        "},
}, function(row)
  local parse = probe(".^" .. (row[3] - 1) .. " {| %indentation |} -> unpack .*")
  return parse(row[2]), row[4]
end)

T.cases("character classes", {
  {"utf8 two bytes", "%utf8_char", "\195\169", true},
  {"utf8 four bytes", "%utf8_char", "\240\159\152\128", true},
  {"utf8 lone continuation", "%utf8_char", "\128", false},
  {"operator ascii", "%operator_char", "\\", true},
  {"operator math block", "%operator_char", "\226\137\164", true},
  {"operator supplemental block", "%operator_char", "\226\168\128", true},
  {"not operator: arrow block", "%operator_char", "\226\134\146", false},
  {"not operator: letter", "%operator_char", "a", false},
}, function(row)
  return pcall(probe("{" .. row[2] .. "} !."), row[3]), row[4]
end)

do
  T.eq("ascii_N is a literal", probe("{%ascii_65 %ascii_66}")("AB"), "AB")
  T.eq("number_N is a constant", probe("{| %number_12 |}")(""), {12})
  T.raises("other names stay undefined", function() probe("%no_such_name") end, "no_such_name")
end

-- A node's fields are the named groups of its body, also those reached through
-- untyped rules; groups inside other captures or other typed rules are not.
do
  local parse = make_parser([[
file <- own / via_rule / via_two / anonymous / nested / plain
own (Var) <- '!' {:flag: %true :} {[a-z]+}
via_rule (Var) <- '+' flagged
via_two (Var) <- '*' again
again <- flagged
flagged <- {:flag: %true :} {[a-z]+}
anonymous (Var) <- '@' {: {:flag: %true :} {[a-z]+} :}
nested (Text) <- '#' own_word
own_word (Var) <- {:flag: %true :} {[a-z]+}
plain (Var) <- {[a-z]+}
]], make_tree)
  T.cases("fields of typed rules", {
    {"own group", "!ab", 'Var{"ab", flag=true}'},
    {"group of an untyped rule", "+ab", 'Var{"ab", flag=true}'},
    {"group two untyped rules away", "*ab", 'Var{"ab", flag=true}'},
    {"group inside an anonymous group", "@ab", 'Var{"ab"}'},
    {"group of a nested typed rule", "#ab", 'Text{Var{"ab", flag=true}}'},
    {"no group", "ab", 'Var{"ab"}'},
  }, function(row)
    return tostring(parse(row[2])), row[3]
  end)
end

-- foldr inserts each tree into the next and widens its span.
do
  local fold = make_parser([[
file <- ({: target suffix* :}) -> foldr
target (Var) <- {[a-z]+}
suffix (Index) <- '.' {[a-z]+}
]], make_tree)
  local t = fold("ab.cd.ef")
  T.eq("foldr nests left to right", tostring(t), 'Index{Index{Var{"ab"}, "cd"}, "ef"}')
  T.eq("foldr widens spans", {t.source.start, t.source.stop, t[1].source.start}, {1, 9, 1})
  T.eq("foldr of one tree", tostring(fold("ab")), 'Var{"ab"}')
end

do
  local a = make_parser(WORDS, make_tree)
  local b = make_parser(WORDS)
  T.ok("identical grammar texts give working parsers", a("ab") ~= nil and b("ab") ~= nil)
end

T.done()
