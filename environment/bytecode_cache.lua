-- The precompiled library carried over from the build as bytecode: the executable
-- holds, for each library file the build precompiled, its text, the chunk name a
-- run gives it and its bytecode. Code with exactly that text and chunk name loads
-- from the bytecode instead of being parsed again; anything else is parsed as usual.
-- It also decides when a precompiled .lua on the search path has gone stale.
local native = require "grammar_image"
local Files = require "files"

local cache = {}

-- Bytecode is only good for the VM build that wrote it.
local function vm_build()
  local jit = rawget(_G, "jit")
  if jit then return jit.version .. " " .. jit.arch end
  return _VERSION
end

-- The image is split (see grammar_image): its index gives, for each chunk name,
-- where the text and the bytecode lie in the raw bytes after it. A file's text is
-- compared in place and only the bytecode of a file that is loaded is copied out.
local entries -- false once known to be absent or unusable
local image_source = 2 -- the embedded image, or the string given to use_image

local function decoded(source)
  if source == nil then return false end
  local index = native.index(source)
  local chunk = index and load(index, "=(module image)", "b")
  local ok, value = pcall(chunk or error)
  if not (ok and type(value) == "table" and type(value.entries) == "table") then return false end
  if value.vm ~= vm_build() then return false end
  return value.entries
end

-- The bytecode of `text` run under `chunk_name`, or nil.
function cache.find(chunk_name, text)
  if entries == nil then entries = decoded(image_source) end
  if not entries then return nil end
  local entry = entries[chunk_name]
  if entry and entry[2] == #text and native.same(image_source, entry[1], entry[2], text) then
    return native.slice(image_source, entry[3], entry[4])
  end
  return nil
end

-- The function `text` run under `chunk_name` loads as, with the environment `env`,
-- loaded from the image's bytes in place; nil when the image does not hold it.
function cache.load(chunk_name, text, env)
  if entries == nil then entries = decoded(image_source) end
  if not entries then return nil end
  local entry = entries[chunk_name]
  if entry and entry[2] == #text and native.same(image_source, entry[1], entry[2], text) then
    local fn = native.load_part(image_source, entry[3], entry[4], chunk_name)
    if fn and env ~= nil then setfenv(fn, env) end
    return fn
  end
  return nil
end

-- Replaces the carried image (an image from cache.image(), or anything else, which
-- then counts as no image).
function cache.use_image(bytes)
  image_source = type(bytes) == "string" and bytes or nil
  entries = decoded(image_source)
end

-- The text a run loads from a library file: the file without a first "#!" line.
function cache.loaded_text(file_text)
  return (file_text:gsub("^#![^\n]*\n", ""))
end

-- The image of `files` ({chunk_name = ..., text = file text} each). Raises when a
-- file does not compile.
function cache.image(files)
  local blob, size, at = {}, 0, {}
  local function place(bytes)
    if not at[bytes] then
      at[bytes] = size
      blob[#blob + 1] = bytes
      size = size + #bytes
    end
    return at[bytes], #bytes
  end
  local parts = {"return {vm = ", ("%q"):format(vm_build()), ", entries = {\n"}
  for _, f in ipairs(files) do
    local text = cache.loaded_text(f.text)
    local fn, message = load(text, f.chunk_name, "t")
    if not fn then error("module image: " .. tostring(message), 0) end
    local text_at, text_len = place(text)
    local code_at, code_len = place(string.dump(fn))
    parts[#parts + 1] = ("[%q] = {%d, %d, %d, %d},\n"):format(
      f.chunk_name, text_at, text_len, code_at, code_len)
  end
  parts[#parts + 1] = "}}\n"
  local chunk = assert(load(table.concat(parts), "=(module image)", "t"))
  local index = string.dump(chunk, true)
  return "ORVEKIMG1 " .. #index .. "\n" .. index .. table.concat(blob)
end

-- How much later than its precompiled .lua a source must have been written for the
-- .lua to count as stale. Files written together (by one script, or a source saved
-- as it was precompiled) are one version, and the precompiled one is preferred.
local STALE_AFTER = 2

-- The file to load for `path`, as the search path found it: the .ovk source beside a
-- precompiled .lua that is stale, so that an edited module or tool never goes on
-- running its old code; otherwise `path` itself.
function cache.current_version(path)
  if path:sub(-4) ~= ".lua" then return path end
  local source = path:sub(1, -5) .. ".ovk"
  if Files.newer_than(source, path, STALE_AFTER) then return source end
  return path
end

return cache
