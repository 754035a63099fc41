-- Workload: the hand-written counterpart of sorting.ovk.
local start = os.clock()
local seed = 1
local checksum = 0
for _ = 1, 20 do
  local raw = {}
  for i = 1, 20000 do
    seed = seed * 16807 % 2147483647
    raw[i] = seed
  end
  local xs = {}
  for i, x in ipairs(raw) do xs[i] = x % 100000 end
  table.sort(xs)
  local odd = {}
  for _, x in ipairs(xs) do
    if x % 2 == 1 then odd[#odd + 1] = x end
  end
  local middle = xs[math.floor(#xs / 2)]
  local sum, max, min = 0, -math.huge, math.huge
  for _, x in ipairs(odd) do sum = sum + x end
  for _, x in ipairs(xs) do
    if x > max then max = x end
    if x < min then min = x end
  end
  checksum = checksum + (sum % 1000 + max + middle + #odd)
  local pairs_ = {}
  for _, x in ipairs(odd) do
    if x < 5000 then pairs_[#pairs_ + 1] = {x % 10, x} end
  end
  table.sort(pairs_, function(a, b) return a[1] * 100000 + a[2] < b[1] * 100000 + b[2] end)
  checksum = checksum + pairs_[1][2] + min
end
print(checksum)
print(os.clock() - start)
