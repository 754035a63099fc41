-- Text methods, the string metatable's lookup and "+" rules, and the action-name /
-- Lua-identifier mapping.
local T = require "testing"
local Text = require "text"
local List = require("containers").List

local function pack(...) return {n = select("#", ...), ...} end

T.cases("as_lua_id and from_lua_id", {
  {"say", "say"}, {"print 1", "print_1"}, {"add 1 =", "add_1_x3D"},
  {"with 1 ->", "with_1_x2Dx3E"}, {"* 1", "x2A_1"}, {"1 + 2", "_1_x2B_2"},
  {"1 as text", "_1_as_text"}, {"1 st to last", "_1_st_to_last"}, {"if", "_if"},
  {"for", "_for"}, {"", "_"}, {" if", "__if"}, {"a_b", "ax5Fb"}, {"x41", "x7841"},
  {"x-ray", "xx2Dray"}, {"$x", "x24x"}, {"don't", "donx27t"}, {"café", "cafxC3xA9"},
}, function(row)
  local id = row[1]:as_lua_id()
  return {id, id:from_lua_id()}, {row[2], row[1]}
end)

-- Texts that stress the escape protection and the leading-underscore rule.
T.cases("identifier mapping reads back", {
  {"x7F"}, {"xAB x41"}, {"x4"}, {"xab"}, {"  leading"}, {"_"}, {"__"}, {" "}, {"end"},
  {"9 lives"}, {"\0\255"}, {"a  b"}, {"trailing "}, {"X41"}, {"xx41"},
}, function(row)
  local id = row[1]:as_lua_id()
  return {id:from_lua_id(), id:is_lua_id()}, {row[1], true}
end)

T.cases("from_lua_id of texts not in identifier form", {
  {"foo_bar", "foo bar"}, {"_1_as_text", "1 as text"}, {"1abc", "abc"},
  {"foo bar", "oo bar"}, {"_", ""}, {"x5F", "_"}, {"x7841", "x41"}, {"xx41", "xA"},
}, function(row) return row[1]:from_lua_id(), row[2] end)

T.cases("is_lua_id", {
  {"end", false}, {"1x", nil}, {"_x1", true}, {"goto", false}, {"", nil}, {"a-b", nil},
  {"Nil", true}, {"nil", false}, {"_", true},
}, function(row)
  return {row[1]:is_lua_id(), row[1]:is_a_lua_id(), row[1]:is_a_lua_identifier()},
    {row[2], row[2], row[2]}
end)

T.cases("as_lua escapes", {
  {"plain", [["plain"]]}, {"a\\b", [["a\\b"]]}, {"l1\nl2", [["l1\nl2"]]},
  {'say "hi"', [["say \"hi\""]]}, {"tab\there", [["tab\009here"]]},
  {"cr\r", [["cr\013"]]}, {"\0", [["\000"]]}, {"é", [["\195\169"]]},
  {"\\n", [["\\n"]]}, {"\127~ !", [["\127~ !"]]}, {"", [[""]]},
}, function(row) return {row[1]:as_lua(), row[1]:as_orvek()}, {row[2], row[2]} end)

