-- Main module of the launcher's test bundle: each first argument asks for one behaviour.
local what = ...
local behaviours = {
  ["table-error"] = function() error(setmetatable({}, {})) end,
  ["tostring-error"] = function()
    error(setmetatable({}, {__tostring = function() return "custom message" end}))
  end,
  ["number-error"] = function() error(42) end,
  ["init"] = function() print(require "pkg") end,
  ["preload"] = function()
    package.preload.helper = function() return "from preload" end
    print(require "helper")
  end,
  ["bundle"] = function() print(require "helper") end,
  ["native"] = function() print(require "native_probe") end,
  ["missing"] = function() require "nope" end,
  ["loader-hidden"] = function() require "launcher/loader" end,
  ["broken"] = function() require "broken" end,
  ["exit"] = function() os.exit(3) end,
  ["busy"] = function()
    print("ready")
    io.stdout:flush()
    local n = 0
    while true do n = n + 1 end
  end,
  -- Output printed before the interrupt and not flushed must still come out.
  ["busy-unflushed"] = function()
    print("ready")
    io.stdout:flush()
    io.stdout:setvbuf("full")
    print("printed before the interrupt")
    local n = 0
    while true do n = n + 1 end
  end,
  ["busy-interpreted"] = function()
    jit.off()
    print("ready")
    io.stdout:flush()
    local n = 0
    while true do n = n + 1 end
  end,
  -- Finalisers run when the state closes: those of values still reachable and of
  -- garbage, one that allocates enough for the collector to run meanwhile, one
  -- that makes another finalised value, and cdata ones. Each line is written
  -- without a flush.
  ["finalisers"] = function()
    local kept = {}
    local function finalised(label)
      local proxy = newproxy(true)
      getmetatable(proxy).__gc = function() io.write("finalised ", label, "\n") end
      return proxy
    end
    for i = 1, 100 do kept[i] = finalised("kept") end
    for _ = 1, 100 do finalised("garbage") end
    _G.kept = kept
    local heavy = newproxy(true)
    getmetatable(heavy).__gc = function()
      local junk = {}
      for i = 1, 20000 do junk[i % 100 + 1] = {i, tostring(i)} end
      io.write("finalised heavy", #junk > 0 and "" or "?", "\n")
    end
    _G.heavy = heavy
    local parent = newproxy(true)
    getmetatable(parent).__gc = function()
      _G.child = finalised("child")
      io.write("finalised parent\n")
    end
    _G.parent = parent
    local ffi = require "ffi"
    _G.cdata = ffi.gc(ffi.new("int[1]"), function() io.write("finalised cdata\n") end)
    io.write("main done\n")
  end,
  ["traceback-replaced"] = function()
    debug.traceback = function(msg) return "custom traceback: " .. msg end
    error("boom", 0)
  end,
}
if what == nil then
  local keys = {}
  for k in pairs(arg) do keys[#keys + 1] = tostring(k) end
  table.sort(keys)
  print("arg keys: " .. table.concat(keys, ","), "params: " .. select("#", ...))
  return
end
print("params: " .. table.concat({...}, "|"))
behaviours[what]()
