-- The grammar image: a pattern restored from it parses exactly like the freshly
-- compiled one, and every image that does not fit (other grammar text, LPeg build,
-- missing definition, damaged bytes) is ignored rather than used.
local T = require "testing"
local lpeg = require "lpeg"
local Files = require "files"
local native = require "grammar_image"
local cache = require "grammar_cache"

-- Catch what the parser compiles: the grammar text, the pattern and its definitions,
-- and the native engine's program.
local compiled, compiled_program
local report = cache.compiled
cache.compiled = function(text, pattern, defs)
  compiled = {text = text, pattern = pattern, defs = defs}
  return report(text, pattern, defs)
end
local report_program = cache.compiled_program
cache.compiled_program = function(text, program)
  compiled_program = {text = text, program = program}
  return report_program(text, program)
end
cache.record()
local make_parser = require "parser"
local grammar = assert(Files.read("lib/orvek.7.peg"))
-- The image is recorded as the build records it: with the engine's program too, whatever
-- ORVEK_PARSER says for this run.
make_parser(grammar, nil, {engine = "native"})
assert(compiled, "the parser compiled no grammar")
local image = cache.image()

cache.use_image(image)
local restored = cache.find(compiled.text, compiled.defs)
T.ok("the image restores the grammar", restored ~= nil)
-- Each restore has a constants table of its own: a pattern that shared one with
-- another, or with the image, would see functions put there for other definitions.
local again = cache.find(compiled.text, compiled.defs)
T.ok("each restore has its own constants",
  again ~= nil and restored ~= nil and debug.getfenv(again) ~= debug.getfenv(restored))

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

-- The engine's program from the image matches as the one the parser compiled: the
-- same outcome and the same capture events for every source.
local has_engine, peg_engine = pcall(require, "peg_engine")
local has_ffi, ffi = pcall(require, "ffi")
if has_engine and has_ffi then
  T.ok("the parser compiled a program", compiled_program ~= nil and compiled_program.text == grammar)
  local carried = cache.find_program(grammar)
  T.ok("the image holds the program", carried ~= nil)
  local function outcome(program, input)
    local status, events, n, nvalues, buffer, stop = peg_engine.match(program, input)
    if status ~= "matched" then return {status, events} end
    local words, e = {}, ffi.cast("const int32_t *", events)
    for i = 0, n - 1 do words[#words + 1] = e[i] end
    return {status, table.concat(words, " "), nvalues, buffer, stop}
  end
  if carried and compiled_program then
    local differing = {}
    for i, source in ipairs(sources) do
      if T.show(outcome(carried, source)) ~= T.show(outcome(compiled_program.program, source)) then
        differing[#differing + 1] = i
      end
    end
    T.eq("carried and compiled programs match alike", differing, {})
  end
  local function program_image_with(edit)
    local value = assert(cache.unpacked(image), "the image unpacks")
    edit(value.programs[1])
    return cache.packed(value)
  end
  T.cases("unusable programs", {
    {name = "another grammar text", image, grammar .. "\n"},
    {name = "damaged program bytes", program_image_with(function(p)
      local at = math.floor(#p.bytes / 2)
      p.bytes = p.bytes:sub(1, at - 1) .. string.char((p.bytes:byte(at) + 1) % 256) .. p.bytes:sub(at + 1)
    end), grammar},
    {name = "program bytes cut short", program_image_with(function(p) p.bytes = p.bytes:sub(1, -9) end),
      grammar},
    {name = "no program at all", program_image_with(function(p) p.bytes = "" end), grammar},
    {name = "damaged image", image:sub(1, math.floor(#image / 2)), grammar},
    {name = "no image", nil, grammar},
  }, function(row)
    cache.use_image(row[1])
    return cache.find_program(row[2]), nil
  end)
  cache.use_image(image)
end

-- Images that do not fit are never used.
local function image_with(edit)
  local value = assert(cache.unpacked(image), "the image unpacks")
  edit(value)
  return cache.packed(value)
end

-- Where the pattern's code lies in the image (the engine's program comes after it).
local code = assert(cache.unpacked(image)).grammars[1].code
local code_at = assert(image:find(code, 1, true)) - 1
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
  {name = "damaged bytes", image:sub(1, code_at + math.floor(#code / 2)), compiled.text,
    compiled.defs},
  {name = "the last byte missing", image:sub(1, code_at + #code - 2), compiled.text, compiled.defs},
  {name = "source text instead of bytecode", "return {}", compiled.text, compiled.defs},
  {name = "no image", nil, compiled.text, compiled.defs},
}, function(row)
  cache.use_image(row[1])
  return cache.find(row[2], row[3]), nil
end)

-- Each form of function name comes back from an image as it went in, and a name
-- of no known form is refused when the image is made.
local function first_function_place(value)
  local k = value.grammars[1].k
  for i = 1, k.n do
    if type(k[i]) == "table" then return k, i end
  end
end
T.cases("function names through an image", {
  {"defs.Tree"}, {"defs.indentation#1"}, {"defs.a#b#12"}, {"defs.x#"}, {"defs.x#1a"},
  {"re#3"}, {"re.back_reference"},
}, function(row)
  local value = assert(cache.unpacked(image))
  local k, i = first_function_place(value)
  k[i].fn = row[1]
  local again = assert(cache.unpacked(cache.packed(value)))
  local k2, i2 = first_function_place(again)
  return i2 == i and k2[i].fn, row[1]
end)
T.cases("names no function has", {{"re#x"}, {"lpeg.P"}, {""}}, function(row)
  local value = assert(cache.unpacked(image))
  local k, i = first_function_place(value)
  k[i].fn = row[1]
  return select(2, pcall(cache.packed, value)), "grammar image: no function can be named " .. row[1]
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
