-- Workload: the hand-written counterpart of records.ovk.
local start = os.clock()
local particles = {}
for i = 1, 2000 do
  particles[i] = {x = i % 1000, y = i * 7 % 2000, vx = i % 7 - 3, vy = i % 5 - 2}
end
local checksum = 0
for _ = 1, 2000 do
  local grid = {}
  for _, p in ipairs(particles) do
    p.x = p.x + p.vx
    p.y = p.y + p.vy
    if p.x < 0 or p.x > 1000 then p.vx = -p.vx end
    if not (0 <= p.y and p.y <= 2000) then p.vy = p.vy * -1 end
    local cell = math.floor(p.x / 100) * 100 + math.floor(p.y / 100)
    grid[cell] = (grid[cell] or 0) + 1
  end
  local busiest = 0
  for _, n in pairs(grid) do
    if n > busiest then busiest = n end
  end
  checksum = checksum + busiest
end
for _, p in ipairs(particles) do checksum = checksum + p.x + p.y end
print(checksum)
print(os.clock() - start)
