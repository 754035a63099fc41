-- List and dictionary values: plain Lua tables carrying one of two shared metatables,
-- plus the inverse dictionary that set complements produce. Exports List and Dict;
-- every other value here is private to the module.
local type, next, select, tostring, error = type, next, select, tostring, error
local setmetatable, getmetatable, rawset = setmetatable, getmetatable, rawset
local tinsert, tremove, tsort, concat = table.insert, table.remove, table.sort, table.concat
local huge = math.huge
local co_resume, co_status = coroutine.resume, coroutine.status

-- Element rendering shared by every form below: numbers by tostring, otherwise the
-- value's metatable field `field` (not a method reached through __index), otherwise
-- tostring. Texts carry no such field, so they render bare.
local function rendered(v, field)
  if type(v) == "number" then return tostring(v) end
  local mt = getmetatable(v)
  local f = mt and type(mt) == "table" and mt[field]
  if f then return f(v) end
  return tostring(v)
end

local function orvek_form(v) return rendered(v, "as_orvek") end
local function lua_form(v) return rendered(v, "as_lua") end

-- The lists and dictionaries being rendered right now: one that holds itself,
-- directly or further down, shows as ... where it comes round again instead of
-- being rendered without end.
local rendering = setmetatable({}, {__mode = "k"})

---------------------------------------------------------------------------------------
-- Lists
---------------------------------------------------------------------------------------

local ListMethods = {}
local ListMT = {__type = "a List", __index = ListMethods}

local function new_list() return setmetatable({}, ListMT) end

local function list_newindex(t, k, v)
  if type(k) ~= "number" then error("List indices must be numbers", 2) end
  rawset(t, k, v)
end
ListMT.__newindex = list_newindex

