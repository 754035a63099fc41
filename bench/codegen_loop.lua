-- Benchmark: the hand-written counterpart of codegen_loop.ovk.
local start = os.clock()
local total = 0
for i = 1, 100000000 do
  total = total + i % 7
end
assert(total > 0)
print(os.clock() - start)
