-- The formatter's guarantee: laid-out text parses back to an equal tree, and
-- laying that tree out again gives the same text. Checked on every .ovk file in
-- the repository and on a table of tricky sources.
local T = require "testing"
package.path = (debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or ".") .. "/?.lua;" .. package.path
require "fmt_support"
local fmt = require "orvek_decompiler"
local Files = require "files"

local parse = require("trees").parser()

local function first_error(tree)
  for node in coroutine.wrap(function() tree:with(coroutine.yield) end) do
    if node.type == "Error" then return node end
  end
end

-- Tree equality, except for the one form the layout may change: a text key made
-- only of digits is written like a number key.
local same
local function same_key(a, b)
  if type(a) == "table" and type(b) == "table" and a.type == "Text" and b.type == "Number"
      and #a == 1 and type(a[1]) == "string" and a[1]:find("^%d+$") then
    return tonumber(a[1]) == tonumber((tostring(b[1]):gsub("_", "")))
  end
  return same(a, b)
end
same = function(a, b)
  if type(a) ~= "table" or type(b) ~= "table" then return a == b end
  if a.type ~= b.type or #a ~= #b then return false end
  for i = 1, #a do
    local key = (i == 1 and (a.type == "Index" or a.type == "DictEntry"))
      or (i > 1 and a.type == "IndexChain")
    if not (key and same_key or same)(a[i], b[i]) then return false end
  end
  return true
end

