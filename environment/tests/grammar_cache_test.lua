-- The grammar image: a pattern restored from it parses exactly like the freshly
-- compiled one, and every image that does not fit (other grammar text, LPeg build,
-- missing definition, damaged bytes) is ignored rather than used.
local T = require "testing"
local lpeg = require "lpeg"
local Files = require "files"
local native = require "grammar_image"
local cache = require "grammar_cache"

-- Catch what the parser compiles: the grammar text, the pattern and its definitions.
local compiled
local report = cache.compiled
cache.compiled = function(text, pattern, defs)
  compiled = {text = text, pattern = pattern, defs = defs}
  return report(text, pattern, defs)
end
cache.record()
local make_parser = require "parser"
local grammar = assert(Files.read("lib/orvek.7.peg"))
make_parser(grammar)
assert(compiled, "the parser compiled no grammar")
local image = cache.image()

cache.use_image(image)
local restored = cache.find(compiled.text, compiled.defs)
T.ok("the image restores the grammar", restored ~= nil)

-- Trees as plain text, so that two parses compare by value.
local function plain_tree(t, context)
  t.filename = context.filename
  return t
end

local function shown(pattern, input)
  local context = {make_tree = plain_tree, filename = "x.ovk", file = input}
  local ok, result = pcall(pattern.match, pattern, input, 1, context)
  return (ok and "" or "error: ") .. T.show(result)
end

local sources = {
  "", "say \"hi\"", "(fib $n) means:\n    return $n\n", "$x = [1, 2, {.a = 3}]",
  "if:\n  bad indentation", "\"unterminated", ("(" ):rep(300) .. "x" .. (")"):rep(300),
}
for _, dir in ipairs({"lib/core", "lib/tools", "examples", "tests/language"}) do
  for _, name in ipairs(Files.list(dir) or {}) do
    if tostring(name):match("%.ovk$") then
      local path = tostring(name):find("/", 1, true) and tostring(name) or dir .. "/" .. name
      sources[#sources + 1] = assert(Files.read(path), path)
    end
  end
end
T.ok("the corpus holds the library's own files", #sources > 20)
if restored then
  local differing = {}
  for i, source in ipairs(sources) do
    if shown(restored, source) ~= shown(compiled.pattern, source) then
      differing[#differing + 1] = i
    end
  end
  T.eq("restored and compiled patterns parse alike", differing, {})
end

-- Images that do not fit are never used.
local function image_with(edit)
  local value = assert(cache.unpacked(image), "the image unpacks")
  edit(value)
  return cache.packed(value)
end

local defs_without_tree = setmetatable({Tree = false}, {__index = compiled.defs})
T.cases("unusable images", {
  {name = "another grammar text", image, compiled.text .. "\n", compiled.defs},
  {name = "another LPeg", image_with(function(v) v.lpeg = "0.9" end), compiled.text, compiled.defs},
  {name = "another layout", image_with(function(v) v.layout = "x" end), compiled.text,
    compiled.defs},
  {name = "a definition gone", image, compiled.text, defs_without_tree},
  {name = "an unknown function name",
    image_with(function(v)
      for i = 1, v.grammars[1].k.n do
        if type(v.grammars[1].k[i]) == "table" then v.grammars[1].k[i].fn = "defs.nothing" end
      end
    end), compiled.text, compiled.defs},
  {name = "damaged bytes", image:sub(1, math.floor(#image / 2)), compiled.text, compiled.defs},
  {name = "the last byte missing", image:sub(1, -2), compiled.text, compiled.defs},
  {name = "source text instead of bytecode", "return {}", compiled.text, compiled.defs},
  {name = "no image", nil, compiled.text, compiled.defs},
}, function(row)
  cache.use_image(row[1])
  return cache.find(row[2], row[3]), nil
end)

-- The native half refuses what is not a compiled pattern or a whole image.
T.raises("dump wants a pattern", function() native.dump({}) end, "lpeg-pattern")
T.raises("dump wants generated code", function() native.dump(lpeg.P("x")) end, "no code yet")
T.raises("restore wants whole bytes", function() native.restore("", "", {}) end,
  "malformed image")
T.raises("restore wants whole instructions", function() native.restore(("\0"):rep(8), "abc", {}) end,
  "malformed image")

-- Parts of a split image are only read inside it.
T.cases("parts outside the image", {
  {name = "past the end", function() return native.slice(image, #image, 1) end},
  {name = "a negative offset", function() return native.slice(image, -1, 2) end},
  {name = "longer than the rest", function() return native.same(image, 0, #image, image) end},
  {name = "not a split image", function() return native.slice("return {}", 0, 1) end},
}, function(row)
  local got = row[1]()
  return got == nil or got == false, true
end)

-- Restored patterns own their code: collecting many of them frees it cleanly.
cache.use_image(image)
for _ = 1, 50 do cache.find(compiled.text, compiled.defs) end
collectgarbage()
collectgarbage()
T.eq("a pattern restored after collections still parses", shown(cache.find(compiled.text,
  compiled.defs), "say \"hi\""), shown(compiled.pattern, "say \"hi\""))

T.done()
