-- The module image: a library file whose chunk name and text match an entry loads
-- from bytecode that behaves like its text, line numbers included; any other text,
-- name or image is parsed as usual.
local T = require "testing"
local cache = require "bytecode_cache"

local name = "@lib/core/sample.lua[1:99]"
local text = "local x = ...\nlocal y = x * 2\nif y > 10 then error('too big: ' .. y) end\nreturn y + 1\n"
local image = cache.image({{chunk_name = name, text = text}})
cache.use_image(image)

local bytecode = cache.find(name, text)
T.ok("the image holds the file", type(bytecode) == "string")
if bytecode then
  local from_bytecode = assert(load(bytecode, name, "b"))
  local from_text = assert(load(text, name, "t"))
  T.eq("same result", from_bytecode(3), from_text(3))
  local _, e1 = pcall(from_bytecode, 6)
  local _, e2 = pcall(from_text, 6)
  T.eq("same error, at the same line", e1, e2)
  T.ok("the error names the line", tostring(e1):find(":3:", 1, true) ~= nil, tostring(e1))
end

do
  local env = {error = error, marker = "from env"}
  local fn = cache.load("@lib/core/env.lua[1:20]", "return marker", env)
  T.eq("a name the image lacks loads nothing", fn, nil)
  local probe = "return marker\n"
  cache.use_image(cache.image({{chunk_name = name, text = text}, {chunk_name = "@p", text = probe}}))
  fn = cache.load("@p", probe, env)
  T.eq("a file loaded from the image in place runs in the given environment",
    fn and fn(), "from env")
  local loaded = cache.load(name, text, _G)
  T.eq("and behaves as its text", loaded and loaded(4), 9)
  cache.use_image(image)
end

T.cases("what the image does not serve", {
  {name = "another text", image, name, text .. "\n"},
  {name = "another chunk name", image, "@lib/core/other.lua[1:99]", text},
  {name = "an image from another VM", string.dump(load("return {vm = 'other', entries = {}}")),
    name, text},
  {name = "damaged bytes", image:sub(1, math.floor(#image / 2)), name, text},
  {name = "source text instead of bytecode", "return {}", name, text},
  {name = "no image", nil, name, text},
}, function(row)
  cache.use_image(row[1])
  return {cache.find(row[2], row[3]), cache.load(row[2], row[3], {})}, {}
end)

T.eq("a first #! line is not part of the loaded text",
  cache.loaded_text("#!/usr/bin/env orvek\nreturn 1\n"), "return 1\n")
T.raises("a file that does not compile fails the build step",
  function() cache.image({{chunk_name = name, text = "return +"}}) end, "module image")

T.done()
