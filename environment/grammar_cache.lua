-- Compiled grammars carried over from the build: the executable holds an image of
-- each grammar as LPeg compiled it, and the parser takes the pattern from there
-- instead of compiling the same text again. Anything that does not match exactly
-- (another grammar text, another LPeg build, a missing function) compiles as usual.
-- It also holds each grammar compiled for the parser's native engine (a program),
-- looked up the same way by the grammar file's text.
local lpeg = require "lpeg"
local native = require "grammar_image"
local has_engine, peg_engine = pcall(require, "peg_engine")

local cache = {}

local pattern_metatable = debug.getregistry()["lpeg-pattern"]

local function is_pattern(x)
  return type(x) == "userdata" and getmetatable(x) == pattern_metatable
end

-- The functions a compiled grammar may hold, under stable names: the definitions
-- passed to the grammar, the functions inside patterns among them, and the ones
-- `re` adds itself (back references).
local re_functions
local function re_function(i)
  if not re_functions then
    re_functions = {}
    local probe = require("re").compile("{:n: '' :} =n")
    for k, v in pairs(debug.getfenv(probe)) do
      if type(k) == "number" and type(v) == "function" then re_functions[k] = v end
    end
  end
  return re_functions[i]
end

-- A function of `re` stands in a restored pattern as a forwarder that looks the
-- function up when a match first calls it: loading `re` builds its own grammar, which
-- costs a tenth of start-up, and only some texts (back references) ever reach it.
local forwarders = {}
local function re_function_when_called(i)
  local forward = forwarders[i]
  if not forward then
    local fn
    forward = function(...)
      if fn == nil then
        fn = re_function(i)
        if fn == nil then error("grammar image: `re` has no function #" .. i, 0) end
      end
      return fn(...)
    end
    forwarders[i] = forward
  end
  return forward
end

-- Names are "defs.<def>#<i>", "defs.<def>", "re.back_reference" or "re#<i>"; a
-- grammar names a hundred of them, so they are taken apart without backtracking
-- patterns.
local sub, find = string.sub, string.find

-- A back reference (`=name` in a grammar) matches the text the named group captured
-- once more, where the match stands, as `re`'s own function does. A restored
-- pattern calls this one: loading `re` to reach its function builds re's whole
-- grammar, which cost a third of a run of a file of a few lines (every file of more
-- than one line meets a back reference to its indentation). The image names a
-- function of `re` so only when it answered like this one on every probe below.
local function back_reference(s, i, c)
  if type(c) ~= "string" then return nil end
  local e = #c + i
  if sub(s, i, e - 1) == c then return e end
  return nil
end

local BACK_REFERENCE_PROBES = {
  {"abcabc", 4, "abc"}, {"abcab", 4, "abc"}, {"abc", 1, ""}, {"ab", 3, ""}, {"ab", 5, "x"},
  {"    x", 1, "    "}, {"  x", 1, "    "}, {"x", 1, 5}, {"x", 1, nil}, {"x", 1, true},
  {"\0a\0", 2, "a\0"}, {"aa", 2, "a"}, {"aa", 0, "a"},
}

local function acts_as_back_reference(fn)
  for _, probe in ipairs(BACK_REFERENCE_PROBES) do
    local ok, got = pcall(fn, probe[1], probe[2], probe[3])
    if not ok or got ~= back_reference(probe[1], probe[2], probe[3]) then return false end
  end
  return true
end

-- Where the "#<digits>" that ends `name` begins (its last "#"), or nil.
local function index_mark(name)
  local at, i = nil, find(name, "#", 6, true)
  while i do
    at = i
    i = find(name, "#", i + 1, true)
  end
  if at and at < #name and not find(name, "[^0-9]", at + 1) then return at end
end