do
  local all = {}
  for i = 0, 255 do all[#all + 1] = string.char(i) end
  local bytes = table.concat(all) .. "\\n\\\"\n\"\\"
  T.eq("as_lua reads back every byte", load("return " .. bytes:as_lua())(), bytes)
  -- Each byte alone, amid plain text: texts needing no escape take a short path.
  local wrong = {}
  for i = 0, 255 do
    local s = "ab" .. string.char(i) .. "cd"
    if load("return " .. s:as_lua())() ~= s then wrong[#wrong + 1] = i end
  end
  T.eq("as_lua reads back each byte amid plain text", wrong, {})
end

do
  -- Identifiers are remembered; the answers stay the same when the memory refills.
  local names = {"hello world", "x41", "end", "a-b", "9lives", "__"}
  local first = {}
  for i, name in ipairs(names) do first[i] = name:as_lua_id() end
  for i = 1, 10000 do ("name " .. i):as_lua_id() end
  local again = {}
  for i, name in ipairs(names) do again[i] = name:as_lua_id() end
  T.eq("as_lua_id answers the same after many other names", again, first)
end

T.cases("wrapped_to", {
  {"the quick brown fox jumps", 10, 4, "the quick \nbrown \nfox jumps"},
  {"abcdefghijklmnopqrstuvwxyz", 10, 4, "abcdefghij\nklmnopqrst\nuvwxyz"},
  {"aaaa bbbbbbbbbbbbbbb", 10, 4, "aaaa bbbbb\nbbbbbbbbbb"},
  {"exactly10!", 10, 4, "exactly10!"},
  {"short\nabcdefghijkl", 10, 4, "short\nabcdefghij\nkl"},
  {"", 10, 4, ""},
  {"ab cd ef gh", 4, 10, "ab \ncd \nef \ngh"},
  {"abc", 0, 8, "a\nb\nc\n"},
  {("word "):rep(20), nil, nil, ("word "):rep(15) .. "\n" .. ("word "):rep(5)},
}, function(row) return row[1]:wrapped_to(row[2], row[3]), row[4] end)

local function steps(s, sep)
  local out = {}
  for i, piece, start, stop in s:isplit(sep) do out[#out + 1] = {i, piece, start, stop} end
  return out
end

T.cases("isplit steps", {
  {"", nil, {{1, "", 1, 0}}},
  {"a\nb\n", "\n", {{1, "a", 1, 1}, {2, "b", 3, 3}, {3, "", 5, 4}}},
  {"  a b", nil, {{1, "", 1, 0}, {2, "a", 3, 3}, {3, "b", 5, 5}}},
  {"a, b", ", ", {{1, "a", 1, 1}, {2, "b", 4, 4}}},
  {"ab", "", {{1, "", 1, 0}, {2, "", 2, 1}, {3, "", 3, 2}, {4, "", 4, 2}}},
  {"a.b", "%.", {{1, "a", 1, 1}, {2, "b", 3, 3}}},
}, function(row) return steps(row[1], row[2]), row[3] end)

T.cases("split and lines", {
  {"a  b", nil, {"a", "b"}}, {" a", nil, {"", "a"}}, {"a,", ",", {"a", ""}},
  {"", "\n", {""}}, {"a\n", "\n", {"a", ""}}, {"a\r\nb", "\n", {"a\r", "b"}},
  -- the separator is a pattern, one byte long or not
  {"1.2.3", "%.", {"1", "2", "3"}}, {"ab", ".", {"", "", ""}}, {"a1b22c", "%d+", {"a", "b", "c"}},
}, function(row)
  local got = row[1]:split(row[2])
  local lines = row[2] == "\n" and row[1]:lines() or got
  return {got, lines, getmetatable(got).__type}, {row[3], row[3], "a List"}
end)

T.cases("line", {
  {"a\nb\nc", 2, {n = 1, "b"}}, {"a\nb", 3, {n = 0}}, {"", 1, {n = 1, ""}},
}, function(row) return pack(row[1]:line(row[2])), row[3] end)

T.cases("line_info_at on ab\\ncd", {
  {3, {n = 3, "ab", 1, 3}}, {4, {n = 3, "cd", 2, 1}}, {6, {n = 3, "cd", 2, 3}},
  {7, {n = 0}}, {1, {n = 3, "ab", 1, 1}}, {0, {n = 3, "ab", 1, 0}}, {-2, {n = 3, "ab", 1, -2}},
}, function(row) return pack(("ab\ncd"):line_info_at(row[1])), row[2] end)

T.cases("line_at, line_number_at, line_position_at", {
  {"one\ntwo\nthree", 9, {"three", 3, 1, 1}}, {"one\ntwo", 4, {"one", 1, 4, 4}},
}, function(row)
  local s, pos = row[1], row[2]
  local n, col = s:line_number_at(pos)
  return {s:line_at(pos), n, col, s:line_position_at(pos)}, row[3]
end)

-- Past the end of the text every one of them gives nothing at all, not a nil.
T.cases("line lookups past the end give nothing", {
  {"line_info_at"}, {"line_at"}, {"line_number_at"}, {"line_position_at"},
}, function(row) return pack(("ab\ncd")[row[1]]("ab\ncd", 7)), {n = 0} end)

-- A repetition too long to make fails; the VM's own count wraps round past 2^31 and
-- would give a short text as if nothing were wrong.
T.cases("repetition counts beyond what a text can hold", {
  {"ab", 2 ^ 31}, {"ab", 2 ^ 32 + 1}, {"x", 1 / 0},
}, function(row)
  local ok, message = pcall(Text.x2A_1, row[1], row[2])
  return {ok, tostring(message):find("The text would be too long", 1, true) ~= nil}, {false, true}
end)
-- Positions beyond what the VM's string functions take (math.huge for "to the end")
-- mean the same as the last possible position, not a wrapped-round one.
T.cases("positions far beyond the text", {
  {"from_1_to", {2, math.huge}, "bc"}, {"from_1_to", {-math.huge, 2}, "ab"},
  {"from_1_to", {1, 2 ^ 31}, "abc"}, {"from", {2 ^ 32 + 2}, ""}, {"from", {-2 ^ 40}, "abc"},
  {"position_of", {"c", 2 ^ 32 + 1}, nil}, {"position_of", {"c", -2 ^ 40}, 3},
  {"bytes_1_to", {2, math.huge}, List({98, 99})},
}, function(row) return Text[row[1]]("abc", unpack(row[2])), row[3] end)
T.eq("repeating the empty text any number of times", ("").x2A_1("", 2 ^ 40), "")

for _, name in ipairs({"line_info_at", "line_at", "line_number_at", "line_position_at"}) do
  T.raises(name .. " refuses a non-number", function() return ("abc")[name]("abc", "2") end,
    "Invalid string position")
end

T.cases("indexing by position", {
  {"abc", 2, "b"}, {"abc", -1, "c"}, {"abc", 4, ""}, {"abc", 0, ""}, {"", 1, ""},
}, function(row) return row[1][row[2]], row[3] end)

T.cases("plus", {
  {"3", "4", 7}, {"3", "x", "3x"}, {"n=", 5, "n=5"}, {"", false, "no"}, {5, "a", "5a"},
  {true, "a", "yesa"}, {"a", true, "ayes"}, {"a", List({1, "b"}), "a[1, b]"}, {"x", nil, "xnil"},
}, function(row) return row[1] + row[2], row[3] end)

T.cases("Text called as a function", {
  {{n = 0}, ""}, {{n = 4, 1, true, nil, "x"}, "1yesnilx"}, {{n = 2, nil, nil}, "nilnil"},
  {{n = 1, false}, "no"},
  -- every count of pieces, with nils and truth values anywhere, trailing ones included
  {{n = 3, 1, nil, false}, "1nilno"}, {{n = 4, "a", 2.5, true, nil}, "a2.5yesnil"},
  {{n = 5, "a", nil, nil, nil, nil}, "anilnilnilnil"}, {{n = 6, 1, 2, 3, 4, 5, false}, "12345no"},
  {{n = 7, nil, "b", "c", "d", "e", "f", "g"}, "nilbcdefg"},
  {{n = 8, "a", "b", "c", "d", "e", "f", "g", nil}, "abcdefgnil"},
  {{n = 9, 1, 2, 3, 4, 5, 6, 7, 8, true}, "12345678yes"},
  {{n = 12, "x", nil, 3, nil, 5, nil, 7, nil, 9, nil, 11, List({1})}, "xnil3nil5nil7nil9nil11[1]"},
}, function(row) return Text(unpack(row[1], 1, row[1].n)), row[2] end)

T.cases("shape and search methods", {
  {"capitalized", "hello", {}, "Hello"}, {"capitalized", "42 apples", {}, "42 Apples"},
  {"capitalized", "Hello", {}, "HEllo"}, {"capitalized", "", {}, ""},
  {"indented", "a\n\nb\n", {}, "    a\n    \n    b\n    "},
  {"indented", "a\nb", {"%1 "}, "%1 a\n%1 b"},
  {"x2A_1", "ab", {3}, "ababab"}, {"x2A_1", "ab", {0}, ""}, {"x2A_1", "ab", {-2}, ""},
  {"with_1_x2Dx3E", "a-b-c", {"-", "+"}, "a+b+c"}, {"with_1_x2Dx3E", "a-b-c", {"-", "+", 1}, "a+b-c"},
  {"formatted_with", "%d-%s", {3, "x"}, "3-x"},
  -- one list as the values: its items, unless the format takes the list itself
  {"formatted_with", "%d-%s", {List({3, "x"})}, "3-x"}, {"formatted_with", "%d", {List({7})}, "7"},
  {"formatted_with", "<%s>", {List({1, 2})}, "<[1, 2]>"},
  -- one value for each place: the items, also where the list itself would do
  {"formatted_with", "Hi %s!", {List({"Ada"})}, "Hi Ada!"},
  {"formatted_with", "%s and %s, 100%%", {List({"a", "b"})}, "a and b, 100%"},
  {"formatted_with", "<%s>", {List({})}, "<[]>"},
  {"as_a_number", "0x10", {}, 16}, {"as_a_number", "ff", {16}, 255}, {"as_a_number", "x", {}, nil},
  {"as_a_base_1_number", "101", {2}, 5},
  {"starts_with", "abc", {"ab"}, true}, {"starts_with", "abc", {""}, true},
  {"starts_with", "ab", {"abc"}, false},
  {"ends_with", "abc", {"bc"}, true}, {"ends_with", "abc", {"abc"}, true},
  {"ends_with", "abc", {""}, true}, {"ends_with", "abc", {"xabc"}, false},
  {"ends_with", "abc", {"ab"}, false},
  {"position_of", "a.b.c", {".", 3, true}, 4}, {"position_of_1_after", "abc", {"z"}, nil},
  {"matches", "abc", {"b."}, true}, {"matches", "abc", {"x"}, false},
  {"matching", "k=v", {"(%w)=(%w)"}, "k"}, {"matching", "k=v", {"%w=%w"}, "k=v"},
  {"matching", "abc", {"x"}, nil},
  {"character", "abc", {3}, "c"}, {"character", "abc", {9}, ""},
  {"from_1_to", "abcdef", {2, 4}, "bcd"}, {"from", "abcdef", {-2}, "ef"},
  {"uppercase", "aé", {}, "Aé"}, {"reversed", "abc", {}, "cba"},
  {"len", "abcd", {}, 4}, {"rep", "x", {2}, "xx"},
}, function(row)
  local s = row[2]
  return s[row[1]](s, unpack(row[3])), row[4]
end)

T.cases("methods giving lists", {
  {"bytes", "abc", {}, {97, 98, 99}}, {"bytes", "abc", {2}, {97, 98, 99}},
  {"bytes_1_to", "abcd", {2, 3}, {98, 99}}, {"bytes_1_to", "abcd", {2}, {98}},
  {"bytes_1_to", "abcd", {-1}, {100}},
  {"matching_groups", "a=1", {"(%a)=(%d)"}, {"a", "1"}},
  {"matching_groups", "a=1", {"%a=%d"}, {"a=1"}}, {"matching_groups", "a=1", {"x"}, {}},
  {"all_matches_of", "a1 b2", {"(%a)(%d)"}, {{"a", "1"}, {"b", "2"}}},
  {"all_matches_of", "a1 b2", {"%a%d"}, {"a1", "b2"}}, {"all_matches_of", "xyz", {"%d"}, {}},
  {"all_matches_of", "ab", {"()"}, {1, 2, 3}},
}, function(row)
  local s = row[2]
  local got = s[row[1]](s, unpack(row[3]))
  local kinds = {getmetatable(got).__type}
  for _, v in ipairs(got) do
    if type(v) == "table" then kinds[#kinds + 1] = getmetatable(v).__type end
  end
  local expected_kinds = {"a List"}
  for _, v in ipairs(row[4]) do
    if type(v) == "table" then expected_kinds[#expected_kinds + 1] = "a List" end
  end
  return {got, kinds}, {row[4], expected_kinds}
end)

T.eq("bytes of a long text", #(("x"):rep(100000)):bytes(), 100000)

do
  local mt = getmetatable("")
  local fields = {}
  for k in pairs(mt) do fields[#fields + 1] = k end
  table.sort(fields)
  T.eq("the string metatable holds exactly three fields", fields, {"__add", "__index", "__type"})
  T.eq("the type name of texts", mt.__type, "Text")
  T.eq("an unknown method is nil", ("abc").no_such_method, nil)
  T.raises("calling an unknown method fails", function() return ("abc"):no_such_method() end)
  Text.shout = function(s) return s:uppercase() .. "!" end
  T.eq("an entry added to Text is at once a method", ("hi"):shout(), "HI!")
  Text.shout = nil
  T.eq("string library functions are methods", {("a,b"):gsub(",", ";")}, {"a;b", 1})
  T.ok("Text keeps its own byte", Text.byte == string.byte and Text.sub == string.sub)
end

T.raises("a malformed pattern passes through", function() return ("abc"):matches("[") end,
  "malformed pattern")

T.done()
