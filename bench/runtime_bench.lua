-- Runtime value library speed: the same work done through list, text and code-buffer
-- methods and through plain Lua table and string operations, side by side, with the
-- ratio method time / plain time. Also checks that a code buffer's text builds in time
-- linear in its size (the time per piece should stay flat as the size doubles).
-- Run: build/orvek-lua bench/runtime_bench.lua [scale]
local containers = require "containers"
require "text"
require "builtin_metatables"
local code_obj = require "code_obj"
local List = containers.List
local Code, LuaCode = code_obj.Code, code_obj.LuaCode

local scale = tonumber(arg and arg[1]) or 1
local clock = os.clock

-- Best of several runs, so that one garbage collection does not decide a figure.
local function best(fn, n)
  local t_best = math.huge
  for _ = 1, 5 do
    collectgarbage()
    local t0 = clock()
    fn(n)
    local t = clock() - t0
    if t < t_best then t_best = t end
  end
  return t_best
end

local rows = {}
local function compare(name, n, method, plain)
  local tm, tp = best(method, n), best(plain, n)
  rows[#rows + 1] = {name, tm, tp}
end

local N = math.floor(200000 * scale)

compare("list append (add method)", N, function(n)
  local l = List({})
  for i = 1, n do l:add(i) end
  return l
end, function(n)
  local t = {}
  for i = 1, n do t[#t + 1] = i end
  return t
end)

compare("list append (index store)", N, function(n)
  local l = List({})
  for i = 1, n do l[#l + 1] = i end
  return l
end, function(n)
  local t = {}
  for i = 1, n do t[#t + 1] = i end
  return t
end)

local filled_list, filled_table = List({}), {}
for i = 1, N do filled_list[i] = i; filled_table[i] = i end

compare("list index", N, function(n)
  local l, s = filled_list, 0
  for _ = 1, 20 do for i = 1, n do s = s + l[i] end end
  return s
end, function(n)
  local t, s = filled_table, 0
  for _ = 1, 20 do for i = 1, n do s = s + t[i] end end
  return s
end)

local function shuffled(n)
  local t, seed = {}, 12345
  for i = 1, n do
    seed = (seed * 1103515245 + 12345) % 2147483648
    t[i] = seed
  end
  return t
end
local unsorted = shuffled(N)

compare("list sort", N, function(n)
  local l = List({})
  for i = 1, n do l[i] = unsorted[i] end
  l:sort()
end, function(n)
  local t = {}
  for i = 1, n do t[i] = unsorted[i] end
  table.sort(t)
end)

compare("list sort_by", N, function(n)
  local l = List({})
  for i = 1, n do l[i] = unsorted[i] end
  l:sort_by(function(x) return -x end)
end, function(n)
  local t = {}
  for i = 1, n do t[i] = unsorted[i] end
  table.sort(t, function(a, b) return -a < -b end)
end)

local words_list, words_table = List({}), {}
for i = 1, N do words_list[i] = "w" .. i; words_table[i] = "w" .. i end

compare("list joined_with", N, function()
  for _ = 1, 5 do words_list:joined_with(", ") end
end, function()
  for _ = 1, 5 do table.concat(words_table, ", ") end
end)

compare("text + number", N, function(n)
  local r
  for i = 1, n do r = "item " + i end
  return r
end, function(n)
  local r
  for i = 1, n do r = "item " .. i end
  return r
end)

local lefts = {}
for i = 1, 64 do lefts[i] = "left" .. i end

compare("text + text", N, function(n)
  local r
  for i = 1, n do r = lefts[i % 64 + 1] + "right" end
  return r
end, function(n)
  local r
  for i = 1, n do r = lefts[i % 64 + 1] .. "right" end
  return r
end)

compare("text method call", N, function(n)
  local s, r = "Hello world", nil
  for _ = 1, n do r = s:uppercase() end
  return r
end, function(n)
  local s, upper, r = "Hello world", string.upper, nil
  for _ = 1, n do r = upper(s) end
  return r
end)

compare("text character index", N, function(n)
  local s, r = "abcdefghij", nil
  for i = 1, n do r = s[i % 10 + 1] end
  return r
end, function(n)
  local s, sub, r = "abcdefghij", string.sub, nil
  for i = 1, n do local k = i % 10 + 1; r = sub(s, k, k) end
  return r
end)

-- A code buffer tree of n nested buffers, shaped like generated code: statements of
-- calls, nested blocks a few levels deep. The plain reference concatenates the same
-- strings, already indented, with table.concat.
local function code_tree(n)
  local pieces, count = {}, 0
  local function block(depth, indent)
    local body = LuaCode("do\n    ")
    count = count + 1
    local pad = string.rep(" ", indent + 4)
    for i = 1, 8 do
      if count >= n then break end
      if depth < 4 and i % 3 == 0 then
        body:add(block(depth + 1, indent + 4))
      else
        count = count + 1
        body:add(LuaCode("call_", tostring(i), "(x, \"y\")"))
        pieces[#pieces + 1] = pad .. "call_" .. i .. "(x, \"y\")"
      end
      body:add("\n    ")
    end
    body:add("\nend")
    return body
  end
  local root = LuaCode()
  while count < n do root:add(block(0, 0), "\n") end
  return root, pieces
end

local function time_once(fn)
  collectgarbage()
  local t0 = clock()
  fn()
  return clock() - t0
end

local tree_rows = {}
for _, n in ipairs({25000, 50000, 100000}) do
  n = math.floor(n * scale)
  local root, pieces = code_tree(n)
  local t_text = time_once(function() root:text() end)
  local t_plain = time_once(function() table.concat(pieces, "\n") end)
  tree_rows[#tree_rows + 1] = {"code tree text, " .. n .. " buffers", t_text, t_plain, #root:text()}
end

-- The worst shape for nesting: one chain, each level wrapping the previous one.
for _, n in ipairs({25000, 50000, 100000}) do
  n = math.floor(n * scale)
  local c = Code("x")
  for _ = 1, n do c = Code("(", c, ")") end
  local plain = {}
  for i = 1, n do plain[i] = "(" end
  plain[n + 1] = "x"
  for i = 1, n do plain[n + 1 + i] = ")" end
  local t_text = time_once(function() c:text() end)
  local t_plain = time_once(function() table.concat(plain) end)
  tree_rows[#tree_rows + 1] = {"code chain text, depth " .. n, t_text, t_plain, #c:text()}
end

local function ratio(a, b)
  if b <= 0 then return "   n/a" end
  return string.format("%6.2f", a / b)
end

print(string.format("%-32s %10s %10s %7s", "operation", "method s", "plain s", "ratio"))
for _, r in ipairs(rows) do
  print(string.format("%-32s %10.4f %10.4f %s", r[1], r[2], r[3], ratio(r[2], r[3])))
end
print()
print(string.format("%-32s %10s %10s %7s %12s", "code buffer text", "method s", "plain s", "ratio",
  "us per KB"))
for _, r in ipairs(tree_rows) do
  print(string.format("%-32s %10.4f %10.4f %s %12.3f", r[1], r[2], r[3], ratio(r[2], r[3]),
    r[2] * 1e6 / (r[4] / 1024)))
end
