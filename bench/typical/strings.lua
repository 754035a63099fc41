-- Workload: the hand-written counterpart of strings.ovk. Truth values print as yes/no.
local start = os.clock()
local checksum = 0
for _ = 1, 40 do
  local lines = {}
  for i = 1, 10000 do
    local name = "item" .. i % 97
    if i % 10 == 0 then name = name:upper() end
    lines[#lines + 1] = name .. ": " .. i * 3 .. " units at " .. i / 4 .. " each, "
      .. (i % 3 == 0 and "yes" or "no")
  end
  local report = table.concat(lines, "\n")
  checksum = checksum + #report
end
print(checksum)
print(os.clock() - start)
