-- Source spans and code buffers: text forms, ordering, text building with
-- indentation, caching and freezing, joining with wrapping, free variables and the
-- offset table.
local T = require "testing"
local code_obj = require "code_obj"
local List = require("containers").List
local Source, Code, LuaCode, OrvekCode = code_obj.Source, code_obj.Code, code_obj.LuaCode,
  code_obj.OrvekCode

local function fields(s) return {s.filename, s.start, s.stop} end

---------------------------------------------------------------------------------------
-- Source
---------------------------------------------------------------------------------------

T.cases("source text forms", {
  {Source("a.ovk", 3, 9), "@a.ovk[3:9]", [[Source("a.ovk", 3, 9)]]},
  {Source("a.ovk", 3), "@a.ovk[3]", [[Source("a.ovk", 3)]]},
  {Source("stdin", 1), "@stdin[1]", [[Source("stdin", 1)]]},
  {Source('we"ird\n', 12, 340), '@we"ird\n[12:340]', [[Source("we\"ird\n", 12, 340)]]},
  {Source("f", 2.0, 4.0), "@f[2:4]", [[Source("f", 2, 4)]]},
}, function(row)
  local s = row[1]
  return {tostring(s), s:as_lua(), Source:from_string(tostring(s)) == s}, {row[2], row[3], true}
end)

T.cases("Source:from_string", {
  {"@x[1]y[2:3]", {"x[1]y", 2, 3}}, {"plain", {"plain", 1, nil}}, {"@f[7]", {"f", 7, nil}},
  {"@[1:2]", {"", 1, 2}}, {"@f[1:x]", {"@f[1:x]", 1, nil}}, {"", {"", 1, nil}},
}, function(row) return fields(Source:from_string(row[1])), row[2] end)

T.cases("source equality and ordering", {
  -- a, b, a == b, a < b, a <= b
  {Source("f", 5), Source("f", 5), true, false, true},
  {Source("f", 5, 9), Source("f", 5, 10), false, true, true},
  {Source("f", 5), Source("f", 5, 5), false, false, true},
  {Source("f", 4, 99), Source("f", 5, 6), false, true, true},
  {Source("f", 6), Source("f", 5, 90), false, false, false},
  {Source("f", 5, 9), Source("f", 5, 9), true, false, true},
}, function(row)
  local a, b = row[1], row[2]
  return {a == b, a < b, a <= b}, {row[3], row[4], row[5]}
end)

T.ok("sources of different files are never equal", Source("a", 1) ~= Source("b", 1))
T.raises("ordering sources of different files", function() return Source("a", 1) < Source("b", 1) end,
  "Cannot compare sources from different files")
T.raises("<= of different files", function() return Source("a", 1) <= Source("b", 2) end,
  "Cannot compare sources from different files")

T.cases("adding to a source", {
  {function() return 5 + Source("f", 2, 8) end, {"f", 7, 8}},
  {function() return Source("f", 2) + 3 end, {"f", 5, nil}},
}, function(row) return fields(row[1]()), row[2] end)

T.cases("adding a non-number to a source", {
  {function() return Source("f", 1) + Source("f", 2) end, "Cannot add Source and table"},
  {function() return Source("f", 1) + "3" end, "Cannot add Source and string"},
  {function() return true + Source("f", 1) end, "Cannot add Source and boolean"},
}, function(row)
  local ok, err = pcall(row[1])
  return {ok, (tostring(err):find(row[2], 1, true)) ~= nil}, {false, true}
end)

do
  -- The parser moves a start when it folds nodes; a stop may be set later.
  local s = Source("f", 4)
  s.start, s.stop = 2, 9
  s.note = "kept"
  T.eq("source fields are written by name", {fields(s), tostring(s), s.note, s == Source("f", 2, 9)},
    {{"f", 2, 9}, "@f[2:9]", "kept", true})
  T.eq("a source's methods are reached through it", {s:as_lua(), s.is_instance ~= nil},
    {[[Source("f", 2, 9)]], true})
end

T.eq("is_instance on sources", {Source:is_instance(Source("f", 1)), Source:is_instance({}),
  Source:is_instance("@f[1]")}, {true, false, false})

---------------------------------------------------------------------------------------
-- Buffer construction and bits
---------------------------------------------------------------------------------------

