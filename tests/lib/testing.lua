-- One-line test cases for Lua module tests run under orvek-lua.
-- Each check records a pass or a failure; done() prints the summary and raises
-- when anything failed, so the harness exits 1.
local M = {}
local passed, failed = 0, 0

local function show(v, seen)
  if type(v) == "string" then return string.format("%q", v) end
  if type(v) ~= "table" then return tostring(v) end
  seen = seen or {}
  if seen[v] then return "<cycle>" end
  seen[v] = true
  local mt = getmetatable(v)
  if mt and mt.__tostring then return tostring(v) end
  local parts, n = {}, #v
  for i = 1, n do parts[#parts + 1] = show(v[i], seen) end
  local keys = {}
  for k in next, v do
    if not (type(k) == "number" and k >= 1 and k <= n and k % 1 == 0) then keys[#keys + 1] = k end
  end
  table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
  for _, k in ipairs(keys) do parts[#parts + 1] = "[" .. show(k, seen) .. "]=" .. show(v[k], seen) end
  return "{" .. table.concat(parts, ", ") .. "}"
end
M.show = show

-- Deep equality over plain tables (metatables ignored); other values by ==.
local function deep_eq(a, b, seen)
  if a == b then return true end
  if type(a) ~= "table" or type(b) ~= "table" then return false end
  seen = seen or {}
  if seen[a] == b then return true end
  seen[a] = b
  for k, v in next, a do
    if not deep_eq(v, rawget(b, k), seen) then return false end
  end
  for k in next, b do
    if rawget(a, k) == nil then return false end
  end
  return true
end
M.deep_eq = deep_eq

local function record(ok, name, detail)
  if ok then
    passed = passed + 1
  else
    failed = failed + 1
    io.stderr:write("FAIL ", name, "\n", detail or "", "\n")
  end
  return ok
end

function M.ok(name, cond, detail) return record(cond and true or false, name, detail) end

function M.eq(name, got, expected)
  return record(deep_eq(got, expected), name,
    "  expected: " .. show(expected) .. "\n  got:      " .. show(got))
end

-- fn must raise; the message (tostring of the error value) must contain the plain
-- text `expected` (or match it as a pattern when `is_pattern` is true).
function M.raises(name, fn, expected, is_pattern)
  local ok, err = pcall(fn)
  if ok then return record(false, name, "  expected an error, got none") end
  local msg = tostring(err)
  if expected == nil or msg:find(expected, 1, not is_pattern) then return record(true, name) end
  return record(false, name, "  expected error containing: " .. show(expected) .. "\n  got: " .. show(msg))
end

-- rows: list of cases; fn(row) returns got, expected. A row's name is row.name or
-- its first element shown.
function M.cases(group, rows, fn)
  for i, row in ipairs(rows) do
    local label = group .. " #" .. i .. " " .. (row.name or show(row[1]))
    local ok, got, expected = pcall(fn, row)
    if not ok then
      record(false, label, "  raised: " .. tostring(got))
    else
      M.eq(label, got, expected)
    end
  end
end

function M.done()
  print(string.format("%d passed, %d failed", passed, failed))
  if failed > 0 then error(string.format("%d test(s) failed", failed), 0) end
end

return M
