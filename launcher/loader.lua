-- The loader chunk the launcher runs first: the package searchers (preload, then the
-- module bundle), then the main module, or each given file for the test harness.
local load_entry, bundle, run_files = ...

local function lua_loader(name)
  local entry = bundle[name]
  if entry == nil then entry = bundle[name .. ".init"] end
  local kind = type(entry)
  if kind == "number" then
    local chunk, message = load_entry(entry, name)
    if not chunk then
      error("error loading module '" .. name .. "' from the module bundle:\n\t" .. message, 0)
    end
    return chunk
  elseif kind == "function" then
    return entry
  elseif entry == nil then
    return "\n\tno module '" .. name .. "' in the module bundle"
  end
end

-- The VM's own preload searcher also asks the dynamic linker for a bytecode symbol
-- named after every module it misses; this executable exports none, and the lookup
-- was about 1% of a start-up. The same searcher without that lookup:
local package = package
local searchers = package.loaders or rawget(package, "searchers")
local function preload_loader(name)
  local preload = package.preload
  if type(preload) ~= "table" then error("'package.preload' must be a table", 0) end
  local value = preload[name]
  if value == nil then return "\n\tno field package.preload['" .. name .. "']" end
  return value
end
searchers[1] = preload_loader

table.insert(searchers, 2, lua_loader)

if run_files then
  for i = 1, #arg do
    local chunk, message = loadfile(arg[i])
    if not chunk then error(message, 0) end
    chunk()
  end
  return
end

local main = lua_loader("orvek")
if type(main) ~= "function" then error(main, 0) end
main(unpack(arg, 1, #arg))
