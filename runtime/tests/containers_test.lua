-- Lists, dictionaries and inverse dictionaries: construction, operators, methods,
-- rendering and the set operations.
local T = require "testing"
local C = require "containers"
require "text"
require "builtin_metatables"
local Bit = require "bitops"
local List, Dict = C.List, C.Dict

local function kind(x) return getmetatable(x) and getmetatable(x).__type end

---------------------------------------------------------------------------------------
-- List construction
---------------------------------------------------------------------------------------

do
  local t = {1, 2}
  T.ok("List adopts the table it is given", List(t) == t and kind(t) == "a List")
  T.eq("extra tables are appended", List({1, 2}, {3}, {4}), {1, 2, 3, 4})
  T.eq("a nil after the first stops the extras", List({1}, nil, {2}), {1})
  T.eq("false also stops the extras", List({1}, false, {2}), {1})
  local extra = {9}
  List({}, extra)
  T.eq("extra tables are adopted too", kind(extra), "a List")
  T.eq("a builder appends each argument, skipping nils", List(function(add)
    add(1)
    add(nil, 2, nil, 3)
    add()
  end), {1, 2, 3})
  T.eq("a builder followed by a table", List(function(add) add("a") end, {"b"}), {"a", "b"})
end

T.cases("List from a coroutine", {
  {name = "yields in order", function() coroutine.yield(1); coroutine.yield(2) end, {1, 2}},
  {name = "several values in one yield", function() coroutine.yield(1, 2); coroutine.yield(3) end,
    {1, 2, 3}},
  {name = "a yield of nil adds nothing", function()
    coroutine.yield(nil); coroutine.yield(1); coroutine.yield(nil, 2)
  end, {1, 2}},
  {name = "the returned value is not an item", function() coroutine.yield(1); return 99 end, {1}},
  {name = "no yields", function() return 5 end, {}},
}, function(row) return List(coroutine.create(row[1])), row[2] end)

do
  local dead = coroutine.create(function() end)
  coroutine.resume(dead)
  T.eq("a finished coroutine gives an empty list", List(dead), {})
  T.raises("an error inside the coroutine reaches the caller", function()
    return List(coroutine.create(function() coroutine.yield(1); error("broken generator") end))
  end, "broken generator")
  T.raises("an error value that is not text is raised unchanged", function()
    local ok, err = pcall(List, coroutine.create(function() error({code = 7}) end))
    assert(not ok and err.code == 7)
    error("raised as is")
  end, "raised as is")
end

T.cases("unsupported List and Dict values", {
  {List, {}, "Unsupported List type: nil"}, {List, {5}, "Unsupported List type: number"},
  {List, {"x"}, "Unsupported List type: string"}, {Dict, {true}, "Unsupported Dict type: boolean"},
  {Dict, {}, "Unsupported Dict type: nil"},
}, function(row)
  local ok, err = pcall(row[1], unpack(row[2]))
  return {ok, (tostring(err):find(row[3], 1, true)) ~= nil}, {false, true}
end)

---------------------------------------------------------------------------------------
-- List operators
---------------------------------------------------------------------------------------

local L = List
T.cases("list ordering", {
  {L{1, 2}, L{1, 2, 3}, true, true}, {L{1, 3}, L{1, 2, 3}, false, false},
  {L{}, L{}, false, true}, {L{1}, L{1}, false, true}, {L{1, 2, 3}, L{1, 2}, false, false},
  {L{"a", "b"}, L{"a", "c"}, true, true}, {L{L{1}}, L{L{2}}, true, true},
  {L{false}, L{1}, true, true}, {L{1, false}, L{1}, false, true}, {L{}, L{0}, true, true},
}, function(row) return {row[1] < row[2], row[1] <= row[2]}, {row[3], row[4]} end)

T.raises("incomparable elements raise", function() return L{1} < L{"a"} end, "compare")
T.raises("comparison handler given a non-table", function()
  return getmetatable(L{}).__lt(L{}, 5)
end, "Incompatible types for comparison")

T.cases("list equality", {
  {L{1}, L{1}, true}, {L{1, L{2}}, L{1, L{2}}, true}, {L{1}, L{1, 2}, false},
  {L{1}, {1}, false}, {L{}, Dict{}, false}, {L{1, 2}, L{2, 1}, false},
}, function(row) return row[1] == row[2], row[3] end)

