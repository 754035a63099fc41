-- Methods and operators of the built-in kinds that are not texts or containers:
-- numbers, truth values, actions (functions), coroutines and nil. Loading this module
-- installs their metatables for the whole VM state.
require "text"

local type, tostring, error = type, tostring, error
local setmetatable, debug_setmetatable = setmetatable, debug.setmetatable
local floor, ceil, huge = math.floor, math.ceil, math.huge
local gsub, upper, match = string.gsub, string.upper, string.match
local co_resume, co_status = coroutine.resume, coroutine.status
local tohex = bit.tohex

---------------------------------------------------------------------------------------
-- Numbers
---------------------------------------------------------------------------------------

local NumberMT = {__type = "a Number"}
NumberMT.__index = NumberMT
NumberMT.as_lua = tostring
NumberMT.as_orvek = tostring
NumberMT.as_text = tostring
function NumberMT.as_a_number(n) return n end
function NumberMT.rounded(n) return floor(n + 0.5) end
NumberMT.rounded_down = floor
NumberMT.rounded_up = ceil
function NumberMT.to_the_nearest(n, r) return r * floor(n / r + 0.5) end
-- tohex gives eight digits of the 32-bit conversion; keep at least one digit.
function NumberMT.base16(n) return (match(upper(tohex(n)), "^0*(.-.)$")) end

---------------------------------------------------------------------------------------
-- Truth values
---------------------------------------------------------------------------------------

local BooleanMT = {__type = "a Boolean"}
BooleanMT.__index = BooleanMT
function BooleanMT.__len(b) return b and 1 or 0 end
function BooleanMT.as_lua(b) return b and "true" or "false" end
function BooleanMT.as_orvek(b) return b and "yes" or "no" end
BooleanMT.as_text = BooleanMT.as_orvek
function BooleanMT._and(b, c) return b and c end
function BooleanMT._or(b, c) return b or c end
function BooleanMT.xor(b, c) return b == not c end

---------------------------------------------------------------------------------------
-- Actions
---------------------------------------------------------------------------------------

local ActionMT = {__type = "an Action"}
ActionMT.__index = ActionMT
function ActionMT.as_text(f) return (gsub(tostring(f), "function", "Action", 1)) end

-- An arithmetic combinator: a new action giving op of the operands, where an operand
-- that is an action stands for its first result on the call's arguments.
local function arithmetic(op)
  return function(a, b)
    local fa, fb = type(a) == "function", type(b) == "function"
    if fa and fb then
      return function(...) return op((a(...)), (b(...))) end
    elseif fa then
      return function(...) return op((a(...)), b) end
    end
    return function(...) return op(a, (b(...))) end
  end
end

ActionMT.__add = arithmetic(function(x, y) return x + y end)
ActionMT.__sub = arithmetic(function(x, y) return x - y end)
ActionMT.__mul = arithmetic(function(x, y) return x * y end)
ActionMT.__mod = arithmetic(function(x, y) return x % y end)
-- "/" applies: the left result is called with the right one.
ActionMT.__div = arithmetic(function(x, y) return (x(y)) end)

-- and / or short-circuit: the right action is only called when it decides the result.
function ActionMT.__band(a, b)
  local fa, fb = type(a) == "function", type(b) == "function"
  if fa and fb then
    return function(...)
      local r = a(...)
      if not r then return r end
      return (b(...))
    end
  elseif fa then
    return function(...) return (a(...)) and b end
  end
  return function(...)
    if not a then return a end
    return (b(...))
  end
end

function ActionMT.__bor(a, b)
  local fa, fb = type(a) == "function", type(b) == "function"
  if fa and fb then
    return function(...)
      local r = a(...)
      if r then return r end
      return (b(...))
    end
  elseif fa then
    return function(...) return (a(...)) or b end
  end
  return function(...)
    if a then return a end
    return (b(...))
  end
end

ActionMT.__bxor = arithmetic(function(x, y) return x ~= y end)

-- A loop over an action takes it as an iterator, as ($text, isplit) gives one: each
-- step calls it with nothing and the loop ends when it gives nil. Without this a
-- loop over an iterator would quietly find no items at all.
local function iterator_step(f) return f() end
ActionMT.__inext = iterator_step
ActionMT.__next = iterator_step

---------------------------------------------------------------------------------------
-- Coroutines
---------------------------------------------------------------------------------------

local CoroutineMT = {__type = "a Coroutine"}

-- one stepping counter per coroutine, starting at 0
local counters = setmetatable({}, {__mode = "k"})

function CoroutineMT.as_text(co)
  return (gsub(tostring(co), "thread", "Coroutine", 1)) .. " (" .. co_status(co) .. ")"
end
function CoroutineMT.__len() return huge end
function CoroutineMT.__call(co, ...) return co_resume(co, ...) end

-- Iteration over a coroutine gives what it yields, numbered from 1. A coroutine that
-- has finished ends the iteration (its return value is not an item). An error raised
-- inside it is raised again here: ending the loop quietly would pass a failure off as
-- the end of the data.
local function iteration_step(co, k, ok, v)
  if not ok then
    if co_status(co) == "dead" then error(v, 0) end
    return
  end
  if co_status(co) == "dead" then return end
  return (k or 0) + 1, v
end

local function co_inext(co, k)
  if co_status(co) == "dead" then return end
  return iteration_step(co, k, co_resume(co))
end
CoroutineMT.__inext = co_inext
CoroutineMT.__next = co_inext

-- co[k] for the next k resumes once with k and gives what was yielded. As in
-- iteration, the step that finishes the coroutine gives nil (a returned value is not
-- a yielded one) and an error inside the coroutine is raised again.
local function index_step(co, ok, ...)
  if co_status(co) == "dead" then
    if not ok then error((...), 0) end
    return nil
  end
  if ok then return ... end
  return nil
end

function CoroutineMT.__index(co, k)
  if type(k) == "number" then
    local c = counters[co] or 0
    if k == c + 1 then
      counters[co] = k
      if co_status(co) == "dead" then return nil end
      return index_step(co, co_resume(co, k))
    end
  end
  return CoroutineMT[k]
end

---------------------------------------------------------------------------------------
-- Nil
---------------------------------------------------------------------------------------

local NilMT = {__type = "Nil"}
NilMT.__index = NilMT
local function nil_text() return "nil" end
NilMT.as_lua = nil_text
NilMT.as_orvek = nil_text
NilMT.as_text = nil_text

debug_setmetatable(0, NumberMT)
debug_setmetatable(true, BooleanMT)
debug_setmetatable(print, ActionMT)
debug_setmetatable(coroutine.create(print), CoroutineMT)
debug_setmetatable(nil, NilMT)

return true
