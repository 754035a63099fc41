-- Methods and operators of numbers, truth values, actions, coroutines and nil, and
-- the Bit library that consults value handlers.
local T = require "testing"
require "builtin_metatables"
local Bit = require "bitops"
local C = require "containers"

local function type_name(v) return getmetatable(v).__type end

T.cases("type names", {
  {1, "a Number"}, {true, "a Boolean"}, {false, "a Boolean"}, {print, "an Action"},
  {function() end, "an Action"}, {coroutine.create(print), "a Coroutine"}, {"x", "Text"},
  {C.List{}, "a List"}, {C.Dict{}, "a Dict"},
}, function(row) return type_name(row[1]), row[2] end)
T.eq("nil's type name", (nil).__type, "Nil")

---------------------------------------------------------------------------------------
-- Numbers
---------------------------------------------------------------------------------------

T.cases("number methods", {
  {"base16", 255, {}, "FF"}, {"base16", -1, {}, "FFFFFFFF"}, {"base16", 3.7, {}, "4"},
  {"base16", 4096, {}, "1000"}, {"base16", 0, {}, "0"}, {"base16", 2.5, {}, "2"},
  {"base16", 3.5, {}, "4"}, {"base16", 2 ^ 32 + 17, {}, "11"}, {"base16", -256, {}, "FFFFFF00"},
  {"rounded", 2.5, {}, 3}, {"rounded", -2.5, {}, -2}, {"rounded", 2.49, {}, 2},
  {"rounded_down", -0.5, {}, -1}, {"rounded_up", 1.1, {}, 2}, {"rounded_up", -1.1, {}, -1},
  {"to_the_nearest", 17, {5}, 15}, {"to_the_nearest", 17.5, {5}, 20}, {"to_the_nearest", 0.26, {0.5}, 0.5},
  {"as_a_number", 4, {}, 4}, {"as_text", 1.5, {}, "1.5"}, {"as_lua", 10, {}, "10"},
  {"as_orvek", -3, {}, "-3"},
}, function(row)
  local n = row[2]
  return n[row[1]](n, unpack(row[3])), row[4]
end)

do
  local n = 5
  T.eq("an unknown number field is nil", n.no_such_field, nil)
end

---------------------------------------------------------------------------------------
-- Truth values
---------------------------------------------------------------------------------------

T.cases("truth value methods", {
  {true, "as_lua", nil, "true"}, {false, "as_lua", nil, "false"}, {true, "as_orvek", nil, "yes"},
  {false, "as_text", nil, "no"}, {true, "_and", 5, 5}, {false, "_and", 5, false},
  {true, "_or", 5, true}, {false, "_or", 5, 5}, {false, "_or", nil, nil},
  {true, "xor", true, false}, {true, "xor", nil, true}, {false, "xor", 5, true},
  {false, "xor", nil, false}, {true, "xor", 0, false},
}, function(row) return row[1][row[2]](row[1], row[3]), row[4] end)