T.cases("list plus", {
  {L{1, 2}, L{3}, {1, 2, 3}}, {L{}, L{}, {}}, {L{"a"}, "bc", {"a", "b", "c"}}, {L{1}, {2, 3}, {1, 2, 3}},
}, function(row)
  local r = row[1] + row[2]
  return {r, kind(r), rawequal(r, row[1])}, {row[3], "a List", false}
end)
T.cases("list plus something without elements", {
  {L{1}, 5, "a Number"}, {nil, L{1}, "Nil"}, {L{1}, true, "a Boolean"},
}, function(row)
  local ok, err = pcall(function() return row[1] + row[2] end)
  return {ok, tostring(err):match("A List can only be joined with another List, not with (.*)%.$")},
    {false, row[3]}
end)

do
  local a = L{1}
  local r = a + L{2}
  T.eq("plus leaves its operands alone", {a, r}, {{1}, {1, 2}})
  T.raises("a new non-number key is refused", function() L{}.name = 1 end,
    "List indices must be numbers")
  local l = L{1}
  l[5] = "far"
  T.eq("a number key is stored without a range check", l[5], "far")
  T.eq("rendering", {tostring(L{true, 1, "x", L{}, Dict{}}), L{"a", "b"}:as_lua(), L{true, 2}:as_orvek()},
    {"[yes, 1, x, [], {}]", "a_List{a, b}", "[yes, 2]"})
  T.eq("lists render nested dictionaries in their forms",
    L{Dict{k = "v"}}:as_lua(), "a_List{a_Dict{[ k]= v}}")
  T.eq("joined uses tostring, not the source form", {L{true, 1, "x"}:joined(), tostring(L{true, 1, "x"})},
    {"true1x", "[yes, 1, x]"})
end

---------------------------------------------------------------------------------------
-- List methods
---------------------------------------------------------------------------------------

local function run(list, method, ...)
  local results = {n = 0}
  local function keep(...) results = {n = select("#", ...), ...} end
  keep(list[method](list, ...))
  return {list, results}
end

