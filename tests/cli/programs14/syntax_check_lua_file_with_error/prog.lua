#!/usr/bin/env orvek
-- A Lua program with a syntax error on its fourth line.
local total = 0
for i = 1, 3 do total = total + i
print(total)