-- Resumes a generator until it finishes and hands every yielded batch to `sink`.
-- Choices for values built from coroutines (the same for lists and dictionaries):
-- * what the coroutine returns when it finishes is not part of the result, only what
--   it yields is (iteration over a coroutine drops it the same way);
-- * an error inside the coroutine is raised again to the builder's caller: a
--   truncated list must never pass for a complete one;
-- * a coroutine that has already finished contributes nothing.
-- For lists, nil values in a yield are skipped (as the builder's add does) and the
-- iteration goes on; a yield of several values appends all of them.
local function append_values(list, n, ...)
  for i = 1, select("#", ...) do
    local v = select(i, ...)
    if v ~= nil then n = n + 1; rawset(list, n, v) end
  end
  return n
end

local function list_step(list, n, co, ok, ...)
  if not ok then error((...), 0) end
  if co_status(co) == "dead" then return nil end
  return append_values(list, n, ...)
end

local function drain_into_list(list, co)
  local n = #list
  while n and co_status(co) ~= "dead" do
    n = list_step(list, n, co, co_resume(co))
  end
  return list
end

-- Kept apart from List so that the constructor itself creates no closure: a function
-- with open upvalues at its return cannot be compiled by the JIT.
local function build_list(builder)
  local list, n = new_list(), 0
  builder(function(...) n = append_values(list, n, ...) end)
  return list
end

local List
List = function(t, ...)
  local kind = type(t)
  local list
  if kind == "table" then
    list = setmetatable(t, ListMT)
  elseif kind == "function" then
    list = build_list(t)
  elseif kind == "thread" then
    list = drain_into_list(new_list(), t)
  else
    error("Unsupported List type: " .. kind, 2)
  end
  if (...) then
    local extra = List(...)
    local n = #list
    for i = 1, #extra do rawset(list, n + i, extra[i]) end
  end
  return list
end

local function list_eq(a, b)
  if getmetatable(a) ~= ListMT or getmetatable(b) ~= ListMT then return false end
  local n = #a
  if n ~= #b then return false end
  for i = 1, n do
    if a[i] ~= b[i] then return false end
  end
  return true
end

-- Shared walk of < and <=: the first position where the lists differ decides; false
-- elements count as missing. `if_equal` is the answer for equal lists.
local function list_compare(a, b, if_equal)
  if type(a) ~= "table" or type(b) ~= "table" then
    -- Level 2: list_lt and list_le reach here by a tail call, so the frame above
    -- is the code that compared.
    error("Incompatible types for comparison", 2)
  end
  local na, nb = #a, #b
  local n = na > nb and na or nb
  for i = 1, n do
    local x, y = a[i], b[i]
    if not x then
      if y then return true end
    elseif not y then
      return false
    elseif x ~= y then
      return x < y
    end
  end
  return if_equal
end

local function list_lt(a, b) return list_compare(a, b, false) end
local function list_le(a, b) return list_compare(a, b, true) end

-- What can stand beside a list in "+": anything with a length and positions.
local function joinable(x)
  local t = type(x)
  return t == "table" or t == "string"
end

local function type_name(x)
  local mt = getmetatable(x)
  return tostring(type(mt) == "table" and mt.__type or type(x))
end

local function list_add(a, b)
  if not (joinable(a) and joinable(b)) then
    error("A List can only be joined with another List, not with "
      .. type_name(joinable(a) and b or a) .. ".", 2)
  end
  local result, na = {}, #a
  for i = 1, na do result[i] = a[i] end
  for i = 1, #b do result[na + i] = b[i] end
  return setmetatable(result, ListMT)
end

local function list_as_orvek(list)
  if rendering[list] then return "..." end
  rendering[list] = true
  local parts = {}
  for i = 1, #list do parts[i] = orvek_form(list[i]) end
  rendering[list] = nil
  return "[" .. concat(parts, ", ") .. "]"
end

local function list_as_lua(list)
  if rendering[list] then return "..." end
  rendering[list] = true
  local parts = {}
  for i = 1, #list do parts[i] = lua_form(list[i]) end
  rendering[list] = nil
  return "a_List{" .. concat(parts, ", ") .. "}"
end

ListMT.__eq = list_eq
ListMT.__lt = list_lt
ListMT.__le = list_le
ListMT.__add = list_add
ListMT.__tostring = list_as_orvek
ListMT.as_orvek = list_as_orvek
ListMT.as_lua = list_as_lua
ListMethods.as_orvek = list_as_orvek
ListMethods.as_lua = list_as_lua

-- add(x) appends, add(i, x) inserts: the VM's table insertion. The VM takes any
-- insertion position without a word, so an index past the end (or below 1) would put
-- the item where the list never shows it, or leave a hole that cuts the list short;
-- such an index is refused instead. Level 3: the caller of the method.
local function shown_index(i)
  if type(i) == "string" then return '"' .. i .. '"' end
  return tostring(i)
end

local function check_insert_position(list, i)
  local n = #list
  if type(i) ~= "number" or i < 1 or i > n + 1 or i ~= math.floor(i) then
    error("Cannot add at index " .. shown_index(i) .. ": a list of " .. n
      .. (n == 1 and " item" or " items") .. " takes an index from 1 to " .. (n + 1)
      .. ".", 3)
  end
end

-- An insertion of nil does nothing, as appending nil does: it would shift the later
-- items up and leave a hole in front of them.
local function add(list, ...)
  if select("#", ...) == 2 then
    local i, x = ...
    check_insert_position(list, i)
    if x == nil then return end
  end
  return tinsert(list, ...)
end
ListMethods.add = add
ListMethods.append = add
ListMethods.at_index_1_add = add
function ListMethods.add_1_at_index(list, x, i)
  check_insert_position(list, i)
  if x ~= nil then tinsert(list, i, x) end
end

-- An index that is no position of the list (outside 1..length, or not a whole number,
-- which the VM's removal would cut down to one) removes nothing.
local function pop(list, i)
  local n = #list
  if i == nil then i = n end
  if type(i) ~= "number" then
    error("Cannot remove index " .. shown_index(i) .. ": an index must be a number.", 2)
  end
  if n == 0 or i < 1 or i > n or i ~= math.floor(i) then return end
  return tremove(list, i)
end
ListMethods.pop = pop
ListMethods.remove_last = pop
ListMethods.remove_index = pop

function ListMethods.first(list) return list[1] end
function ListMethods.last(list) return list[#list] end

local function nth_to_last(list, n) return list[#list - n + 1] end
ListMethods._1_st_to_last = nth_to_last
ListMethods._1_nd_to_last = nth_to_last
ListMethods._1_rd_to_last = nth_to_last
ListMethods._1_th_to_last = nth_to_last

-- The ordinal written as one word, ($list, 2nd to last), is a method name of its own
-- ("2nd to last", no argument): it is made on first use, for any number with its
-- English ending (st, nd, rd, th), and kept. Every other missing key stays nil.
local ORDINAL_ENDINGS = {st = true, nd = true, rd = true, th = true}
setmetatable(ListMethods, {__index = function(methods, key)
  if type(key) ~= "string" then return nil end
  local digits, ending = key:match("^_(%d+)(%l%l)_to_last$")
  if not (digits and ORDINAL_ENDINGS[ending]) then return nil end
  local n = tonumber(digits)
  local method = function(list) return list[#list - n + 1] end
  rawset(methods, key, method)
  return method
end})

local function joined_with(list, glue)
  local n = #list
  -- table.concat takes texts as they are; anything else goes through tostring.
  for i = 1, n do
    if type(list[i]) ~= "string" then
      local parts = {}
      for j = 1, n do parts[j] = tostring(list[j]) end
      return concat(parts, glue)
    end
  end
  return concat(list, glue, 1, n)
end
ListMethods.joined_with = joined_with
function ListMethods.joined(list) return joined_with(list, "") end

function ListMethods.has(list, item)
  for i = 1, #list do
    if list[i] == item then return true end
  end
  return false
end

-- One forward pass: after a removal the element that slid into the freed position is
-- not examined again.
function ListMethods.remove(list, item)
  local i = 1
  while i <= #list do
    if list[i] == item then tremove(list, i) end
    i = i + 1
  end
end

function ListMethods.index_of(list, item)
  for i = 1, #list do
    if list[i] == item then return i end
  end
  return nil
end

local function from_1_to(list, start, stop)
  local n = #list
  if start < 0 then start = n + start + 1 end
  if stop < 0 then stop = n + stop + 1 end
  if start < 1 then start = 1 end
  if stop > n then stop = n end
  local result, j = {}, 0
  for i = start, stop do j = j + 1; result[j] = list[i] end
  return setmetatable(result, ListMT)
end
ListMethods.from_1_to = from_1_to
function ListMethods.from(list, start) return from_1_to(list, start, -1) end
function ListMethods.up_to(list, stop) return from_1_to(list, 1, stop) end

local function copy(list)
  local result = {}
  for i = 1, #list do result[i] = list[i] end
  return setmetatable(result, ListMT)
end
ListMethods.copy = copy

local function reverse(list)
  local n = #list
  for i = 1, math.floor(n / 2) do
    local j = n - i + 1
    list[i], list[j] = list[j], list[i]
  end
end
ListMethods.reverse = reverse

function ListMethods.reversed(list)
  local n, result = #list, {}
  for i = 1, n do result[i] = list[n - i + 1] end
  return setmetatable(result, ListMT)
end

local function sort(list) tsort(list) end
ListMethods.sort = sort

-- The action a list method is given: nil (often $(name) of an action that is not
-- there) would fail only once it was called, inside the method, in the VM's words
-- about a local of this module, and not at all on a list too short to need it.
local function given_action(fn, method)
  if fn == nil then
    error(method .. " was given nil instead of an action. Hint: Give it an action, as in"
      .. " ($list, " .. method .. " ($x -> ...)); $(name) is nil when no action has that"
      .. " name.", 3)
  end
end

-- fn runs at most once per distinct element; a nil key is not remembered.
local function sort_by(list, fn)
  given_action(fn, "sort by")
  local keys = {}
  local function key_of(x)
    local k = keys[x]
    if k == nil then
      k = fn(x)
      if x == x then keys[x] = k end -- NaN cannot be a table key
    end
    return k
  end
  tsort(list, function(a, b) return key_of(a) < key_of(b) end)
end
ListMethods.sort_by = sort_by

function ListMethods.sorted(list)
  local result = copy(list)
  tsort(result)
  return result
end

function ListMethods.sorted_by(list, fn)
  given_action(fn, "sorted by")
  local result = copy(list)
  sort_by(result, fn)
  return result
end

-- Linear: kept elements slide down by the number removed so far; keep is called once
-- per element, in order.
local function filter_by(list, keep)
  given_action(keep, "filter by")
  local n, removed = #list, 0
  for i = 1, n do
    local v = list[i]
    if keep(v) then
      if removed > 0 then list[i - removed] = v end
    else
      removed = removed + 1
    end
  end
  for i = n - removed + 1, n do list[i] = nil end
end
ListMethods.filter_by = filter_by

function ListMethods.filtered_by(list, keep)
  given_action(keep, "filtered by")
  local result, j = {}, 0
  for i = 1, #list do
    local v = list[i]
    if keep(v) then j = j + 1; result[j] = v end
  end
  return setmetatable(result, ListMT)
end

---------------------------------------------------------------------------------------
-- Dictionaries and inverse dictionaries
---------------------------------------------------------------------------------------

local Dict

-- The dictionaries are made by a function run once, not at the module's top level: a
-- closure made there reaches the module's locals through that function's upvalues,
-- instead of the VM searching every open upvalue of this long module for each local
-- it captures.
local function define_dicts()

local DictMT = {__type = "a Dict"}
local UndictMT = {__type = "an Inverse Dict"}

-- complement of each inverse dictionary, living exactly as long as it does
local complements = setmetatable({}, {__mode = "k"})

local function new_dict() return setmetatable({}, DictMT) end

local function is_undict(x) return getmetatable(x) == UndictMT end

-- An inverse dictionary standing for every key except the truthy keys of `t`.
local function Undict(t)
  local c = new_dict()
  for k, v in next, t do
    if v then c[k] = true end
  end
  local u = setmetatable({}, UndictMT)
  complements[u] = c
  return u
end

-- Values built from a coroutine: see drain_into_list for the choices made. Each yield
-- gives one key and its value; a nil key raises the VM's nil-index error, as the
-- builder's key-adding function does.
local function drain_into_dict(d, co)
  while co_status(co) ~= "dead" do
    local ok, k, v = co_resume(co)
    if not ok then error(k, 0) end
    if co_status(co) == "dead" then break end
    d[k] = v
  end
  return d
end

local function build_dict(builder)
  local d = new_dict()
  builder(function(...)
    for i = 1, select("#", ...) do d[(select(i, ...))] = true end
  end, function(k, v)
    d[k] = v
  end)
  return d
end

Dict = function(t, more, ...)
  local kind = type(t)
  local d
  if kind == "table" then
    d = setmetatable(t, DictMT)
  elseif kind == "function" then
    d = build_dict(t)
  elseif kind == "thread" then
    d = drain_into_dict(new_dict(), t)
  else
    error("Unsupported Dict type: " .. kind, 2)
  end
  if more then
    for k, v in next, Dict(more, ...) do d[k] = v end
  end
  return d
end

local function dict_eq(a, b)
  if getmetatable(a) ~= DictMT or getmetatable(b) ~= DictMT then return false end
  for k, v in next, a do
    if b[k] ~= v then return false end
  end
  for k, v in next, b do
    if a[k] ~= v then return false end
  end
  return true
end

local function dict_len(d)
  local n = 0
  for _ in next, d do n = n + 1 end
  return n
end

-- Dictionaries are shown and iterated in one fixed order of their keys (numbers, then
-- texts, then truth values, then anything else), so a program prints the same thing
-- on every run: the VM's own traversal order changes from one run to the next.
local KEY_RANK = {number = 1, string = 2, boolean = 3}
local function key_before(a, b)
  local ta, tb = type(a), type(b)
  if ta ~= tb then
    local ra, rb = KEY_RANK[ta] or 4, KEY_RANK[tb] or 4
    if ra ~= rb then return ra < rb end
    return ta < tb
  end
  if ta == "number" or ta == "string" then return a < b end
  if ta == "boolean" then return b and not a end
  return tostring(a) < tostring(b)
end

local key_order = setmetatable({}, {__mode = "k"})
local function order_keys(d)
  local keys, n = {}, 0
  local first_type, mixed = nil, false
  for k in next, d do
    n = n + 1
    keys[n] = k
    local t = type(k)
    if t ~= first_type then
      if first_type == nil then first_type = t else mixed = true end
    end
  end
  -- Keys all numbers or all texts (word counts, grids) sort by the VM's own
  -- comparison, in the same order key_before gives them, without a Lua call per
  -- comparison.
  if not mixed and (first_type == "number" or first_type == "string") then
    tsort(keys)
  else
    tsort(keys, key_before)
  end
  local position = {}
  for i = 1, n do position[keys[i]] = i end
  local order = {keys = keys, position = position}
  key_order[d] = order
  return order
end

-- A stateless `next` in key order: starting afresh (key nil) sorts the keys once for
-- the whole traversal; keys removed meanwhile are skipped.
local function ordered_next(d, key)
  local order, i
  if key == nil then
    order, i = order_keys(d), 1
  else
    order = key_order[d]
    if not (order and order.position[key]) then order = order_keys(d) end
    i = order.position[key]
    if not i then return next(d, key) end
    i = i + 1
  end
  local keys = order.keys
  local k = keys[i]
  while k ~= nil and d[k] == nil do
    i = i + 1
    k = keys[i]
  end
  if k == nil then return nil end
  return k, d[k]
end

-- A dictionary in key order: a key whose value is true shows as the flag .key, any
-- other entry as .key = value, its key and value rendered by `form`.
local function dict_text(d, form)
  if rendering[d] then return "..." end
  rendering[d] = true
  local parts, n = {}, 0
  for k, v in ordered_next, d do
    n = n + 1
    if v == true then
      parts[n] = "." .. orvek_form(k)
    else
      parts[n] = "." .. form(k) .. " = " .. form(v)
    end
  end
  rendering[d] = nil
  return "{" .. concat(parts, ", ") .. "}"
end

local function dict_tostring(d) return dict_text(d, tostring) end
local function dict_as_orvek(d) return dict_text(d, orvek_form) end

local function dict_as_lua(d)
  if rendering[d] then return "..." end
  rendering[d] = true
  local parts, n = {}, 0
  for k, v in ordered_next, d do
    n = n + 1
    parts[n] = "[ " .. lua_form(k) .. "]= " .. lua_form(v)
  end
  rendering[d] = nil
  return "a_Dict{" .. concat(parts, ", ") .. "}"
end

-- The environment starts indexed iteration at 0, and 0 may be a real key. So 0 (or
-- nil) always means "from the start", and the control value handed out for a real key
-- 0 is a private marker that continues after that key. Every pair is visited once.
local AFTER_ZERO = setmetatable({}, {__tostring = function() return "0" end})

local function dict_inext(d, key)
  local k, v
  if key == nil or key == 0 then
    k, v = ordered_next(d)
  elseif key == AFTER_ZERO then
    k, v = ordered_next(d, 0)
  else
    k, v = ordered_next(d, key)
  end
  if k == nil then return end
  return (k == 0 and AFTER_ZERO or k), setmetatable({key = k, value = v}, DictMT)
end

local function dict_add(a, b)
  if type(a) ~= "table" or type(b) ~= "table" then
    error("A Dict can only be joined with another Dict, not with "
      .. type_name(type(a) == "table" and b or a) .. ".", 2)
  end
  local r = new_dict()
  for k, v in next, a do r[k] = v end
  for k, v in next, b do
    local old = a[k]
    if old == nil then r[k] = v else r[k] = old + v end
  end
  return r
end

local function dict_sub(a, b)
  if type(a) ~= "table" or type(b) ~= "table" then
    error("Only a Dict can be taken away from a Dict, not "
      .. type_name(type(a) == "table" and b or a) .. ".", 2)
  end
  local r = new_dict()
  for k, v in next, a do r[k] = v end
  for k, v in next, b do
    local old = a[k]
    if old == nil then r[k] = -v else r[k] = old - v end
  end
  return r
end

-- Set operations. Each handler may be reached with its own kind on either side, so
-- each one looks at both operands.

local function set_and(a, b)
  local ua, ub = is_undict(a), is_undict(b)
  if ua and ub then
    local c = new_dict()
    for k in next, complements[a] do c[k] = true end
    for k in next, complements[b] do c[k] = true end
    return Undict(c)
  elseif ua or ub then
    local u, d = a, b
    if ub then u, d = b, a end
    local c, r = complements[u], new_dict()
    for k, v in next, d do
      if not c[k] then r[k] = v end
    end
    return r
  end
  local r = new_dict()
  for k, v in next, a do
    if b[k] then r[k] = v end
  end
  return r
end

local function set_or(a, b)
  local ua, ub = is_undict(a), is_undict(b)
  if ua and ub then
    local ca, cb, c = complements[a], complements[b], new_dict()
    for k in next, ca do
      if cb[k] then c[k] = true end
    end
    return Undict(c)
  elseif ua or ub then
    local u, d = a, b
    if ub then u, d = b, a end
    local c = new_dict()
    for k in next, complements[u] do
      if not d[k] then c[k] = true end
    end
    return Undict(c)
  end
  local r = new_dict()
  for k, v in next, a do r[k] = v end
  for k, v in next, b do
    if a[k] == nil then r[k] = v end
  end
  return r
end

local function set_xor(a, b)
  local ua, ub = is_undict(a), is_undict(b)
  if ua and ub then
    local ca, cb, r = complements[a], complements[b], new_dict()
    for k in next, ca do
      if not cb[k] then r[k] = true end
    end
    for k in next, cb do
      if not ca[k] then r[k] = true end
    end
    return r
  elseif ua or ub then
    -- (everything but C) xor B leaves out exactly the keys on which both sides agree:
    -- those of B outside C, and those of C that B lacks.
    local u, d = a, b
    if ub then u, d = b, a end
    local cu, c = complements[u], new_dict()
    for k, v in next, d do
      if v and not cu[k] then c[k] = true end
    end
    for k in next, cu do
      if not d[k] then c[k] = true end
    end
    return Undict(c)
  end
  local r = new_dict()
  for k, v in next, a do r[k] = v end
  for k, v in next, b do
    if r[k] == nil then r[k] = v else r[k] = nil end
  end
  return r
end

local function dict_not(a)
  return Undict(a)
end

local function undict_not(u)
  local r = new_dict()
  for k in next, complements[u] do r[k] = true end
  return r
end

DictMT.__eq = dict_eq
DictMT.__len = dict_len
DictMT.__tostring = dict_tostring
DictMT.as_orvek = dict_as_orvek
DictMT.as_lua = dict_as_lua
DictMT.__inext = dict_inext
-- The environment's pairs follows __next, so loops over a dictionary see its keys in
-- the same fixed order as its text form.
DictMT.__next = ordered_next
DictMT.__band = set_and
DictMT.__bor = set_or
DictMT.__bxor = set_xor
DictMT.__bnot = dict_not
DictMT.__add = dict_add
DictMT.__sub = dict_sub

UndictMT.__index = function(u, k)
  if complements[u][k] then return nil end
  return true
end
UndictMT.__newindex = function(u, k, v)
  if v then complements[u][k] = nil else complements[u][k] = true end
end
UndictMT.__eq = function(a, b)
  if not is_undict(a) or not is_undict(b) then return false end
  return dict_eq(complements[a], complements[b])
end
UndictMT.__len = function() return huge end
-- An inverse dictionary holds no pairs of its own, so a loop over it finds nothing,
-- whether by pairs or by the environment's indexed iteration (which would otherwise
-- read positions 1, 2, 3, ... and find every one of them present, without end).
UndictMT.__inext = function() return nil end
UndictMT.__tostring = function(u) return "~" .. dict_tostring(complements[u]) end
UndictMT.as_orvek = function(u) return "~" .. dict_as_orvek(complements[u]) end
UndictMT.as_lua = function(u) return "~" .. dict_as_lua(complements[u]) end
UndictMT.__band = set_and
UndictMT.__bor = set_or
UndictMT.__bxor = set_xor
UndictMT.__bnot = undict_not

end
define_dicts()

return {List = List, Dict = Dict}