do
  local c = Code("a", "", "b")
  T.eq("empty strings are skipped by add", {#c.bits, c:text()}, {2, "ab"})
  T.raises("a nil piece", function() return Code("a", nil) end, "code bit is nil")
  T.raises("a false piece", function() return LuaCode(false) end, "code bit is nil")
  T.raises("a Source as a piece", function() return Code(Source("f", 1)) end, "code bit is a Source")
  T.raises("a number as a piece", function() return Code(5) end, "code bit is a number")
  -- (two pieces: the text of a buffer of one text is that text, never kept)
  local partial = Code("x", "w")
  local _ = partial:text()
  pcall(partial.add, partial, "y", nil, "z")
  T.eq("pieces before a rejected one stay, without invalidation", {partial.bits, partial:text()},
    {{"x", "w", "y"}, "xw"})
  local many = {}
  for i = 1, 20 do many[i] = tostring(i % 10) end
  T.eq("a constructor with many pieces", Code(unpack(many)):text(), table.concat(many))
  T.eq("bits is a list", getmetatable(Code("a").bits).__type, "a List")
end

T.cases("class identity", {
  {Code, Code(), true}, {Code, LuaCode(), false}, {LuaCode, LuaCode(), true},
  {OrvekCode, OrvekCode(), true}, {LuaCode, OrvekCode(), false}, {Code, {}, false},
  {Code, "x", false},
}, function(row) return row[1]:is_instance(row[2]), row[3] end)

do
  local a = Code:from("@f[1:2]", "x")
  local b = OrvekCode:from(Source("g", 3), "y")
  local c = LuaCode:from(nil, "z")
  T.eq("from parses text sources", {fields(a.source), OrvekCode:is_instance(b), b.source == Source("g", 3),
    c.source, LuaCode:is_instance(c), c.free_vars}, {{"f", 1, 2}, true, true, nil, true, {}})
  T.eq("only LuaCode has free variables", {Code().free_vars, OrvekCode().free_vars}, {nil, nil})
  T.ok("buffers are equal only to themselves", Code("a") ~= Code("a"))
end

T.cases("as_lua", {
  {LuaCode("x"), [[LuaCode("x")]]}, {Code(), [[Code()]]},
  {OrvekCode:from("@f.ovk[1:5]", "a\n", Code("b")), [[OrvekCode:from("@f.ovk[1:5]", "a\n", Code("b"))]]},
  {LuaCode:from(Source("s", 2), LuaCode:from(Source("s", 3, 4), '"q"')),
    [[LuaCode:from("@s[2]", LuaCode:from("@s[3:4]", "\"q\""))]]},
}, function(row) return row[1]:as_lua(), row[2] end)

do
  local c = LuaCode:from("@f[1:9]", "a", LuaCode("b\n", Code("c")))
  local rebuilt = load("return " .. c:as_lua(), "as_lua", "t", code_obj)()
  T.eq("as_lua rebuilds the buffer", {rebuilt:text(), rebuilt:as_lua(), tostring(rebuilt.source)},
    {c:text(), c:as_lua(), "@f[1:9]"})
end

---------------------------------------------------------------------------------------
-- Text building and indentation
---------------------------------------------------------------------------------------

T.cases("text with indentation", {
  {{"do\n    ", Code("a\nb"), "\nend"}, "do\n    a\n    b\nend"},
  {{"x\n  ", Code("1\n\n2")}, "x\n  1\n  \n  2"},
  {{"x\n  ", Code("1\n\n2"), Code("\n3")}, "x\n  1\n  \n  2\n  3"},
  {{"x\n  ", Code("a\n")}, "x\n  a\n  "},
  {{"x\n\t", Code("a\nb")}, "x\n\ta\nb"},
  {{"k\n  ", "no newline here", Code("a\nb")}, "k\n  no newline herea\n  b"},
  {{"  a\n", Code("p\nq")}, "  a\np\nq"},
  {{"a\n  b\n    ", Code("1\n2"), "\nc"}, "a\n  b\n    1\n    2\nc"},
  {{"f(\n  ", Code("g(\n    ", Code("x\ny"), ")"), ")"}, "f(\n  g(\n      x\n      y))"},
  {{Code("nested\n   indent"), Code("\nnext")}, "nested\n   indent\nnext"},
}, function(row)
  local c = Code(unpack(row[1]))
  return {c:text(), tostring(c), #c}, {row[2], row[2], #row[2]}
end)

do
  -- The same nested structure built with a cached inner text and without must agree.
  local inner = Code("g(\n    ", Code("x\ny"), ")")
  local cold = Code("f(\n  ", Code("g(\n    ", Code("x\ny"), ")"), ")")
  local _ = inner:text()
  local warm = Code("f(\n  ", inner, ")")
  T.eq("cached nested texts give the same result", warm:text(), cold:text())
end

do
  -- A chain far deeper than the VM's call stack would allow for recursion.
  local depth = 20000
  local c = Code("leaf")
  for _ = 1, depth do c = Code("(", c, ")") end
  local t = c:text()
  T.eq("deep nesting builds", {#t, t:sub(1, 3), t:sub(-3)}, {depth * 2 + 4, "(((", ")))"})
  local lua = c:as_lua()
  T.eq("and writes as Lua", {#lua, lua:sub(1, 20), lua:sub(-16)},
    {16 * depth + 12, 'Code("(", Code("(", ', '")"), ")"), ")")'})
  local lines = LuaCode("x")
  for _ = 1, 2000 do lines = LuaCode("do\n  ", lines, "\nend") end
  T.eq("deeply indented nesting builds", {lines:text():match("\n( *)x"):len(), lines:is_multiline()},
    {2 * 2000, true})
end

T.cases("first, last, length and trailing line", {
  -- bits, first(2), last(4), #, trailing_line_len, is_multiline
  {{"abc", "def"}, "ab", "cdef", 6, 6, false},
  {{"x\n  ", Code("1\n2")}, "x\n", "\n  2", 9, 3, true},
  {{"ab\n"}, "ab", "ab\n", 3, 0, true},
  {{}, "", "", 0, 0, false},
  {{"a", Code("b", Code("c\nd"))}, "ab", "bc\nd", 5, 1, true},
}, function(row)
  local before = Code(unpack(row[1]))
  local got_before = {before:first(2), before:last(4), #before, before:trailing_line_len(),
    before:is_multiline()}
  local after = Code(unpack(row[1]))
  local _ = after:text()
  local got_after = {after:first(2), after:last(4), #after, after:trailing_line_len(), after:is_multiline()}
  local expected = {row[2], row[3], row[4], row[5], row[6]}
  return {got_before, got_after}, {expected, expected}
end)

-- Measuring a one-line buffer sums its bits: the answer must be the built text's,
-- and the text itself is left unbuilt (layout asks this of every argument).
do
  local function cached(c) local _ = c:text() return c end
  local function measured(c) local _ = c:trailing_line_len() return c end
  T.cases("one-line length from the bits", {
    {name = "plain bits", function() return Code("ab", "cde") end},
    {name = "nested buffers", function() return Code("f(", LuaCode("x", Code("[", "1", "]")), ")") end},
    {name = "a nested buffer with its text cached", function() return Code("(", cached(Code("a", Code("b"))), ")") end},
    {name = "a nested buffer measured before", function() return Code("<", measured(Code("ab", Code("c"))), ">") end},
    {name = "a line break deep inside", function() return Code("a", Code("b", Code("c\n    d")), "e") end},
    {name = "a cached nested text with a line break", function() return Code("a", cached(Code("b\nc"))) end},
    {name = "empty", function() return Code() end},
  }, function(row)
    local c = row[1]()
    local got = {#c, c:trailing_line_len(), c:is_multiline()}
    local one_line = not c:is_multiline()
    local built_early = rawget(c, "_text") ~= nil
    local text = row[1]():text()
    local last_line = text:match("[^\n]*$")
    return {got, one_line and built_early},
      {{#text, #last_line, text:find("\n", 1, true) ~= nil}, false}
  end)
  local grows = Code("ab")
  T.eq("measured, then added to", {#grows, (function() grows:add(Code("cd")) return #grows end)(),
    grows:trailing_line_len(), (function() grows:add("\nxyz") return grows:trailing_line_len() end)()},
    {2, 4, 4, 3})
end

-- last(n) on a buffer whose text was never built reads the final bits; it must give
-- what the built text ends with, indentation inserted into nested buffers included.
do
  local function nested_cached()
    local inner = Code("a\nb")
    local _ = inner:text()
    return Code("x\n  ", inner)
  end
  T.cases("last(n) before the text is built", {
    {name = "tail across nested buffers", function() return Code("ab", Code("c", Code("d")), "e") end, 4},
    {name = "nested buffer holding a line break", function() return Code("x\n  ", Code("y\nzz")) end, 4},
    {name = "cached nested text gets the indentation", nested_cached, 3},
    {name = "tail longer than the text", function() return Code("ab", Code("c")) end, 10},
    {name = "whole text for n = 0", function() return Code("ab", Code("c\nd")) end, 0},
    {name = "one byte after an empty nested buffer", function() return Code("ab", Code()) end, 1},
    {name = "line break at the very end", function() return Code("do", Code("\n")) end, 2},
  }, function(row)
    local expected = row[1]():text():sub(-row[2])
    return row[1]():last(row[2]), expected
  end)
end

do
  local c = Code("key = ", "value1, value2")
  T.eq("match and gmatch work on the text", {c:match("(%w+) = (%w+)")}, {"key", "value1"})
  local words = {}
  for w in c:gmatch("%a+%d?") do words[#words + 1] = w end
  T.eq("gmatch", words, {"key", "value1", "value2"})
end

---------------------------------------------------------------------------------------
-- Caching, invalidation and freezing
---------------------------------------------------------------------------------------

do
  local inner = Code("a")
  local outer = Code("[", inner, "]")
  T.eq("outer text", outer:text(), "[a]")
  inner:add("b")
  T.eq("an added inner buffer stays changeable", inner:text(), "ab")
  T.eq("the container keeps its cached text", {outer:text(), #outer}, {"[a]", 3})
  outer:dirty()
  T.eq("until it is invalidated", outer:text(), "[ab]")

  local c = Code("one")
  T.eq("trailing before", {c:trailing_line_len(), c:is_multiline()}, {3, false})
  c:add("\ntwo!")
  T.eq("add invalidates text, last line and a false multi-line flag",
    {c:text(), c:trailing_line_len(), c:is_multiline()}, {"one\ntwo!", 4, true})

  local stays = Code("x")
  local nested = Code("a\nb")
  stays:add(nested)
  T.eq("a nested newline makes the container multi-line", stays:is_multiline(), true)
  stays.bits[2] = nil
  stays:dirty()
  T.eq("a multi-line flag once true survives invalidation", stays:is_multiline(), true)
end

-- Buffers of the same one text share their bits until one of them changes.
T.cases("changing a buffer of one text leaves another of that text alone", {
  {"add", function(c) c:add("y") end},
  {"prepend", function(c) c:prepend("y") end},
  {"parenthesize", function(c) c:parenthesize() end},
  {"concat_add", function(c) c:concat_add({"y", "z"}, ", ") end},
  {"declare_locals", function(c) c:add_free_vars({"v"}); c:declare_locals() end},
}, function(row)
  local changed, other = LuaCode:from(Source("f", 1), "x"), LuaCode("x")
  row[2](changed)
  return {other:text(), other.bits, Code("x"):text(), changed:text() ~= "x"}, {"x", {"x"}, "x", true}
end)

local function raised_value(fn)
  local ok, err = pcall(fn)
  if ok then return "no error" end
  return err
end

do
  local inner = LuaCode("x")
  local outer = LuaCode()
  outer:concat_add({inner}, ", ")
  T.ok("concat_add freezes its buffer items", raised_value(function() inner:add("y") end) == inner)
  T.eq("the frozen buffer's change happened before the error", inner.bits, {"x", "y"})
  T.eq("the error value prints as the buffer's text", tostring(raised_value(function() inner:dirty() end)),
    "xy")

  local mutators = {
    {"dirty", {}}, {"add", {"z"}}, {"add", {}}, {"prepend", {"p"}}, {"parenthesize", {}},
    {"concat_add", {{"a"}, ","}}, {"add_1_joined_with", {{"a"}, ","}}, {"add_free_vars", {{"v"}}},
    {"remove_free_vars", {{"x"}}}, {"declare_locals", {{"w"}}},
  }
  T.cases("every change of a frozen buffer raises", mutators, function(row)
    local b = LuaCode("x")
    b:add_free_vars({"x"})
    LuaCode():prepend(b)
    return raised_value(function() b[row[1]](b, unpack(row[2])) end) == b, true
  end)

  local quiet = LuaCode("q")
  LuaCode():concat_add({quiet}, ",")
  T.eq("reading and empty free-variable changes stay available on a frozen buffer", {
    quiet:text(), #quiet, quiet:first(1), quiet:last(1), quiet:is_multiline(), quiet:trailing_line_len(),
    pcall(quiet.add_free_vars, quiet, {}), pcall(quiet.remove_free_vars, quiet, {}),
    pcall(quiet.declare_locals, quiet),
  }, {"q", 1, "q", "q", false, 1, true, true, true, {}})

  local p = Code("body")
  LuaCode():prepend(p)
  raised_value(function() p:parenthesize() end)
  T.eq("parenthesize on a frozen buffer has inserted only the opening parenthesis", p.bits, {"(", "body"})

  local added = Code("free")
  Code(added)
  Code():add(added)
  added:add("!")
  T.eq("add, constructors and from do not freeze", added:text(), "free!")
end

do
  local c = Code("b")
  c:prepend("", Code("a"), "")
  T.eq("prepend inserts in order, empty strings too", {#c.bits, c:text()}, {4, "ab"})
  local d = Code("x")
  local _ = d:text()
  d:parenthesize()
  T.eq("parenthesize", {d:text(), d.bits}, {"(x)", {"(", "x", ")"}})
  T.raises("prepend refuses nil", function() Code("x"):prepend(nil) end, "code bit is nil")
end

---------------------------------------------------------------------------------------
-- concat_add
---------------------------------------------------------------------------------------

local function wrap_positions(c)
  local at, item = {}, 0
  for _, b in ipairs(c.bits) do
    if b == ",\n    " then at[#at + 1] = item + 1 end
    if b ~= ", " and b ~= ",\n    " then item = item + 1 end
  end
  return at
end

T.cases("concat_add wrapping", {
  {name = "30 items of 10", ("x"):rep(10), 30, {10, 19, 28}},
  {name = "exactly 80 does not wrap", ("y"):rep(40), 3, {}},
  {name = "81 wraps", ("y"):rep(81), 3, {2, 3}},
  {name = "a single item", ("z"):rep(200), 1, {}},
}, function(row)
  local items = {}
  for i = 1, row[2] do items[i] = row[1] end
  local c = Code()
  c:concat_add(items, ", ", ",\n    ")
  return wrap_positions(c), row[3]
end)

do
  -- a multi-line item restarts the running length at its last line
  local c = Code()
  c:concat_add({("a"):rep(70), Code("b\n" .. ("c"):rep(5)), ("d"):rep(76), "e"}, ", ", ",\n    ")
  T.eq("running length follows the last line of a multi-line item", wrap_positions(c), {4})
  local plain = Code("start:")
  plain:concat_add(List({"a", "", "b"}), "+")
  T.eq("joiner defaults and empty items", {plain:text(), #plain.bits}, {"start:a++b", 6})
  local wrapped = Code()
  wrapped:concat_add({("q"):rep(90), "r"}, ", ")
  T.eq("wrapping joiner defaults to the joiner", wrapped:text(), ("q"):rep(90) .. ", r")
  local joined = LuaCode()
  joined:add_1_joined_with({"x", "y"}, " .. ")
  T.eq("add_1_joined_with is concat_add", joined:text(), "x .. y")
end

---------------------------------------------------------------------------------------
-- Free variables
---------------------------------------------------------------------------------------

do
  local c = LuaCode("x")
  c:add_free_vars({"a", "b", "a"})
  c:add_free_vars({"b", "c"})
  T.eq("add_free_vars keeps first occurrences in order", c.free_vars, {"a", "b", "c"})
  T.raises("a free variable must be a text", function() c:add_free_vars({"ok", 5}) end,
    "assertion failed!")
  T.raises("also when removing", function() c:remove_free_vars({5}) end, "assertion failed!")

  local outer = LuaCode("x = 1\n")
  outer:add_free_vars({"x"})
  local inner = LuaCode("y = x")
  inner:add_free_vars({"y", "x"})
  outer:add(inner)
  T.eq("get_free_vars walks nested buffers", outer:get_free_vars(), {"x", "y"})
  local declared = outer:declare_locals()
  T.eq("declare_locals", {declared, outer:text(), outer.free_vars, inner.free_vars},
    {{"x", "y"}, "local x, y;\nx = 1\ny = x", {}, {}})
  local none = LuaCode("z")
  T.eq("declare_locals without free variables", {none:declare_locals(), none:text(), #none.bits},
    {{}, "z", 1})
  local given = LuaCode("q")
  given:add_free_vars({"q", "r"})
  T.eq("declare_locals with given names", {given:declare_locals({"r"}), given:text(), given.free_vars},
    {{"r"}, "local r;\nq", {"q"}})
end

do
  local root = LuaCode()
  local a, b, deep = LuaCode(), LuaCode(), LuaCode()
  a:add_free_vars({"a1", "shared"})
  b:add_free_vars({"b1"})
  deep:add_free_vars({"deep", "a1"})
  b:add(deep)
  root:add("x", a, Code("plain"), b)
  root:add_free_vars({"r"})
  T.eq("pre-order, bit order, first occurrences", root:get_free_vars(), {"r", "a1", "shared", "b1", "deep"})
  root:remove_free_vars({"a1", "b1"})
  T.eq("remove_free_vars reaches every depth", {root.free_vars, a.free_vars, b.free_vars, deep.free_vars},
    {{"r"}, {"shared"}, {}, {"deep"}})
  local _ = b:text()
  root:remove_free_vars()
  T.eq("remove_free_vars defaults to all of them", root:get_free_vars(), {})

  local cached = LuaCode("v")
  local holder = LuaCode(cached)
  local _ = cached:text()
  cached:add_free_vars({"v"})
  holder:remove_free_vars({"v"})
  T.eq("nested buffers are not invalidated by removal", cached.free_vars, {})
end

---------------------------------------------------------------------------------------
-- Offset table
---------------------------------------------------------------------------------------

do
  T.raises("an offset table needs a source", function() LuaCode("x"):make_offset_table() end,
    "This code doesn't have a source")
  local inner = LuaCode:from(Source("f.ovk", 20, 30), "y\nz")
  local root = LuaCode:from(Source("f.ovk", 1, 40), "do\n  ", inner, "\nend", LuaCode("!"))
  local t = root:make_offset_table()
  T.eq("offset table fields", {t.orvek_filename, t.lua_filename, t.lua_file},
    {"f.ovk", "@f.ovk[1:40].lua", "do\n  y\n  z\nend!"})
  -- "do\n  " at 1, "y\nz" at 6, "\nend" at 11; "!" belongs to a buffer without source
  T.eq("lua_to_orvek", t.lua_to_orvek, {[1] = 1, [6] = 20, [11] = 1})
  T.eq("orvek_to_lua: the last bit with a start wins", t.orvek_to_lua, {[1] = 11, [20] = 6})
  T.eq("positions point at the bits' first bytes", {t.lua_file:sub(6, 6), t.lua_file:sub(11, 14)},
    {"y", "\nend"})

  local deep = LuaCode:from(Source("g", 9), "p\nq")
  local mid = LuaCode:from(Source("g", 5), "m\n    ", deep)
  local top = LuaCode:from(Source("g", 1), "t\n  ", mid, "\n", "last")
  local o = top:make_offset_table()
  T.eq("nested indentation counts in positions", {o.lua_file, o.lua_to_orvek},
    {"t\n  m\n      p\n      q\nlast", {[1] = 1, [5] = 5, [13] = 9, [22] = 1, [23] = 1}})
  T.eq("the listed positions hold the bits", {o.lua_file:sub(13, 13), o.lua_file:sub(23)}, {"p", "last"})
end

---------------------------------------------------------------------------------------
-- Text and line starts in one walk
---------------------------------------------------------------------------------------

do
  -- Line 1 ends under the root, line 2 under `mid`, lines 3 and 4 under `deep`, and
  -- the rest stays under `deep` (the buffer entered last), also past `other`, whose
  -- source is in another file, and past the source-less `plain`.
  local function fixture()
    local deep = LuaCode:from(Source("g", 9), "p\nq\n")
    local other = LuaCode:from(Source("h", 50), "o\n")
    local plain = LuaCode("x\ny")
    local mid = LuaCode:from(Source("g", 5), "m\n    ", deep, other)
    return LuaCode:from(Source("g", 1), "t\n  ", mid, "\n", plain, "\nlast")
  end
  local top = fixture()
  local text, starts, count = top:text_and_line_starts("g")
  T.eq("the text is the text of the buffer", text, tostring(fixture()))
  T.eq("the text is kept", rawget(top, "_text"), text)
  T.eq("each line has the start of the buffer entered last", {starts, count},
    {{1, 5, 9, 9, 9, 9, 9, 9, 9}, 9})
  local _, again, n = top:text_and_line_starts("g")
  T.eq("a kept text is walked for the starts alone", {again, n}, {starts, count})
  local plain_text, none, lines = LuaCode("a\n", LuaCode("b")):text_and_line_starts("g")
  T.eq("no source in the file: no starts", {plain_text, none, lines}, {"a\nb", {}, 2})
  -- Nested buffers whose text is already kept are walked too, with their indentation.
  local inner = LuaCode:from(Source("g", 7), "i\nj")
  inner:text()
  local outer = LuaCode:from(Source("g", 2), "do\n  ", inner, "\nend")
  local t2, s2 = outer:text_and_line_starts("g")
  T.eq("kept nested texts", {t2, s2}, {"do\n  i\n  j\nend", {2, 7, 7, 7}})
end

---------------------------------------------------------------------------------------
-- Sealed buffers
---------------------------------------------------------------------------------------

do
  -- Two statements of a chunk, each with locals reported on nested buffers.
  local function statement(start, name, other)
    local target = LuaCode:from(Source("g", start + 1), name)
    target:add_free_vars({name})
    local body = LuaCode:from(Source("g", start + 2), "do\n    ", target, " = 1\n    ",
      LuaCode:from(Source("g", start + 3), other), "\nend")
    body.free_vars:add(other)
    return LuaCode:from(Source("g", start), body), target
  end
  local function chunk(seal)
    local s1, t1 = statement(10, "a", "b")
    local s2 = statement(20, "b", "c")
    if seal then
      s1:seal("g")
      s2:seal("g")
    end
    return LuaCode:from(Source("g", 1), s1, "\n", s2), t1
  end
  local plain, sealed = chunk(false), chunk(true)
  local _, kept = chunk(true)
  T.eq("a sealed buffer keeps its text, line starts and free variables",
    {{sealed:text_and_line_starts("g")}, sealed:get_free_vars()},
    {{plain:text_and_line_starts("g")}, plain:get_free_vars()})
  T.eq("its nested buffers are let go", #sealed.bits[1].bits, 1)
  T.eq("the nested lists stay the ones the names were reported on", kept.free_vars, {"a"})
  local whole, target = chunk(true)
  T.eq("declaring takes the names from those lists", {whole:declare_locals(), target.free_vars},
    {{"b", "a", "c"}, {}})
  local twice = statement(10, "a", "b")
  twice:seal("g")
  twice:seal("g")
  T.eq("sealing again keeps the free variables", twice:get_free_vars(), {"b", "a"})
  -- Nested where the text is indented, and in another file's line map.
  local s = statement(10, "x", "y")
  s:seal("g")
  local outer = LuaCode:from(Source("g", 1), "f(\n  ", s, ")")
  local reference = LuaCode:from(Source("g", 1), "f(\n  ", statement(10, "x", "y"), ")")
  T.eq("a sealed buffer in an indented place", {outer:text_and_line_starts("g")},
    {reference:text_and_line_starts("g")})
  local _, in_h = LuaCode:from(Source("h", 5), "z\n", s):text_and_line_starts("h")
  T.eq("starts kept for one file are not given for another", in_h, {5, 5, 5, 5, 5})
  s:add("\n-- more")
  local _, starts = s:text_and_line_starts("g")
  T.eq("adding to a sealed buffer drops its starts", starts, {10, 10, 10, 10, 10})
end

T.done()
