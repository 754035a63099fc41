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
  ["busy-interpreted"] = function()
    jit.off()
    print("ready")
    io.stdout:flush()
    local n = 0
    while true do n = n + 1 end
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
