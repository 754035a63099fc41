-- Workload: the hand-written counterpart of loops.ovk.
local function first_multiple_of(k, xs)
  for _, x in ipairs(xs) do
    if x % k == 0 then return x end
  end
  return 0
end

local start = os.clock()
local special = {[3] = true, [7] = true, [11] = true, [13] = true, [17] = true}
local small = {12, 15, 21, 35, 49, 77}
local count = 0
for _ = 1, 100 do
  for a = 1, 400 do
    for b = a, 400 do
      if (a * b) % 7 ~= 0 then
        local c = a + b
        if c > 600 then break end
        if c % 3 == 0 then
          count = count + 1
        elseif 10 < c and c <= 200 and c % 5 ~= 0 then
          count = count + 2
        elseif special[c % 11] then
          count = count + 3
        else
          local bm = b % 50
          if a > bm then count = count + a else count = count + bm end
        end
        local r = c % 4
        if r == 0 then count = count + 1
        elseif r == 1 then count = count - 1
        end
      end
    end
    local n, steps = a, 0
    while n ~= 1 do
      if n % 2 == 0 then n = n / 2 else n = 3 * n + 1 end
      steps = steps + 1
    end
    count = count + steps
    local m = 0
    repeat m = m + 7 until m >= 30
    for _ = 1, 3 do
      count = count + first_multiple_of(a % 5 + 2, small)
    end
  end
end
print(count)
print(os.clock() - start)
