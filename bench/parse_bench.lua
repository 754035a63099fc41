-- Parse throughput of the version 7 grammar on a large generated source file,
-- next to the time LuaJIT takes to load a Lua file of the same size.
-- Run: build/orvek-lua bench/parse_bench.lua   (target: ratio at most 3x)
local make_parser = require "parser"
-- The node maker the environment gives the parser.
local make_tree = require("syntax_tree").make_tree

local f = assert(io.open("lib/orvek.7.peg"))
local grammar = f:read("*a")
f:close()
-- The parser as programs get it, and each of its two matchers on its own.
local parse = make_parser(grammar, make_tree)
local lpeg_parse = make_parser(grammar, make_tree, {engine = "lpeg"})
local native_parse, has_native = make_parser(grammar, make_tree, {engine = "native"})

-- Copies of `piece` numbered 1, 2, ... (every "%d" in it is the number) until the
-- text is at least `target` bytes long.
local function repeated(piece, target)
  local parts, size, i = {}, 0, 0
  while size < target do
    i = i + 1
    local numbered = piece:format(i, i, i, i, i)
    parts[#parts + 1] = numbered
    size = size + #numbered
  end
  return table.concat(parts)
end

-- A mix of what programs hold: definitions, blocks, texts, lists, method calls.
local ORVEK_PIECE = [[
(check item $x number %d) means:
    if ($x > %d):
        say "item \$x is over %d: \($x * 2)"
    ..else:
        $list = [1, 2, %d, "four", {.key = $x, .other = (f $x)}]
        $list, add ($x + 1)
    for $y in 1 to %d:
        $total += ($y * $x)

]]

-- The same work written in Lua.
local LUA_PIECE = [[
function check_item_%d(x)
  if x > %d then
    say("item " .. x .. " is over %d: " .. (x * 2))
  else
    local list = {1, 2, %d, "four", {key = x, other = f(x)}}
    table.insert(list, x + 1)
  end
  for y = 1, %d do total = total + y * x end
end
]]

local function best_of(n, fn)
  local best = math.huge
  for _ = 1, n do
    collectgarbage()
    local t0 = os.clock()
    fn()
    best = math.min(best, os.clock() - t0)
  end
  return best
end

local SIZE = 1000000
local ovk, lua = repeated(ORVEK_PIECE, SIZE), repeated(LUA_PIECE, SIZE)
-- The two sides alternate, round by round, so that a busy spell of the machine
-- falls on both; the fastest round of each is compared.
local ROUNDS = tonumber(os.getenv("ROUNDS")) or 7
local parse_time, load_time = math.huge, math.huge
for _ = 1, ROUNDS do
  parse_time = math.min(parse_time, best_of(1, function() parse(ovk, "bench.ovk") end))
  load_time = math.min(load_time, best_of(1, function() assert(load(lua, "=bench")) end))
end

print(("orvek parse: %8.0f KB/s  (%d bytes in %.3f s)"):format(#ovk / parse_time / 1024, #ovk, parse_time))
print(("lua load:    %8.0f KB/s  (%d bytes in %.3f s)"):format(#lua / load_time / 1024, #lua, load_time))
print(("ratio (parse time per byte / load time per byte): %.1fx  (target at most 3x)"):format(
  (parse_time / #ovk) / (load_time / #lua)))

-- Both matchers side by side, as ratios against the same load time.
local function ratio(name, fn)
  local t = best_of(3, function() fn(ovk, "bench.ovk") end)
  print(("  %-16s %8.0f KB/s  ratio %.1fx"):format(name, #ovk / t / 1024, (t / #ovk) / (load_time / #lua)))
end
ratio("lpeg matcher:", lpeg_parse)
if has_native then ratio("native engine:", native_parse) end

-- The native engine's two halves: matching alone (the engine's program, found in the
-- parser's closures: the bench's own business, so nothing is exported for it), and the
-- rest, which is the replay of its events into the tree.
local function upvalue(fn, wanted)
  for k = 1, 255 do
    local name, value = debug.getupvalue(fn, k)
    if name == nil then return nil end
    if name == wanted then return value end
  end
end
local engine = has_native and upvalue(upvalue(native_parse, "parse_with") or print, "engine")
if type(engine) == "table" and engine.program then
  local match = require("peg_engine").match
  local program = engine.program
  local native_time = best_of(3, function() native_parse(ovk, "bench.ovk") end)
  local match_time = best_of(3, function() match(program, ovk) end)
  local per_load = load_time / #lua
  print(("    matching:      ratio %.1fx"):format((match_time / #ovk) / per_load))
  print(("    building tree: ratio %.1fx"):format(((native_time - match_time) / #ovk) / per_load))
end