local function first_difference(x, y)
  local xs, ys = {}, {}
  for line in (x .. "\n"):gmatch("([^\n]*)\n") do xs[#xs + 1] = line end
  for line in (y .. "\n"):gmatch("([^\n]*)\n") do ys[#ys + 1] = line end
  for i = 1, math.max(#xs, #ys) do
    if xs[i] ~= ys[i] then
      return ("first at line %d:\n  %s\n  %s"):format(i, tostring(xs[i]), tostring(ys[i]))
    end
  end
  return "no difference"
end

-- Returns nil when the text is stable, else a description of what went wrong.
local function check(name, source)
  local ok, tree = pcall(parse, source, name)
  if not ok then return "does not parse: " .. tostring(tree) end
  local err = first_error(tree)
  if err then return "has a parse error: " .. tostring(err.error), "skip" end
  local ok1, out1 = pcall(function() return fmt.tree_to_orvek(tree):text() end)
  if not ok1 then return "formatting failed: " .. tostring(out1) end
  local ok2, tree2 = pcall(parse, out1, name .. " (formatted)")
  if not ok2 then return "formatted text does not parse: " .. tostring(tree2) .. "\n" .. out1 end
  local err2 = first_error(tree2)
  if err2 then
    return "formatted text has a parse error: " .. tostring(err2.error) .. "\n" .. out1
  end
  if not same(tree, tree2) then
    return "formatted text parses to a different tree:\n" .. out1 .. "\n--- was:\n"
      .. tostring(tree) .. "\n--- now:\n" .. tostring(tree2)
  end
  local out2 = fmt.tree_to_orvek(tree2):text()
  if out2 ~= out1 then
    return "formatting is not idempotent, " .. first_difference(out1, out2) .. "\n" .. out1
  end
  return nil
end

-- Cases known not to survive a round trip, with the reason. The test fails when
-- an entry becomes stable, so the list never goes stale.
local KNOWN_UNSTABLE = {
  -- ["tricky: name"] = "why it does not survive",
}

local function verify(name, source)
  local problem, skip = check(name, source)
  if skip then return end
  if KNOWN_UNSTABLE[name] then
    T.ok(name .. " is listed as unstable but is now stable; remove it from the list",
      problem ~= nil)
  else
    T.ok(name, problem == nil, problem)
  end
end

local S = ("s"):rep(60)
local TRICKY = {
  {"words and operators", "foo+bar\n$a + $b\n$x's name\n+ -\n$f()\n$(double) 1"},
  {"unary forms", "say -$x\nsay #$list\nsay -(f $x)\nsay (- -$x)\nsay (-$x)'s name\nsay (- 5)"},
  {"numbers", "say [42, 1.5, 1_000_000, 0xFF, -0xFF, 1e-3, 1e+20, -5]"},
  {"if and else", "if ($x > 0):\n    say \"positive\"\n..else:\n    say \"not positive\""},
  {"inline if and else", "if $c: a\n..else: b"},
  {"block in the middle", "foo (: bar) qux\nfoo (: bar; baz) qux"},
  {"long action continues", "say \"" .. S .. "\" and \"" .. S .. "\" then \"" .. S .. "\" done"},
  {"long last argument", "foo \"" .. S .. "\" bar \"" .. ("b"):rep(30) .. "\""},
  {"long nested action", "say (join \"" .. S .. "\" with \"" .. S .. "\")"},
  {"long first nested action", "(join \"" .. S .. "\" with \"" .. S .. "\") is done"},
  {"nested actions with words after", "say (foo (bar (baz \"" .. S .. "\" qux) \"" .. S .. "\") x) y"},
  {"long words at the end", "$x " .. ("w"):rep(50) .. " " .. ("v"):rep(45)},
  {"text escapes", 'say "quote \\" backslash \\\\ tab \\t nl \\n cr \\r bell \\a del \\127 nul \\0"'},
  {"text utf-8", 'say "caf\195\169 \226\130\172 \240\159\152\128"'},
  {"text interpolations", 'say "a\\$b c \\($b)c \\(1 + 2) \\[1, 2] \\{.x = 1} \\($x.y) \\$x.y"'},
  {"text statement", '"hello world"'},
  {"long text", 'say "' .. ("word "):rep(40) .. '"'},
  {"long text without spaces", 'say "' .. ("a"):rep(300) .. '"'},
  {"long text of escapes", 'say "' .. ("\\\\"):rep(150) .. '"'},
  {"long text of byte escapes", 'say "' .. ("\\001"):rep(120) .. '"'},
  {"long text, escapes near the cut", 'say "' .. ("a"):rep(101) .. '\\\\' .. ("b"):rep(40)
    .. ("a"):rep(100) .. '\\002' .. ("c"):rep(40) .. '"'},
  {"text with trailing spaces", 'say "a \\nb  \\n c "'},
  {"multi-line text", 'say ("\n    one\n    two\n    \n    four\n")'},
  {"text with carriage returns", 'say "a\\r\\nb\\r"'},
  {"long interpolation", 'say "' .. ("x"):rep(70) .. '\\(foo "' .. ("t"):rep(18) .. '")"'},
  {"long interpolated block form", 'say "' .. ("x"):rep(60) .. '\\(foo "' .. ("t"):rep(60)
    .. '" "' .. ("u"):rep(60) .. '")"'},
  {"interpolation then more text", 'say "line one\\n\\$name is here\\n\\($n + 1)th"'},
  {"lists", "say [1, 2, 3]\nsay []\nsay [[1, 2], [3, [4]]]\nsay [($x, foo), (f $y)]"},
  {"long list", "say [" .. ('"' .. ("i"):rep(20) .. '", '):rep(12) .. "1]"},
  {"list statement", "[1, 2, 3]"},
  {"builders", "$evens = [: for $i in 1 to 10: if ($i is even): add $i]\n"
    .. "$d = {: for $k in $keys: add $k = yes}"},
  {"dictionaries", 'say {.name = "x", .done, ."two words" = 2, .1 = "one", .$key = 3, .(f $k) = 4}'},
  {"long dictionary", "say {" .. (".key_number = \"" .. ("v"):rep(20) .. "\", "):rep(6) .. ".z = 1}"},
  {"index chains", 'say [$p.name, $list.1, $d.$k, $d."a b", (f $x).y, $a.b.c.d]'},
  {"method calls", "$list, add 5\n$list, (add 5; add 6)\n$x, foo, bar\nsay ($x, foo)"},
  {"methods on lines", "$list,\n    add 5\n    add 6"},
  {"method call with long method", "$list, add \"" .. S .. "\" and \"" .. S .. "\""},
  {"escaped code", "say \\(foo $x)\nsay \\$x\nsay \\[1, 2]\nsay \\{.x = 1}\nsay \\(: foo; bar)"},
  {"comments", "### first\nfoo\n\n### second\n### third\nbar ### after bar\n### long\n    continued"},
  {"comment in a block", "if $x:\n    ### note\n    foo\n    bar"},
  {"comment in a list", "say [\n    1\n    ### one\n    2\n]"},
  {"comments on the opening bracket's line", "$l = [  ### items\n    1, 2\n]\n"
    .. "$m = [1, 2  ### two\n    3\n]\n$d = {  ### settings\n    .a = 1\n}"},
  {"blank lines", "if $x:\n    foo\n    bar\nif $y:\n    baz\n    qux\nlast\nfirst"},
  {"deeply indented", "if $a:\n    if $b:\n        if $c:\n            foo\n            bar\n    baz\nqux"},
  {"chunks", "foo\n\n" .. ("~"):rep(80) .. "\n\nbar\n\n" .. ("~"):rep(80) .. "\n\nbaz"},
  {"shebang", "#!/usr/bin/env orvek -V7\nsay \"hi\""},
  {"definitions", "(greet $name) means:\n    say \"Hello, \\$name!\"\n\n($n is even) means (($n % 2) == 0)"},
  {"try", "try:\n    fail \"something broke\"\n..if it fails with $why:\n    say \"Recovered from: \\$why\""},
  {"for with dictionary", "for $who = $age in $ages:\n    if ($age > 30):\n        say \"\\$who is over thirty\""},
  {"escaped code of other kinds", 'say [\\("abc"), \\(5), \\($x.y), \\(\\$x), \\(-$x)]'},
  {"index keys", 'say [$x.(1.5), $x.(-1), $x.\\$y, $x."a b", (1.5).x, $x.(f $y).z]'},
  {"digit-only text key becomes a number key", 'say $x."123"'},
  {"lowercase hex digits", "say [0xff, -0xab, 0Xcd]"},
  {"texts with odd lines", '"a\\n..b"\n"\\nabc\\n"\n"\\n"\n"a\\n   \\nb\\tc"\n"x\\\\\\ny"'},
  {"empty text statement", '""'},
  {"interpolations in block form", 'say "\\$x\\n\\$y\'s \\($z)s \\($a.b)\\(-$c)\\[1]\\(5)"'},
  {"dictionary values", "say {.a = (: foo), .b = $x, .c = (f $x), .d = -$x, .e = (: foo; bar)}"},
  {"blocks as first argument", "(: foo; bar) baz\n(: foo) baz"},
  {"empty blocks as arguments", "foo (:)\nif $x (:)\n$f (:)\nfoo (:) bar\nfoo (: bar) (:)\n"
    .. "$x, foo (:)\nif $x:\n    foo (:)\nsay [(:), (foo (:))]"},
  {"comment in an if", "if $x:\n    ### comment\n    foo\n..else:\n    bar"},
  {"comment before else", "if $x:\n    foo\n### before else\n..else:\n    bar"},
  {"comments after an inline block before else", "if $c: a ### after a\n..else: b\nif $c: a\n### before\n..else: b"},
  {"line ends of files", "\239\187\191say 1   \r\nif $x:  \r\n    foo\t\r\n\r\n \t \r\nbar\n   "},
  {"calls with ()", "say ($f() + $g.h())\nsay $f()\n$x = [$f(), {.a = $f()}]\nsay \"\\($f())\"\n"
    .. "say -$f()\nsay ((-> 42)())\n(-$f)()\nsay ($f () * 2)"},
  {"deep nesting", "say " .. ("(f "):rep(40) .. "1" .. (")"):rep(40)},
  {"wide nesting", "say (a (b (c \"" .. S .. "\") (d \"" .. S .. "\")) (e \"" .. S .. "\"))"},
  {"interpolated plain texts", 'say "A \\("interp") text \\("a\\tb")\\("")!"\n'
    .. '$t = ("\n    long \\("lit") text\n")'},
  {"interpolated text with interpolations", 'say "a \\("b \\$c") d"'},
  {"interpolated texts nested deeper", 'say "x\\("b \\("c \\(1 + 1)d")")e"\nsay "\\("\\(2)")"\n'
    .. 'say "\\("\\$a\\;")\\("\\$b")"\n$t = ("\n    long \\("b \\$c") text\n")'},
  {"escapes that stand for nothing", 'say "\\;"\nsay "\\$v\\;"\nsay "\\$v\\;\\$v"\n'
    .. 'say "\\("")"\nsay "\\;a\\;"'},
}

local well_formed = {}
for _, row in ipairs(TRICKY) do
  if not KNOWN_UNSTABLE["tricky: " .. row[1]] then well_formed[#well_formed + 1] = row end
end
T.cases("tricky sources parse as intended", well_formed, function(row)
  local tree = parse(row[2], row[1])
  local err = first_error(tree)
  return err and err.error or nil, nil
end)

-- Longer variable names move every layout decision to other line lengths.
local function stretched(source, pad)
  return (source:gsub("%$([%a_][%w_]*)", "$%1" .. ("_"):rep(pad)))
end

for _, row in ipairs(TRICKY) do
  verify("tricky: " .. row[1], row[2])
  for _, pad in ipairs{7, 19} do
    verify(("tricky, names +%d: %s"):format(pad, row[1]), stretched(row[2], pad))
  end
end

-- Every .ovk file in the repository.
local corpus = {}
for _, folder in ipairs{"lib", "examples", "tests"} do
  for _, path in ipairs(Files.list(folder) or {}) do
    if path:find("%.ovk$") then corpus[#corpus + 1] = path end
  end
end
table.sort(corpus)
for _, path in ipairs(corpus) do
  local source = assert(Files.read(path))
  verify(path, source)
  verify(path .. ", names +11", stretched(source, 11))
end

T.done()
