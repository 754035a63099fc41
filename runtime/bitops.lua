-- Bit: the VM's bit library, with the operations that values may overload (set
-- operations of dictionaries, combinators of actions) asking the operands' handlers
-- before falling back to 32-bit integer arithmetic.
local type, getmetatable = type, getmetatable
local bit = require "bit"

local Bit = {}
for name, fn in pairs(bit) do Bit[name] = fn end

local function handler(x, name)
  local mt = getmetatable(x)
  return mt and type(mt) == "table" and mt[name] or nil
end

-- A two-operand entry: x's handler, else y's, else the VM's function. Only two
-- operands are passed on, whatever the caller gives.
local function binary(name, fallback)
  return function(x, y)
    if type(x) == "number" and type(y) == "number" then return fallback(x, y) end
    local h = handler(x, name) or handler(y, name)
    if h then return h(x, y) end
    return fallback(x, y)
  end
end

Bit.band = binary("__band", bit.band)
Bit.bor = binary("__bor", bit.bor)
Bit.bxor = binary("__bxor", bit.bxor)
Bit.lshift = binary("__shl", bit.lshift)
Bit.rshift = binary("__shr", bit.rshift)

local bnot = bit.bnot
function Bit.bnot(x)
  if type(x) ~= "number" then
    local h = handler(x, "__bnot")
    if h then return h(x) end
  end
  return bnot(x)
end

return Bit