T.cases("list methods", {
  -- {list, method, args, list afterwards, results}
  {L{1}, "add", {2}, {1, 2}, {n = 0}}, {L{1, 3}, "add", {2, 2}, {1, 2, 3}, {n = 0}},
  {L{1, 3}, "at_index_1_add", {2, 2}, {1, 2, 3}, {n = 0}},
  {L{1, 3}, "add_1_at_index", {2, 2}, {1, 2, 3}, {n = 0}},
  {L{1}, "append", {2}, {1, 2}, {n = 0}},
  {L{1, 2}, "pop", {}, {1}, {n = 1, 2}}, {L{}, "pop", {}, {}, {n = 0}},
  {L{1, 2, 3}, "pop", {1}, {2, 3}, {n = 1, 1}}, {L{1, 2}, "pop", {5}, {1, 2}, {n = 0}},
  {L{1, 2}, "pop", {0}, {1, 2}, {n = 0}}, {L{1, 2}, "remove_last", {}, {1}, {n = 1, 2}},
  {L{1, 2, 3}, "pop", {1.5}, {1, 2, 3}, {n = 0}}, {L{1, 2}, "remove_index", {2.5}, {1, 2}, {n = 0}},
  {L{1, 2}, "remove_index", {1}, {2}, {n = 1, 1}},
  {L{1, 2, 3}, "first", {}, {1, 2, 3}, {n = 1, 1}}, {L{1, 2, 3}, "last", {}, {1, 2, 3}, {n = 1, 3}},
  {L{1, 2, 3}, "_1_st_to_last", {1}, {1, 2, 3}, {n = 1, 3}},
  {L{1, 2, 3}, "_1_nd_to_last", {2}, {1, 2, 3}, {n = 1, 2}},
  {L{1, 2, 3}, "_1_rd_to_last", {3}, {1, 2, 3}, {n = 1, 1}},
  {L{1, 2, 3}, "_1_th_to_last", {4}, {1, 2, 3}, {n = 1, nil}},
  {L{"a", 1, true}, "joined_with", {", "}, {"a", 1, true}, {n = 1, "a, 1, true"}},
  {L{"a", "b"}, "joined_with", {"-"}, {"a", "b"}, {n = 1, "a-b"}},
  {L{}, "joined", {}, {}, {n = 1, ""}},
  {L{1, L{2}}, "has", {L{2}}, {1, {2}}, {n = 1, true}}, {L{1}, "has", {2}, {1}, {n = 1, false}},
  {L{1, 1, 2}, "remove", {1}, {1, 2}, {n = 0}}, {L{1, 2, 1}, "remove", {1}, {2}, {n = 0}},
  {L{1, 1, 1, 1}, "remove", {1}, {1, 1}, {n = 0}},
  {L{"a", "b", "a"}, "index_of", {"a"}, {"a", "b", "a"}, {n = 1, 1}},
  {L{"a"}, "index_of", {"z"}, {"a"}, {n = 1, nil}},
  {L{1, 2, 3, 4}, "reverse", {}, {4, 3, 2, 1}, {n = 0}},
  {L{1, 2, 3}, "reverse", {}, {3, 2, 1}, {n = 0}}, {L{}, "reverse", {}, {}, {n = 0}},
  {L{3, 1, 2}, "sort", {}, {1, 2, 3}, {n = 0}},
  {L{"bb", "a", "ccc"}, "sort_by", {function(s) return -#s end}, {"ccc", "bb", "a"}, {n = 0}},
  {L{1, 2, 3, 4, 5}, "filter_by", {function(x) return x % 2 == 1 end}, {1, 3, 5}, {n = 0}},
  {L{1, 2}, "filter_by", {function() return nil end}, {}, {n = 0}},
}, function(row)
  return run(row[1], row[2], unpack(row[3], 1, table.maxn(row[3]))), {row[4], row[5]}
end)

T.cases("an ordinal written as one word names the nth item from the end", {
  {"_1st_to_last", 4}, {"_2nd_to_last", 3}, {"_3rd_to_last", 2}, {"_4th_to_last", 1},
  {"_5th_to_last", nil}, {"_12th_to_last", nil},
}, function(row)
  local list = L{1, 2, 3, 4}
  return list[row[1]](list), row[2]
end)
T.eq("other keys that look alike are not methods",
  {L{}._2xx_to_last, L{}._2nd_to_first, L{}.x2nd_to_last, L{}[7]}, {})

-- Insertion positions: the VM's insertion would take any of them, leaving the item
-- where the list never shows it or a hole that cuts the list short.
T.cases("add at an index outside the list is refused", {
  -- {method, arguments, the index as the message shows it}
  {"add", {3, "x"}, "3"}, {"add", {0, "x"}, "0"}, {"add", {-1, "x"}, "-1"},
  {"add", {1.5, "x"}, "1.5"}, {"add", {"a", "x"}, '"a"'}, {"at_index_1_add", {4, "x"}, "4"},
  {"add_1_at_index", {"x", 3}, "3"}, {"add_1_at_index", {"x", 0}, "0"}, {"append", {9, "x"}, "9"},
}, function(row)
  local list = L{"a"}
  local ok, err = pcall(list[row[1]], list, unpack(row[2]))
  return {ok, (tostring(err):gsub("^.-:%d+: ", "")), list},
    {false, "Cannot add at index " .. row[3] .. ": a list of 1 item takes an index from 1 to 2.",
      {"a"}}
end)

T.raises("remove index given a text", function() L{1}:remove_index("1") end,
  'Cannot remove index "1": an index must be a number.')

T.cases("add at an index inside the list", {
  {"add", {1, "x"}, {"x", "a", "b"}}, {"add", {3, "x"}, {"a", "b", "x"}},
  {"add_1_at_index", {"x", 3}, {"a", "b", "x"}}, {"add", {1, nil, n = 2}, {"a", "b"}},
  {"add_1_at_index", {nil, 2, n = 2}, {"a", "b"}}, {"add", {nil, n = 1}, {"a", "b"}},
}, function(row)
  local list = L{"a", "b"}
  list[row[1]](list, unpack(row[2], 1, row[2].n or #row[2]))
  return {list, #list}, {row[3], #row[3]}
end)

do
  local d = Dict{a = 1}
  d.me = d
  local l = L{1}
  l[2] = d
  T.eq("a dictionary that holds itself is written as Lua with ... where it comes round",
    {getmetatable(d).as_lua(d), l:as_lua()},
    {"a_Dict{[ a]= 1, [ me]= ...}", "a_List{1, a_Dict{[ a]= 1, [ me]= ...}}"})
end

T.cases("list slices", {
  {"from_1_to", {2, -1}, {"b", "c"}}, {"from", {-2}, {"b", "c"}}, {"up_to", {-2}, {"a", "b"}},
  {"from_1_to", {3, 10}, {"c"}}, {"from_1_to", {3, 2}, {}}, {"from_1_to", {-10, 1}, {"a"}},
  {"from", {1}, {"a", "b", "c"}}, {"up_to", {0}, {}},
}, function(row)
  local list = L{"a", "b", "c"}
  local got = list[row[1]](list, unpack(row[2]))
  return {got, kind(got), list}, {row[3], "a List", {"a", "b", "c"}}
end)

T.cases("copying methods leave the list alone", {
  {"copy", {}, {3, 1, 2}}, {"reversed", {}, {2, 1, 3}}, {"sorted", {}, {1, 2, 3}},
  {"sorted_by", {function(x) return -x end}, {3, 2, 1}},
  {"filtered_by", {function(x) return x > 1 end}, {3, 2}},
}, function(row)
  local list = L{3, 1, 2}
  local got = list[row[1]](list, unpack(row[2]))
  return {got, kind(got), list, rawequal(got, list)}, {row[3], "a List", {3, 1, 2}, false}
end)

do
  local calls = {}
  local list = L{"b", "a", "b", "c", "a", "b"}
  list:sort_by(function(x) calls[x] = (calls[x] or 0) + 1; return x end)
  T.eq("sort_by computes each distinct key once", {list, calls},
    {{"a", "a", "b", "b", "b", "c"}, {a = 1, b = 1, c = 1}})
  local seen = {}
  local kept = L{5, 6, 7}
  kept:filter_by(function(x) seen[#seen + 1] = x; return x ~= 6 end)
  T.eq("filter_by calls keep once per element, in order", {seen, kept}, {{5, 6, 7}, {5, 7}})
  T.raises("errors of keep pass through", function() L{1}:filter_by(function() error("nope") end) end, "nope")
  -- Given nil, each fails by its name, even on a list too short to call it.
  for _, method in ipairs({"sort_by", "sorted_by", "filter_by", "filtered_by"}) do
    T.raises(method .. " given nil", function() return L{1}[method](L{1}, nil) end,
      (method:gsub("_", " ")) .. " was given nil instead of an action")
  end
end

---------------------------------------------------------------------------------------
-- Dictionaries
---------------------------------------------------------------------------------------

do
  local t = {a = 1}
  T.ok("Dict adopts its table", Dict(t) == t and kind(t) == "a Dict")
  T.eq("builder functions", Dict(function(add, set)
    add("x", "y")
    set("n", 5)
    set("f", false)
  end), {x = true, y = true, n = 5, f = false})
  T.raises("the builder's add refuses a nil key", function() Dict(function(add) add(nil) end) end,
    "index is nil")
  T.eq("later arguments win", Dict({a = 1, b = 2}, {b = 3}, {c = 4}), {a = 1, b = 3, c = 4})
  T.eq("a nil second argument is ignored", Dict({a = 1}, nil, {b = 2}), {a = 1})
  T.eq("from a coroutine: key and value per yield", Dict(coroutine.create(function()
    coroutine.yield("a", 1)
    coroutine.yield("b", 2)
    return "ignored", 3
  end)), {a = 1, b = 2})
  T.raises("an error inside the dictionary's coroutine reaches the caller", function()
    Dict(coroutine.create(function() error("dict generator failed") end))
  end, "dict generator failed")
  T.eq("a dictionary has no methods", Dict{copy = 3}.copy, 3)
  T.eq("nor any lookup fallback", Dict{}.copy, nil)
  T.eq("length counts pairs", {#Dict{a = 1, b = 2, c = false}, #Dict{}}, {3, 0})
end

T.cases("dictionary equality", {
  {Dict{a = 1}, Dict{a = 1}, true}, {Dict{a = 1}, Dict{a = 2}, false},
  {Dict{a = 1}, Dict{a = 1, b = 2}, false}, {Dict{}, Dict{}, true}, {Dict{a = 1}, {a = 1}, false},
  {Dict{k = L{1}}, Dict{k = L{1}}, true},
}, function(row) return row[1] == row[2], row[3] end)

T.cases("dictionary rendering", {
  {{a = 1}, "{.a = 1}", "{.a = 1}", "a_Dict{[ a]= 1}"},
  {{b = true}, "{.b}", "{.b}", "a_Dict{[ b]= true}"},
  {{[3] = "x"}, "{.3 = x}", "{.3 = x}", "a_Dict{[ 3]= x}"},
  {{f = false}, "{.f = false}", "{.f = no}", "a_Dict{[ f]= false}"},
  {{l = L{1, "z"}}, "{.l = [1, z]}", "{.l = [1, z]}", "a_Dict{[ l]= a_List{1, z}}"},
  {{}, "{}", "{}", "a_Dict{}"},
}, function(row)
  local d = Dict(row[1])
  local mt = getmetatable(d)
  return {tostring(d), mt.as_orvek(d), mt.as_lua(d)}, {row[2], row[3], row[4]}
end)

do
  local d = Dict{a = 1, b = true}
  local s = tostring(d)
  T.ok("two pairs print in either order", s == "{.a = 1, .b}" or s == "{.b, .a = 1}", s)
end

-- Output must not change from run to run, so every view of a dictionary takes its
-- keys in one fixed order: numbers, then texts, then truth values.
do
  local d = Dict{zeta = 1, alpha = 2, [10] = "ten", [2] = "two", [true] = "t", mid = true}
  T.eq("text form in key order", tostring(d),
    "{.2 = two, .10 = ten, .alpha = 2, .mid, .zeta = 1, .true = t}")
  local seen = {}
  for k in getmetatable(d).__next, d do seen[#seen + 1] = k end
  T.eq("pairs follow the same order", seen, {2, 10, "alpha", "mid", "zeta", true})
  local inner = {}
  for k in getmetatable(d).__next, d do
    if k == 2 then d.alpha = nil end
    if k == "mid" then
      for k2 in getmetatable(d).__next, d do inner[#inner + 1] = k2 end
    end
  end
  T.eq("a key removed mid-loop is skipped; a nested loop restarts cleanly", inner,
    {2, 10, "mid", "zeta", true})
end

T.cases("keys of one kind iterate in the same order", {
  {{[10] = 1, [-2.5] = 1, [3] = 1, [100] = 1, [0] = 1, [2 ^ 40] = 1}, {-2.5, 0, 3, 10, 100, 2 ^ 40}},
  {{b = 1, B = 1, [""] = 1, ab = 1, a = 1, ["a b"] = 1}, {"", "B", "a", "a b", "ab", "b"}},
  {{[2] = 1, ["1"] = 1, [1] = 1, ["10"] = 1}, {1, 2, "1", "10"}},
}, function(row)
  local seen = {}
  local d = Dict(row[1])
  for k in getmetatable(d).__next, d do seen[#seen + 1] = k end
  return seen, row[2]
end)

local function walk_inext(d, start)
  local inext = getmetatable(d).__inext
  local seen, key, steps = {}, start, 0
  while true do
    local k, pair = inext(d, key)
    if k == nil then break end
    steps = steps + 1
    if steps > 100 then error("iteration does not end") end
    assert(kind(pair) == "a Dict")
    seen[#seen + 1] = {pair.key, pair.value}
    key = k
  end
  table.sort(seen, function(a, b) return tostring(a[1]) < tostring(b[1]) end)
  return seen
end

T.cases("indexed iteration visits every pair once", {
  {{a = 1, b = 2}, nil, {{"a", 1}, {"b", 2}}},
  {{a = 1, b = 2}, 0, {{"a", 1}, {"b", 2}}},
  {{[0] = "zero", [1] = "one", x = "ex"}, 0, {{0, "zero"}, {1, "one"}, {"x", "ex"}}},
  {{[0] = "zero", [1] = "one", x = "ex"}, nil, {{0, "zero"}, {1, "one"}, {"x", "ex"}}},
  {{}, 0, {}},
}, function(row) return walk_inext(Dict(row[1]), row[2]), row[3] end)

T.cases("dictionary arithmetic", {
  {"+", {x = 1}, {x = 1}, {x = 2}}, {"-", {}, {y = 3}, {y = -3}},
  {"+", {a = 1}, {b = 2}, {a = 1, b = 2}}, {"-", {a = 5, b = 1}, {a = 2}, {a = 3, b = 1}},
}, function(row)
  local a, b = Dict(row[2]), Dict(row[3])
  local r = row[1] == "+" and a + b or a - b
  return {r, kind(r), a}, {row[4], "a Dict", row[2]}
end)

---------------------------------------------------------------------------------------
-- Set operations
---------------------------------------------------------------------------------------

-- A membership summary over a fixed universe of keys, so that dictionaries and inverse
-- dictionaries can be compared the same way.
local UNIVERSE = {"a", "b", "c", "d", "zz"}
local function members(x)
  local out = {}
  for _, k in ipairs(UNIVERSE) do
    if x[k] then out[#out + 1] = k end
  end
  return table.concat(out, " ")
end

local A, B = Dict{a = true, b = true}, Dict{b = true, c = true}
local U, V = Bit.bnot(Dict{a = true}), Bit.bnot(Dict{a = true, d = true}) -- all but a; all but a, d

T.cases("set operations", {
  {"A and B", Bit.band(A, B), "a Dict", "b"},
  {"A or B", Bit.bor(A, B), "a Dict", "a b c"},
  {"A xor B", Bit.bxor(A, B), "a Dict", "a c"},
  {"not A", Bit.bnot(A), "an Inverse Dict", "c d zz"},
  {"U and V", Bit.band(U, V), "an Inverse Dict", "b c zz"},
  {"U and B", Bit.band(U, B), "a Dict", "b c"},
  {"B and U", Bit.band(B, U), "a Dict", "b c"},
  {"A and U", Bit.band(A, U), "a Dict", "b"},
  {"U or V", Bit.bor(U, V), "an Inverse Dict", "b c d zz"},
  {"U or A", Bit.bor(U, A), "an Inverse Dict", "a b c d zz"},
  {"V or B", Bit.bor(V, B), "an Inverse Dict", "b c zz"},
  {"B or V", Bit.bor(B, V), "an Inverse Dict", "b c zz"},
  {"U xor V", Bit.bxor(U, V), "a Dict", "d"},
  {"U xor B", Bit.bxor(U, B), "an Inverse Dict", "d zz"},
  {"B xor U", Bit.bxor(B, U), "an Inverse Dict", "d zz"},
  {"U xor empty", Bit.bxor(U, Dict{}), "an Inverse Dict", "b c d zz"},
  {"not U", Bit.bnot(U), "a Dict", "a"},
  {"not not A", Bit.bnot(Bit.bnot(A)), "a Dict", "a b"},
}, function(row) return {kind(row[2]), members(row[2])}, {row[3], row[4]} end)

do
  local r = Bit.bor(Dict{a = 1}, Dict{a = 2, b = 3})
  T.eq("or keeps the left values", r, {a = 1, b = 3})
  T.eq("and keeps the left values", Bit.band(Dict{a = 1, b = 2}, Dict{a = "x"}), {a = 1})
  T.eq("and accepts any table on the right", Bit.band(Dict{a = 1, b = 2}, {b = true}), {b = 2})
  T.eq("xor keeps values of one side", Bit.bxor(Dict{a = 1}, Dict{b = 2, a = 3}), {b = 2})
  T.eq("not skips false values", Bit.bnot(Bit.bnot(Dict{a = true, b = false})), {a = true})
  T.eq("not of an inverse maps keys to true", Bit.bnot(Bit.bnot(Dict{a = 5})), {a = true})
end

do
  -- Walked as the environment walks a value with no handler of its own, by reading
  -- positions 1, 2, 3, ... an inverse dictionary never ended: every position is in it.
  local u = Bit.bnot(Dict{a = true})
  local inext = getmetatable(u).__inext
  T.eq("a loop over an inverse dictionary finds nothing",
    {inext ~= nil, inext and {inext(u, 0)}, {next(u)}}, {true, {}, {}})
end

do
  local u = Bit.bnot(Dict{a = true})
  T.eq("inverse lookup", {u.a, u.other}, {nil, true})
  u.k = false
  T.eq("storing false excludes the key", u.k, nil)
  u.k = true
  T.eq("storing a true value includes it again", u.k, true)
  u.a = 1
  T.eq("any true value includes a key", u.a, true)
  T.eq("an inverse dictionary has no own entries", next(u), nil)
  T.eq("its length is infinite", #u, math.huge)
  local w = Bit.bnot(Dict{x = true})
  T.eq("tostring, as_orvek and as_lua", {tostring(w), getmetatable(w).as_orvek(w), getmetatable(w).as_lua(w)},
    {"~{.x}", "~{.x}", "~a_Dict{[ x]= true}"})
  T.eq("inverse equality compares complements", {
    Bit.bnot(Dict{x = true}) == Bit.bnot(Dict{x = true}), Bit.bnot(Dict{x = true}) == Bit.bnot(Dict{}),
    Bit.bnot(Dict{}) == Dict{},
  }, {true, false, false})
  T.eq("inverse dictionaries render inside lists", tostring(L{Bit.bnot(Dict{q = true})}), "[~{.q}]")
end

do
  -- the complement lives in a weak side table and goes with its inverse dictionary
  local probe = setmetatable({}, {__mode = "v"})
  probe[1] = Bit.bnot(Dict{a = true})
  collectgarbage()
  collectgarbage()
  T.eq("an unreferenced inverse dictionary is collected", probe[1], nil)
end

T.done()
