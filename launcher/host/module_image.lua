-- Build step, run by orvek-lua: compiles each precompiled library file to bytecode
-- under the chunk name a run gives it, and writes the module image that `orvek`
-- carries (see bytecode_cache). Environment: ORVEK_MODULE_IMAGE (output file),
-- ORVEK_MODULES (paths relative to the working directory, '|'-separated).
local output = assert(os.getenv("ORVEK_MODULE_IMAGE"), "ORVEK_MODULE_IMAGE is not set")
local modules = assert(os.getenv("ORVEK_MODULES"), "ORVEK_MODULES is not set")
local cache = require "bytecode_cache"
local Source = require("code_obj").Source
local entries = {}
local INSTALLED_LIBRARY = "/opt/orvek"
for path in modules:gmatch("[^|]+") do
  local file = io.open(path, "rb")
  -- A library file that failed to precompile is simply not carried.
  if file then
    local text = file:read("*a")
    file:close()
    entries[#entries + 1] = {chunk_name = tostring(Source(path, 1, #text)), text = text}
    -- Modules load under their path without "./"; a tool runs under the path the
    -- search path gives it, which keeps the "./".
    if path:match("^lib/tools/") then
      entries[#entries + 1] = {chunk_name = tostring(Source("./" .. path, 1, #text)), text = text}
    end
    -- An installed orvek run outside a source tree finds the same files in the
    -- installed library folder (the driver's ORVEK_PACKAGEPATH); bytecode keeps the
    -- chunk name it was compiled under, so those names get entries of their own.
    local installed = path:match("^lib/(.*)$")
    if installed then
      local installed_path = INSTALLED_LIBRARY .. "/" .. installed
      entries[#entries + 1] = {chunk_name = tostring(Source(installed_path, 1, #text)), text = text}
    end
  end
end
local out = assert(io.open(output, "wb"))
out:write(cache.image(entries))
out:close()
