-- Writes a program of N small actions in Orvek and the same program written
-- by hand in Lua, for bench/compile_bench.sh. Usage: luajit compile_bench_gen.lua N OUT_DIR
local n, dir = tonumber(arg[1] or 3000), arg[2] or "/tmp"
local ovk, lua = {}, {}
for i = 1, n do
  ovk[#ovk + 1] = ([[
(action%d $x) means:
    $info = {.name = "item %d", .size = $x}
    $items = [$x, ($x + 1), ($x + 2)]
    $total = 0
    for $i in 1 to 10:
        if (($i %% 2) == 0):
            $total += ($i * $x)
        ..else:
            $total -= 1
    $items, add $total
    return "Item \($info.name) has \(size of $items) parts and total \$total"
]]):format(i, i)
  lua[#lua + 1] = ([[
action%d = function(x)
    local info, items, total
    info = a_Dict{name = "item %d", size = x}
    items = a_List{x, x + 1, x + 2}
    total = 0
    for i = 1, 10 do
        if i %% 2 == 0 then
            total = total + i * x
        else
            total = total - 1
        end
    end
    items:add(total)
    return Text("Item ", info.name, " has ", #items, " parts and total ", total)
end
]]):format(i, i)
end
local f = assert(io.open(dir .. "/compile_bench.ovk", "w"))
f:write(table.concat(ovk, "\n"))
f:close()
f = assert(io.open(dir .. "/compile_bench.lua", "w"))
f:write(table.concat(lua, "\n"))
f:close()
