-- Workload: the hand-written counterpart of wordfreq.ovk.
local start = os.clock()
local vocabulary = {}
for w in ("lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor "
  .. "incididunt ut labore et dolore magna aliqua enim ad minim veniam quis nostrud "
  .. "exercitation ullamco laboris nisi aliquip ex ea commodo consequat duis aute irure"):gmatch("[^ ]+") do
  vocabulary[#vocabulary + 1] = w
end
local seed = 12345
local checksum = 0
for _ = 1, 100 do
  local words = {}
  for _ = 1, 20000 do
    seed = seed * 16807 % 2147483647
    words[#words + 1] = vocabulary[seed % #vocabulary + 1]
  end
  local text = table.concat(words, " ")
  local counts = {}
  for word in text:gmatch("[^ ]+") do
    counts[word] = (counts[word] or 0) + 1
  end
  local entries = {}
  for word, count in pairs(counts) do entries[#entries + 1] = {word, count} end
  table.sort(entries, function(a, b) return a[2] > b[2] end)
  checksum = checksum + entries[1][2] + #entries
end
print(checksum)
print(os.clock() - start)
