-- A Lua program run as it stands, failing on its fourth line.
local total = 0
for i = 1, 3 do total = total + i end
error("the total was " .. total)
