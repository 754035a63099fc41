-- The precompiled library carried over from the build as bytecode: the executable
-- holds, for each library file the build precompiled, its text, the chunk name a
-- run gives it and its bytecode. Code with exactly that text and chunk name loads
-- from the bytecode instead of being parsed again; anything else is parsed as usual.
local native = require "grammar_image"

local cache = {}

-- Bytecode is only good for the VM build that wrote it.
local function vm_build()
  local jit = rawget(_G, "jit")
  if jit then return jit.version .. " " .. jit.arch end
  return _VERSION
end

local entries -- false once known to be absent or unusable

local function decoded(bytes)
  if type(bytes) ~= "string" then return false end
  local chunk = load(bytes, "=(module image)", "b")
  local ok, value = pcall(chunk or error)
  if not (ok and type(value) == "table" and type(value.entries) == "table") then return false end
  if value.vm ~= vm_build() then return false end
  return value.entries
end

-- The bytecode of `text` run under `chunk_name`, or nil.
function cache.find(chunk_name, text)
  if entries == nil then entries = decoded(native.modules()) end
  if not entries then return nil end
  local entry = entries[chunk_name]
  if entry and entry.text == text then return entry.bytecode end
  return nil
end

-- Replaces the carried image (an image from cache.image(), or anything else, which
-- then counts as no image).
function cache.use_image(bytes) entries = decoded(bytes) end

-- The text a run loads from a library file: the file without a first "#!" line.
function cache.loaded_text(file_text)
  return (file_text:gsub("^#![^\n]*\n", ""))
end

-- The image of `files` ({chunk_name = ..., text = file text} each), as bytecode.
-- Raises when a file does not compile.
function cache.image(files)
  local parts = {"return {vm = ", ("%q"):format(vm_build()), ", entries = {\n"}
  for _, f in ipairs(files) do
    local text = cache.loaded_text(f.text)
    local fn, message = load(text, f.chunk_name, "t")
    if not fn then error("module image: " .. tostring(message), 0) end
    parts[#parts + 1] = ("[%q] = {text = %q,\n bytecode = %q},\n"):format(
      f.chunk_name, text, string.dump(fn))
  end
  parts[#parts + 1] = "}}\n"
  local chunk = assert(load(table.concat(parts), "=(module image)", "t"))
  return string.dump(chunk, true)
end

return cache
