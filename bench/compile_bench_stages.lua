-- Where the time and memory of `orvek -c` go, stage by stage, on the program of
-- compile_bench_gen.lua: parsing, compiling, building the Lua text and running the
-- chunk (building its text, loading it and making its line map, the last two from
-- one walk over the code, in the order `orvek -c` does them). Each stage's time is printed next to
-- LuaJIT loading the same program written by hand, measured in the same run.
-- A second pass, with the collector stopped and the JIT off so that the figures do
-- not depend on when either runs, prints what each stage allocates and what is
-- still alive once the chunk is compiled: the numbers to watch when changing the
-- tree, the code buffers or the compile rules.
-- Usage: [ACTIONS=n] [ROUNDS=n] orvek-lua bench/compile_bench_stages.lua
-- (orvek-lua takes every further argument for another file to run).
local actions = tonumber(os.getenv("ACTIONS")) or 3000
local rounds = tonumber(os.getenv("ROUNDS")) or 3

local clock = os.clock
local dir = os.tmpname()
os.remove(dir)
assert(os.execute("mkdir -p '" .. dir .. "'"))
local gen = assert(loadfile("bench/compile_bench_gen.lua"))
do
  local saved = arg
  arg = {tostring(actions), dir}
  gen()
  arg = saved
end
local function read(path)
  local f = assert(io.open(path))
  local text = f:read("*a")
  f:close()
  return text
end
local source_name = dir .. "/compile_bench.ovk"
local source = read(source_name)
local hand = read(dir .. "/compile_bench.lua")
-- The source stays on disk while the runs last: a chunk's line map reads it.
local function clean_up()
  os.remove(source_name)
  os.remove(dir .. "/compile_bench.lua")
  os.remove(dir)
end

-- The driver sets up the search path and exports the core library; a one-line
-- program that prints nothing leaves its environment ready to use.
do
  local saved = arg
  arg = {[0] = "orvek", "-e", "$x = 1"}
  require "orvek"
  arg = saved
end
local base = require "orvek_environment"
local code_obj = require "code_obj"
local OrvekCode, Source = code_obj.OrvekCode, code_obj.Source
local consume = require("orvek_compiler").consume

-- The minor page faults of this process so far (Linux), or nil. Fresh pages cost a
-- fault each when first touched; on a virtual machine that is several microseconds,
-- so the first round, which grows the heap, is slower than the later ones, which
-- reuse the pages it left.
local function page_faults()
  local f = io.open("/proc/self/stat")
  if not f then return nil end
  local stat = f:read("*a")
  f:close()
  -- The fields after the command name (which may hold spaces) in parentheses:
  -- the minor fault count is the eighth of them.
  local rest = stat:match("%)%s+(.*)")
  if not rest then return nil end
  local n = 0
  for field in rest:gmatch("%S+") do
    n = n + 1
    if n == 8 then return tonumber(field) end
  end
  return nil
end

local function one_run()
  local env = base.new_environment()
  env.MODULE_NAME = source_name
  local marks = {clock()}
  local heap = {collectgarbage("count")}
  local faults = {page_faults()}
  local function mark()
    marks[#marks + 1] = clock()
    heap[#heap + 1] = collectgarbage("count")
    faults[#faults + 1] = page_faults()
  end
  local tree = env._1_parsed(OrvekCode:from(Source(source_name, 1, #source), source))
  mark()
  local chunks = tree.type == "FileChunks" and tree or {tree}
  local codes = {}
  for i = 1, #chunks do
    -- As in `orvek -c`, each statement of the tree is let go once it is compiled.
    local lua = env:compile(consume(chunks[i]))
    lua:declare_locals()
    codes[i] = lua
  end
  mark()
  for i = 1, #codes do
    -- A chunk's line map is made when it first runs under its name: every run
    -- makes it again.
    SOURCE_MAP[tostring(codes[i].source)] = nil
    env:run(codes[i])
    local _ = tostring(codes[i])
  end
  mark()
  return marks, heap, tree, codes, faults
end

local STAGES = {"parse", "compile", "text, run"}

-- Times: the fastest of `rounds` runs of each stage, and of the reference.
local best = {}
local reference = math.huge
local first_faults
for round = 1, rounds do
  collectgarbage()
  local t = clock()
  assert(load(hand, "=hand"))
  reference = math.min(reference, clock() - t)
  collectgarbage()
  local marks, _, _, _, faults = one_run()
  if round == 1 then first_faults = faults end
  for i = 1, #STAGES do
    local dt = marks[i + 1] - marks[i]
    best[i] = math.min(best[i] or math.huge, dt)
  end
end
print(("compile stages: %d actions, %d lines of Orvek; fastest of %d rounds"):format(
  actions, select(2, source:gsub("\n", "")) + 1, rounds))
print(("  %-10s %9.1f ms"):format("reference", reference * 1000)
  .. "   (LuaJIT loading the hand-written Lua)")
local total = 0
for i, name in ipairs(STAGES) do
  total = total + best[i]
  print(("  %-10s %9.1f ms %7.1fx"):format(name, best[i] * 1000, best[i] / reference))
end
print(("  %-10s %9.1f ms %7.1fx"):format("all", total * 1000, total / reference))
if first_faults and #first_faults == #STAGES + 1 then
  print("fresh pages touched in the first round (minor page faults):")
  for i, name in ipairs(STAGES) do
    print(("  %-10s %9d"):format(name, first_faults[i + 1] - first_faults[i]))
  end
end

-- Allocation, with nothing collected and nothing compiled by the JIT.
local jit = rawget(_G, "jit")
if jit then jit.off() jit.flush() end
collectgarbage()
collectgarbage()
local start = collectgarbage("count")
collectgarbage("stop")
local _, heap, tree, codes = one_run()
collectgarbage("restart")
collectgarbage()
collectgarbage()
local alive = collectgarbage("count") - start
print("allocated per stage (collector stopped, JIT off):")
for i, name in ipairs(STAGES) do
  print(("  %-10s %9.1f MiB"):format(name, (heap[i + 1] - heap[i]) / 1024))
end
print(("  code (and what is left of the tree) alive after the run: %.1f MiB"):format(alive / 1024))
assert(tree and codes)
if jit then jit.on() end
clean_up()