T.eq("length of truth values", {#true, #false}, {1, 0})
T.eq("truth values inside lists", {tostring(C.List{true, false}), C.List{true}:as_lua()},
  {"[yes, no]", "a_List{true}"})

---------------------------------------------------------------------------------------
-- Actions
---------------------------------------------------------------------------------------

local function double(x) return 2 * x end
local function square(x) return x * x end
local function two_results() return 10, 20 end

T.cases("arithmetic combinators", {
  {"f + g", double + square, {2}, 8}, {"f + 1", double + 1, {2}, 5}, {"1 + f", 1 + double, {2}, 5},
  {"f - g", double - square, {3}, -3}, {"10 - f", 10 - double, {3}, 4},
  {"f * g", double * square, {3}, 54}, {"f % 4", square % 4, {3}, 1},
  {"only first results count", two_results + two_results, {}, 20},
  {"f + g with no arguments", function() return 1 end + function() return 2 end, {}, 3},
}, function(row) return {row[2](unpack(row[3]))}, {row[4]} end)

do
  local h = function(x) return x + 100 end
  local gives_h = function() return h end
  local three = function() return 3 end
  T.eq("f / g applies the left result to the right one", (gives_h / three)(2), 103)
  T.eq("f / 5", (gives_h / 5)(), 105)
  local callable = setmetatable({}, {__call = function(_, x) return x * 7 end})
  T.eq("a callable on the left is called with the right result", (callable / three)(), 21)
  T.eq("arguments reach both sides", (function(a) return function(b) return a .. b end end
    / function(a) return a .. "!" end)("x"), "xx!")
  local bad = double + {}
  T.raises("combining always works; errors come when called", function() bad(1) end, "arithmetic")
  local builtin = ({print})[1]
  T.eq("as_text", builtin:as_text():match("^Action: builtin#%d+$") ~= nil, true)
  local f = function() end
  T.eq("as_text of a Lua function", f:as_text(), (tostring(f):gsub("function", "Action")))
end

local calls
local function traced(name, value)
  return function(...)
    calls[#calls + 1] = name
    return value, "extra"
  end
end

T.cases("logical combinators", {
  -- make(), arguments, result, actions called
  {"true and nil", function() return Bit.band(traced("a", true), traced("b", nil)) end, nil, {"a", "b"}},
  {"false and _", function() return Bit.band(traced("a", false), traced("b", 1)) end, false, {"a"}},
  {"f and 7", function() return Bit.band(traced("a", 1), 7) end, 7, {"a"}},
  {"nil and f", function() return Bit.band(nil, traced("b", 1)) end, nil, {}},
  {"3 and f", function() return Bit.band(3, traced("b", "r")) end, "r", {"b"}},
  {"f or g", function() return Bit.bor(traced("a", nil), traced("b", 2)) end, 2, {"a", "b"}},
  {"1 or _", function() return Bit.bor(traced("a", 1), traced("b", 2)) end, 1, {"a"}},
  {"f or 9", function() return Bit.bor(traced("a", false), 9) end, 9, {"a"}},
  {"5 or f", function() return Bit.bor(5, traced("b", 1)) end, 5, {}},
  {"false or f", function() return Bit.bor(false, traced("b", 4)) end, 4, {"b"}},
  {"f xor g", function() return Bit.bxor(traced("a", 1), traced("b", 1)) end, false, {"a", "b"}},
  {"f xor 2", function() return Bit.bxor(traced("a", 1), 2) end, true, {"a"}},
  {"x xor f", function() return Bit.bxor("x", traced("b", "x")) end, false, {"b"}},
}, function(row)
  calls = {}
  local combined = row[2]()
  local got = {combined()}
  return {got, calls}, {{row[3]}, row[4]}
end)

T.raises("Bit.bnot of an action has no handler", function() return Bit.bnot(print) end)

---------------------------------------------------------------------------------------
-- Coroutines
---------------------------------------------------------------------------------------

local function tens()
  return coroutine.create(function(...)
    local got = {...}
    got[#got + 1] = coroutine.yield(10)
    got[#got + 1] = coroutine.yield(20)
    coroutine.yield(30, 31)
    return got
  end)
end

do
  local co = tens()
  local reads = {co[1], co[2], co[5], co[3]}
  T.eq("stepping by index", reads, {10, 20, nil, 30})
  T.eq("a skipped index did not resume", coroutine.status(co), "suspended")
  T.eq("reading the same index twice resumes once", {co[3], co[4]}, {nil, nil})
  T.eq("the step that finishes the coroutine gives nothing", coroutine.status(co), "dead")
  T.eq("length is infinite", #co, math.huge)

  local passed = tens()
  local _ = passed[1]
  _ = passed[2]
  _ = passed[3]
  local ok, got = coroutine.resume(passed)
  T.eq("indexing resumes with the index as argument", {ok, got}, {true, {1, 2, 3}})

  local direct = tens()
  T.eq("the index handler gives every yielded value when called directly",
    {getmetatable(direct).__index(direct, 1)}, {10})
  local three = tens()
  local mt = getmetatable(three)
  mt.__index(three, 1)
  mt.__index(three, 2)
  T.eq("several yielded values", {mt.__index(three, 3)}, {30, 31})

  local status = tens()
  T.ok("as_text while suspended", status:as_text():match("^Coroutine: .* %(suspended%)$") ~= nil,
    status:as_text())
  for _ = 1, 4 do coroutine.resume(status) end
  T.ok("as_text once dead", status:as_text():match("%(dead%)$") ~= nil, status:as_text())
  T.eq("other keys are methods", type(status.as_text), "function")
  T.eq("unknown keys are nil", status.nope, nil)

  local called = tens()
  T.eq("calling resumes with the arguments", {called("a")}, {true, 10})
  local failing = coroutine.create(function() error("inside", 0) end)
  T.eq("calling gives false and the error", {failing()}, {false, "inside"})
end

local function iterate(co)
  local inext = getmetatable(co).__inext
  local out, k = {}, nil
  while true do
    local nk, v = inext(co, k)
    if nk == nil then break end
    out[#out + 1] = {nk, v}
    k = nk
  end
  return out
end

T.cases("iteration by __inext", {
  {"yields in order", function() coroutine.yield("a"); coroutine.yield("b") end, {{1, "a"}, {2, "b"}}},
  {"the return value is not an item", function() coroutine.yield(1); return 2 end, {{1, 1}}},
  {"first yielded value only", function() coroutine.yield(1, 2) end, {{1, 1}}},
  {"nothing yielded", function() end, {}},
}, function(row) return iterate(coroutine.create(row[2])), row[3] end)

do
  local co = coroutine.create(function() coroutine.yield(1) end)
  T.eq("__next is __inext", getmetatable(co).__next, getmetatable(co).__inext)
  local k = getmetatable(co).__inext(co, 0)
  T.eq("starting from 0 gives 1", k, 1)
  iterate(co)
  T.eq("a finished coroutine iterates to nothing", iterate(co), {})
  T.raises("an error inside the coroutine is raised by iteration", function()
    iterate(coroutine.create(function() coroutine.yield(1); error("generator broke") end))
  end, "generator broke")
  T.raises("and by indexing", function()
    local bad = coroutine.create(function() error("index broke") end)
    return bad[1]
  end, "index broke")
end

---------------------------------------------------------------------------------------
-- Nil
---------------------------------------------------------------------------------------

do
  local missing = nil
  T.eq("reading a field of nil", {missing.anything, missing.as_text(), missing.as_lua(), missing.as_orvek()},
    {nil, "nil", "nil", "nil"})
  T.eq("a chain of reads through a missing value", ({}).a.b.c, nil)
  local function nothing() end
  T.raises("storing into nil still fails", function() nothing().field = 1 end)
  T.raises("calling a missing method on nil still fails", function() return nothing():nothing() end)
end

---------------------------------------------------------------------------------------
-- Bit
---------------------------------------------------------------------------------------

T.cases("integer bit operations", {
  {"band", {6, 3}, 2}, {"band", {7, 3, 1}, 3}, {"bor", {4, 1, 2}, 5}, {"bxor", {6, 3}, 5},
  {"bnot", {0}, -1}, {"lshift", {1, 4}, 16}, {"rshift", {-1, 28}, 15}, {"arshift", {-16, 2}, -4},
  {"band", {"6", 3}, 2}, {"band", {2.6, 3}, 3}, {"tohex", {255}, "000000ff"}, {"rol", {1, 1}, 2},
  {"bswap", {1}, 16777216}, {"tobit", {2 ^ 32 + 1}, 1}, {"ror", {1, 1}, -2147483648},
}, function(row) return Bit[row[1]](unpack(row[2])), row[3] end)

do
  local seen = {}
  local mt = {}
  for _, name in ipairs({"__band", "__bor", "__bxor", "__shl", "__shr"}) do
    mt[name] = function(x, y, extra)
      seen[#seen + 1] = {name, x == 5 and "5" or "v", y == 5 and "5" or "v", extra}
      return name
    end
  end
  mt.__bnot = function(x) return x == 5 and "bnot 5" or "bnot v" end
  local v = setmetatable({}, mt)
  local got = {Bit.band(v, 5), Bit.bor(5, v), Bit.bxor(v, 5, "ignored"), Bit.lshift(5, v),
    Bit.rshift(v, 5), Bit.bnot(v)}
  T.eq("handlers of either operand, operands in order, two of them only", {got, seen}, {
    {"__band", "__bor", "__bxor", "__shl", "__shr", "bnot v"},
    {{"__band", "v", "5"}, {"__bor", "5", "v"}, {"__bxor", "v", "5"}, {"__shl", "5", "v"},
      {"__shr", "v", "5"}},
  })
  local left = setmetatable({}, {__band = function() return "left" end})
  local right = setmetatable({}, {__band = function() return "right" end})
  T.eq("the left handler wins", {Bit.band(left, right), Bit.band(right, left)}, {"left", "right"})
  T.raises("values without handlers raise the VM's error", function() return Bit.band({}, 1) end)
  T.raises("texts that are not numbers too", function() return Bit.bor("x", 1) end)
end

T.done()