-- A function's name taken apart, as the image holds it: the definition it comes
-- from (false for one of `re`'s) and its place in that definition's pattern or in
-- `re` (false for the definition itself, or for re's back reference); nil for a
-- name of no such form. Done when the image is made, so that restoring a grammar
-- cuts no texts.
local function name_parts(name)
  if sub(name, 1, 5) == "defs." then
    local hash = index_mark(name)
    local index = hash and tonumber(sub(name, hash + 1))
    if index then return sub(name, 6, hash - 1), index end
    return sub(name, 6), false
  end
  if name == "re.back_reference" then return false, false end
  if sub(name, 1, 3) == "re#" then
    local index = tonumber(sub(name, 4))
    if index then return false, index end
  end
end

local function parts_name(def, index)
  if def then return "defs." .. def .. (index and "#" .. index or "") end
  return index and "re#" .. index or "re.back_reference"
end

-- The function the parts of a name stand for with the definitions `defs`, or nil.
local function function_of(def, index, defs)
  if def then
    local fn = defs[def]
    if index then
      local k = is_pattern(fn) and debug.getfenv(fn)
      fn = k and k ~= pattern_metatable and k[index]
    end
    return type(fn) == "function" and fn or nil
  end
  if index then return re_function_when_called(index) end
  return back_reference
end

-- Names the functions inside the pattern of definition `def` (by their place in
-- its table of constants) that have no name yet.
local function name_pattern_functions(names, def, pattern)
  local kt = debug.getfenv(pattern)
  if kt == pattern_metatable then return end
  for i, fn in pairs(kt) do
    if type(i) == "number" and type(fn) == "function" and not names[fn] then
      names[fn] = "defs." .. def .. "#" .. i
    end
  end
end

local function function_names(defs)
  local names = {}
  for k, v in pairs(defs) do
    if type(k) == "string" then
      if type(v) == "function" then
        names[v] = "defs." .. k
      elseif is_pattern(v) then
        name_pattern_functions(names, k, v)
      end
    end
  end
  re_function(1)
  for i, fn in pairs(re_functions) do
    if not names[fn] then
      names[fn] = acts_as_back_reference(fn) and "re.back_reference" or "re#" .. i
    end
  end
  return names
end

---------------------------------------------------------------------------------------
-- Restoring.

-- The image is split (see grammar_image): its index holds, for each grammar, where
-- its text, tree and code lie in the raw bytes after it, so a start-up compares the
-- grammar file's text in place and copies out only the grammar it restores.
local image -- false once known to be absent or unusable
local image_source = 1 -- the embedded image, or the string given to use_image

-- How the index holds a grammar's constants: `k` is a function whose one table
-- constructor gives a fresh table of them (the VM copies it whole, with every text
-- already in it) with false where a function goes; `funcs` lists the functions the
-- grammar holds, each by the parts of its name ({def, index, def, index...}, see
-- name_parts), and `fns` the places they go ({place, function number, ...}).
-- Filling a few dozen places costs far less than building several hundred entries
-- one by one, and each function is looked up once.
local K_FORMAT = 3

local function decoded(source)
  if source == nil then return false end
  local index = native.index(source)
  local chunk = index and load(index, "=(grammar image)", "b")
  local ok, value = pcall(chunk or error)
  if not (ok and type(value) == "table" and type(value.grammars) == "table") then return false end
  -- Patterns are only good for the LPeg build that made them; the engine's
  -- programs check their own build when they are restored.
  if value.lpeg ~= lpeg.version() or value.layout ~= native.layout()
      or value.format ~= K_FORMAT then
    value.grammars = {}
  end
  if type(value.programs) ~= "table" then value.programs = {} end
  return value
end

-- The compiled pattern of the grammar `text` (the key it was recorded under) with the
-- definitions `defs`, or nil when the image holds no usable copy.
function cache.find(text, defs)
  if image == nil then image = decoded(image_source) end
  if not image then return nil end
  for _, grammar in ipairs(image.grammars) do
    if grammar.text[2] == #text and native.same(image_source, grammar.text[1], grammar.text[2], text) then
      local kt = grammar.k()
      -- A grammar names the same few functions many times over.
      local funcs, found = grammar.funcs, {}
      for j = 2, #funcs, 2 do
        local fn = function_of(funcs[j - 1], funcs[j], defs)
        if fn == nil then return nil end
        found[j / 2] = fn
      end
      local fns = grammar.fns
      for j = 2, #fns, 2 do kt[fns[j - 1]] = found[fns[j]] end
      return native.restore_part(image_source, grammar.tree[1], grammar.tree[2], grammar.code[1],
        grammar.code[2], kt)
    end
  end
  return nil
end

-- The image's program entry of each grammar text asked for (false: none): the seven
-- version files are usually one text, compared with the image only once.
local program_entries = {}

local function program_entry(text)
  if image == nil then image = decoded(image_source) end
  if not (image and has_engine) then return nil end
  local found = program_entries[text]
  if found == nil then
    found = false
    for _, entry in ipairs(image.programs) do
      if entry.text[2] == #text and native.same(image_source, entry.text[1], entry.text[2], text) then
        found = entry
        break
      end
    end
    program_entries[text] = found
  end
  return found or nil
end

-- Whether the image holds a program for exactly the grammar `text` (without
-- restoring it).
function cache.holds_program(text)
  return program_entry(text) ~= nil
end

-- The native engine's program of the grammar `text`, or nil when the image holds
-- none for exactly this text (or holds one another build wrote).
function cache.find_program(text)
  local entry = program_entry(text)
  if not entry then return nil end
  -- Read in place: a program is half a megabyte.
  return native.restore_program(image_source, entry.bytes[1], entry.bytes[2]) or nil
end

-- Replaces the embedded image (an image from cache.image(), or anything else,
-- which then counts as no image).
function cache.use_image(bytes)
  image_source = type(bytes) == "string" and bytes or nil
  image = decoded(image_source)
  program_entries = {}
end

---------------------------------------------------------------------------------------
-- Recording, for the build step that writes the image.

local recorded, recorded_programs

function cache.record()
  recorded = recorded or {}
  recorded_programs = recorded_programs or {}
end

-- Whether grammars are being recorded (the parser then compiles them with LPeg even
-- when it matches with its native engine).
function cache.recording() return recorded ~= nil end

-- The parser reports each grammar it compiled; kept only while recording.
function cache.compiled(text, pattern, defs)
  if recorded then recorded[#recorded + 1] = {text = text, pattern = pattern, defs = defs} end
end

-- The same for the native engine's program of the grammar `text`.
function cache.compiled_program(text, program)
  if not (recorded_programs and has_engine) then return end
  for _, p in ipairs(recorded_programs) do
    if p.text == text then return end
  end
  recorded_programs[#recorded_programs + 1] = {text = text, bytes = peg_engine.dump(program)}
end

local function literal(v)
  local kind = type(v)
  if kind == "string" then return ("%q"):format(v) end
  if kind == "boolean" then return tostring(v) end
  if kind == "number" and v == v and v ~= math.huge and v ~= -math.huge then
    return ("%.17g"):format(v)
  end
end

-- A split image of `value` ({lpeg, layout, grammars = {{text, tree, code, k}...},
-- programs = {{text, bytes}...}}): the texts, trees, codes and programs go to the raw
-- bytes (each distinct one once: the grammars of several versions are often the
-- same), the rest to the index.
function cache.packed(value)
  local blob, size, at = {}, 0, {}
  local function place(bytes)
    if not at[bytes] then
      at[bytes] = size
      blob[#blob + 1] = bytes
      size = size + #bytes
    end
    return ("{%d, %d}"):format(at[bytes], #bytes)
  end
  local parts = {"return {lpeg = ", ("%q"):format(value.lpeg), ", layout = ",
    ("%q"):format(value.layout), ", format = ", tostring(K_FORMAT), ", grammars = {\n"}
  for _, g in ipairs(value.grammars) do
    local k, fns, funcs, number = {}, {}, {}, {}
    for i = 1, g.k.n do
      local v = g.k[i]
      if type(v) == "table" then
        k[i] = "false"
        if not number[v.fn] then
          local def, index = name_parts(v.fn)
          if def == nil then error("grammar image: no function can be named " .. v.fn, 0) end
          funcs[#funcs + 1] = (def and ("%q"):format(def) or "false") .. ", " .. tostring(index)
          number[v.fn] = #funcs
        end
        fns[#fns + 1] = i .. ", " .. number[v.fn]
      elseif v == nil then
        k[i] = "nil"
      else
        k[i] = literal(v) or error("grammar image: entry " .. i .. " is a " .. type(v))
      end
    end
    parts[#parts + 1] = ("{text = %s, tree = %s, code = %s, n = %d,\n k = function() return {%s} end,\n"
      .. " funcs = {%s}, fns = {%s}},\n"):format(place(g.text), place(g.tree), place(g.code), g.k.n,
      table.concat(k, ", "), table.concat(funcs, ", "), table.concat(fns, ", "))
  end
  parts[#parts + 1] = "}, programs = {\n"
  for _, p in ipairs(value.programs or {}) do
    parts[#parts + 1] = ("{text = %s, bytes = %s},\n"):format(place(p.text), place(p.bytes))
  end
  parts[#parts + 1] = "}}\n"
  local chunk = assert(load(table.concat(parts), "=(grammar image)", "t"))
  local index = string.dump(chunk, true)
  return "ORVEKIMG1 " .. #index .. "\n" .. index .. table.concat(blob)
end

-- The value a split image was packed from (nil for anything else), its texts,
-- trees and codes as strings again.
function cache.unpacked(bytes)
  local value = decoded(bytes)
  if not value then return nil end
  local grammars = {}
  for i, g in ipairs(value.grammars) do
    local k = g.k()
    k.n = g.n
    for j = 2, #g.fns, 2 do
      local f = 2 * g.fns[j]
      k[g.fns[j - 1]] = {fn = parts_name(g.funcs[f - 1], g.funcs[f])}
    end
    grammars[i] = {text = native.slice(bytes, g.text[1], g.text[2]),
      tree = native.slice(bytes, g.tree[1], g.tree[2]),
      code = native.slice(bytes, g.code[1], g.code[2]), k = k}
  end
  local programs = {}
  for i, p in ipairs(value.programs) do
    programs[i] = {text = native.slice(bytes, p.text[1], p.text[2]),
      bytes = native.slice(bytes, p.bytes[1], p.bytes[2])}
  end
  return {lpeg = value.lpeg, layout = value.layout, grammars = grammars, programs = programs}
end

-- The image of every recorded grammar; raises when a grammar holds a value the
-- image cannot name.
function cache.image()
  local grammars = {}
  for _, r in ipairs(recorded or {}) do
    -- LPeg generates a pattern's code at its first match; a failing match still
    -- leaves the code behind.
    pcall(r.pattern.match, r.pattern, "")
    local tree, code = native.dump(r.pattern)
    local names = function_names(r.defs)
    local kt = debug.getfenv(r.pattern)
    local n = 0
    for i in pairs(kt) do
      if type(i) ~= "number" then error("grammar image: the pattern has no key table") end
      if i > n then n = i end
    end
    local k = {n = n}
    for i = 1, n do
      local v = kt[i]
      if type(v) == "function" then
        if not names[v] then error("grammar image: entry " .. i .. " is an unnamed function") end
        k[i] = {fn = names[v]}
      elseif v ~= nil and not literal(v) then
        error("grammar image: entry " .. i .. " is a " .. type(v))
      else
        k[i] = v
      end
    end
    grammars[#grammars + 1] = {text = r.text, tree = tree, code = code, k = k}
  end
  return cache.packed({lpeg = lpeg.version(), layout = native.layout(), grammars = grammars,
    programs = recorded_programs})
end

return cache
