-- Counts, for each main chunk of LuaJIT bytecode given (kept with its debug
-- information), how many open upvalues the VM walks past while the chunk makes its
-- closures: making a closure searches the frame's open upvalues, sorted by slot, for
-- every local it captures. The walk is simulated over the chunk's instructions in
-- order (module bodies run straight through); a closure made inside a function the
-- chunk makes counts under "inner".
-- Usage: LUA_PATH='<luajit>/src/?.lua;;' luajit bench/upvalue_search.lua FILE.bc...
-- (build/bytecode/*.bc; a core file: luajit -bg lib/core/NAME.lua /tmp/NAME.bc)
local bit = require "bit"
local bcnames = require("jit.vmdef").bcnames

local opname = {}
for i = 0, #bcnames / 6 - 1 do opname[i] = bcnames:sub(i * 6 + 1, i * 6 + 6):gsub(" ", "") end

local UV_LOCAL, KGC_CHILD, KGC_TAB, KGC_STR = 0x8000, 0, 1, 5

-- The prototypes of a dump, each with its instructions, upvalue descriptors and
-- child prototypes (by constant index); the last one is the main chunk.
local function parse(data)
  local pos = 1
  local function byte()
    local b = data:byte(pos)
    pos = pos + 1
    return b
  end
  local function uleb()
    local v, shift = 0, 0
    repeat
      local b = byte()
      v = v + bit.lshift(bit.band(b, 0x7f), shift)
      shift = shift + 7
    until b < 0x80
    return v
  end
  assert(data:sub(1, 3) == "\27LJ", "not LuaJIT bytecode")
  pos = 5
  local stripped = bit.band(uleb(), 2) ~= 0
  if not stripped then pos = pos + uleb() end
  local stack = {}
  while true do
    local len = uleb()
    if len == 0 then break end
    local stop = pos + len
    local p = {bc = {}, uv = {}, kgc = {}}
    pos = pos + 3
    local nuv = byte()
    local nkgc, _, nbc = uleb(), uleb(), uleb()
    if not stripped and uleb() > 0 then p.line = uleb(); uleb() end
    for i = 1, nbc do
      local op, a, c, b = data:byte(pos, pos + 3)
      pos = pos + 4
      p.bc[i] = {op = opname[op], A = a, D = c + b * 256}
    end
    for i = 1, nuv do
      local lo, hi = data:byte(pos, pos + 1)
      pos = pos + 2
      p.uv[i] = lo + hi * 256
    end
    p.nkgc = nkgc
    for i = 0, nkgc - 1 do
      local tp = uleb()
      if tp == KGC_CHILD then
        p.kgc[i] = table.remove(stack)
      elseif tp >= KGC_STR then
        pos = pos + tp - KGC_STR
      elseif tp == KGC_TAB then
        local narray, nhash = uleb(), uleb()
        local function key()
          local t = uleb()
          if t == 3 then uleb() elseif t == 4 then uleb(); uleb()
          elseif t >= KGC_STR then pos = pos + t - KGC_STR end
        end
        for _ = 1, narray do key() end
        for _ = 1, nhash * 2 do key() end
      else
        for _ = 1, (tp == 4 and 4 or 2) do uleb() end
      end
    end
    pos = stop
    stack[#stack + 1] = p
  end
  return stack[#stack]
end

-- Steps walked while `p` runs, its closures, and the costliest ones (steps@line).
local function walk(p)
  local open, steps, made, costly = {}, 0, 0, {}
  for _, ins in ipairs(p.bc) do
    if ins.op == "FNEW" then
      local child = p.kgc[p.nkgc - 1 - ins.D]
      local cost = 0
      for _, u in ipairs(child.uv) do
        if bit.band(u, UV_LOCAL) ~= 0 then
          local slot = bit.band(u, 0xff)
          for o in pairs(open) do if o >= slot then cost = cost + 1 end end
          cost = cost + 1
          open[slot] = true
        end
      end
      made = made + 1
      steps = steps + cost
      costly[#costly + 1] = {cost, child.line}
    elseif ins.op == "UCLO" then
      for o in pairs(open) do if o >= ins.A then open[o] = nil end end
    end
  end
  table.sort(costly, function(a, b) return a[1] > b[1] end)
  return steps, made, costly
end

local function inner_steps(p, seen)
  local total = 0
  for _, child in pairs(p.kgc) do
    if type(child) == "table" and not seen[child] then
      seen[child] = true
      total = total + walk(child) + inner_steps(child, seen)
    end
  end
  return total
end

for _, file in ipairs(arg) do
  local f = assert(io.open(file, "rb"))
  local main = parse(f:read("*a"))
  f:close()
  local steps, made, costly = walk(main)
  local top = {}
  for i = 1, math.min(4, #costly) do top[i] = costly[i][1] .. "@" .. tostring(costly[i][2]) end
  print(string.format("%-26s steps %6d closures %4d inner %6d  %s", file:match("[^/]*$"),
    steps, made, inner_steps(main, {}), table.concat(top, " ")))
end
