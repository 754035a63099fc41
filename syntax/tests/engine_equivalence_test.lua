-- The native grammar engine against the LPeg path: every .ovk file of the repository,
-- every source snippet of the grammar tests and a seeded mutation fuzz of them must
-- give the same trees (types, fields, exact spans, children) or the same error.
-- ORVEK_FUZZ_COUNT sets the number of mutated inputs (default 400); ORVEK_FUZZ_SEED
-- the seed.
local T = require "testing"
local make_parser = require "parser"
local make_tree = require("trees").make_tree
local Files = require "files"

local SyntaxTree = require "syntax_tree"
local Source = require("code_obj").Source
local GRAMMAR = assert(Files.read("lib/orvek.7.peg"))
local lpeg_parse = make_parser(GRAMMAR, make_tree, {engine = "lpeg"})
local native_parse, is_native = make_parser(GRAMMAR, make_tree, {engine = "native"})
T.ok("the native engine runs the shipped grammar", is_native)

-- What a table's metatable is, as programs and the formatter tell them apart.
local function metatable_name(x)
  local mt = getmetatable(x)
  if mt == nil then return "" end
  if mt == SyntaxTree.__base then return "node" end
  if mt == Source then return "source" end
  return "other"
end

-- A tree as text: metatable, type, every named field (spans from the source), then
-- children.
local function shown(x, out)
  local kind = type(x)
  if kind ~= "table" then
    out[#out + 1] = kind == "string" and ("%q"):format(x) or tostring(x)
    return
  end
  out[#out + 1] = metatable_name(x)
  local keys = {}
  for k in pairs(x) do
    if not (type(k) == "number" and k >= 1 and k <= #x and k % 1 == 0) then keys[#keys + 1] = k end
  end
  table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
  out[#out + 1] = "{"
  for _, k in ipairs(keys) do
    local v = x[k]
    out[#out + 1] = tostring(k) .. "="
    if k == "source" and type(v) == "table" then
      out[#out + 1] = metatable_name(v) .. tostring(v.filename) .. "[" .. tostring(v.start) .. ":"
        .. tostring(v.stop) .. "]"
    else
      shown(v, out)
    end
    out[#out + 1] = ","
  end
  for i = 1, #x do
    shown(x[i], out)
    out[#out + 1] = ";"
  end
  out[#out + 1] = "}"
end

local function outcome(parse, src)
  local ok, result = pcall(parse, src, "eq.ovk")
  if not ok then return "error: " .. tostring(result) end
  local out = {}
  shown(result, out)
  return table.concat(out)
end

local mismatches = 0
local function same(name, src)
  local a, b = outcome(lpeg_parse, src), outcome(native_parse, src)
  if a ~= b then
    mismatches = mismatches + 1
    if mismatches <= 5 then
      T.eq(name .. ": " .. ("%q"):format(src:sub(1, 200)), b, a)
    end
    return false
  end
  return true
end

-- The inputs: files, then the snippets of the grammar tests.
local inputs = {}
local finder = assert(io.popen("find lib examples tests -name '*.ovk' | sort"))
for path in finder:lines() do
  local text = Files.read(path)
  if text then inputs[#inputs + 1] = {path, text} end
end
finder:close()
T.ok("found the repository's sources", #inputs > 20)

local test_source = assert(Files.read("syntax/tests/grammar_test.lua"))
for literal in test_source:gmatch('{%s*("[^\n]-[^\\]")%s*,') do
  local chunk = load("return " .. literal)
  local ok, text = pcall(chunk or error)
  if ok and type(text) == "string" then inputs[#inputs + 1] = {"snippet", text} end
end

local all_same = true
for _, input in ipairs(inputs) do
  all_same = same(input[1], input[2]) and all_same
  all_same = same(input[1] .. " without its last newline", (input[2]:gsub("\n$", ""))) and all_same
end
T.ok("files and snippets parse alike", all_same)

-- Mutations, from a small deterministic generator so a failure can be replayed.
local seed = tonumber(os.getenv("ORVEK_FUZZ_SEED")) or 20261222
local function random(n)
  seed = (seed * 1103515245 + 12345) % 2147483648
  return seed % n + 1
end

local PIECES = {"(", ")", "[", "]", "{", "}", '"', "(\"", "\")", "$", ":", ";", ",", ".", "..",
  "\n", "    ", "  ", "\t", "-", "#", "###", "\\", "\\(", "~~~", "=", "x", "1", "0x", "()", "\r\n",
  "\195\169", "\226\137\164", "\128", " "}

local function mutate(text)
  local n = #text
  local kind = random(7)
  local at = random(n + 1)
  if kind == 1 and n > 0 then  -- delete a few bytes
    return text:sub(1, at - 1) .. text:sub(at + random(4))
  elseif kind == 2 then  -- insert a piece of syntax
    return text:sub(1, at - 1) .. PIECES[random(#PIECES)] .. text:sub(at)
  elseif kind == 3 and n > 0 then  -- duplicate a slice
    local len = random(40)
    return text:sub(1, at - 1) .. text:sub(at, at + len) .. text:sub(at)
  elseif kind == 4 then  -- indent or outdent a line
    local lines = {}
    for line in (text .. "\n"):gmatch("([^\n]*)\n") do lines[#lines + 1] = line end
    local i = random(#lines)
    local change = random(4)
    if change == 1 then lines[i] = "    " .. lines[i]
    elseif change == 2 then lines[i] = lines[i]:gsub("^    ", "")
    elseif change == 3 then lines[i] = " " .. lines[i]
    else lines[i] = "\t" .. lines[i] end
    return table.concat(lines, "\n"):sub(1, n + 8)
  elseif kind == 5 then  -- leave a bracket unclosed
    local closers = {}
    for pos in text:gmatch("()[%)%]}]") do closers[#closers + 1] = pos end
    if #closers == 0 then return text .. "(" end
    local pos = closers[random(#closers)]
    return text:sub(1, pos - 1) .. text:sub(pos + 1)
  elseif kind == 6 then  -- leave a text unclosed
    local quotes = {}
    for pos in text:gmatch('()"') do quotes[#quotes + 1] = pos end
    if #quotes == 0 then return text .. '"' end
    local pos = quotes[random(#quotes)]
    return text:sub(1, pos - 1) .. text:sub(pos + 1)
  end
  return text:sub(1, at - 1) .. string.char(random(256) - 1) .. text:sub(at)
end

-- Short pieces of the inputs keep each parse quick, so many mutations fit.
local function excerpt(text)
  if #text <= 600 then return text end
  local from = random(#text - 600)
  local line = text:find("\n", from, true) or from
  return text:sub(line + 1, line + 600)
end

local count = tonumber(os.getenv("ORVEK_FUZZ_COUNT")) or 400
local fuzz_same = true
for i = 1, count do
  local text = excerpt(inputs[random(#inputs)][2])
  for _ = 1, random(3) do text = mutate(text) end
  fuzz_same = same("mutation " .. i, text) and fuzz_same
end
T.ok("mutated sources parse alike (" .. count .. " of them)", fuzz_same)

-- Limits: deep nesting parses on both, absurd nesting fails alike.
do
  local nested = "say " .. ("(f "):rep(500) .. "1" .. (")"):rep(500)
  T.ok("500 nested parentheses parse alike", same("deep", nested))
  -- Far past what the backtrack stack holds, whatever each level takes of it.
  local ok, err = pcall(native_parse, "say " .. ("(f "):rep(20000) .. "1" .. (")"):rep(20000), "deep.ovk")
  T.ok("20000 nested parentheses fail cleanly", not ok and
    tostring(err):find("File deep.ovk is nested too deeply to parse", 1, true) ~= nil, tostring(err))
  local words = make_parser("file (Var) <- {[a-z]+} !.", nil, {engine = "native"})
  T.raises("no match fails as on LPeg", function() words("a1", "e.ovk") end, "File e.ovk failed to parse:\na1")
end

-- Small grammars on captures the engine evaluates while matching (back references,
-- substitutions); what it cannot evaluate exactly goes to LPeg for that input.
do
  local function both(grammar, input)
    local native, on_native = make_parser(grammar, nil, {engine = "native"})
    local lpeg_only = make_parser(grammar, nil, {engine = "lpeg"})
    local ok1, r1 = pcall(native, input, "g.ovk")
    local ok2, r2 = pcall(lpeg_only, input, "g.ovk")
    return {on_native, ok1, T.show(r1)}, {true, ok2, T.show(r2)}
  end
  T.cases("small grammars alike", {
    {"substitution calling a function", "file <- {~ ('\\' ({[0-9]+} -> tonumber) -> tochar / .)* ~}", "a\\66c"},
    {"replacement LPeg rejects", "file <- {~ ('x' -> tonumber / .)* ~}", "axb"},
    {"back reference to a position", "file <- {:i: {} :} =i {.*}", "abc"},
    {"back reference to a constant", "file <- {:i: %ascii_97 -> 'ab' :} =i {.*}", "aabc"},
    {"back reference to a group's own text", "file <- {:i: 'ab' :} =i {.*}", "ababc"},
    {"back reference to its first capture", "file <- {:i: {'a'} {'b'} :} =i {.*}", "abac"},
    {"back reference past a capture with no value", "file <- {:i: {:j: 'x' :} {'a'} :} =i {.*}", "xaab"},
    {"back reference to an indentation", "file <- '  x' {:i: %indentation :} ' ' =i {.*}", "  x   z"},
    {"back reference that does not match", "file <- {:i: {'a'} 'b' :} =i {.*}", "abbc"},
    {"group without values", "file <- {| {:i: 'a' :} =i {.*} |}", "aab"},
    {"fold", "file <- ({'a'} ({'b'} -> tonumber)*) ~> foldr", "ab"},
    {"numbered capture", "file <- ({'a'} {'b'}) -> 2", "ab"},
  }, function(row) return both(row[2], row[3]) end)
end

-- Packed batches: spread into the node they belong to, also when one ends in a nil
-- (an item that captures nothing) or goes into something other than a node, with the
-- standard node maker and without one.
do
  local ITEMS = "item <- {[a-z]+} / '_' %nil / '(' inner ')'\n"
    .. "inner (Group) <- ((item (' ' item)*) => pack)?\n"
  local grammars = {
    {"batches in a node", "file (Block) <- ((item (',' item)^-2) => pack)* !.\n" .. ITEMS},
    {"a batch beside other children", "file (Block) <- {'<'} ((item (',' item)^-2) => pack)* {'>'} !.\n"
      .. ITEMS},
    {"a batch in a table", "file <- {| ((item (',' item)^-2) => pack)* |} !.\n" .. ITEMS},
    {"a batch in a fold", "file <- ((item => pack) ((item => pack) -> 1)*) ~> foldr !.\n" .. ITEMS},
  }
  -- A nil before other values would leave a hole, whose length Lua leaves open.
  local inputs_of = {"a", "a,b,c,d", "a,_", "_", "_,_,_,_", "(a b) (c)", "(a _),c", "(_)", "()"}
  local rows = {}
  for _, g in ipairs(grammars) do
    for _, src in ipairs(inputs_of) do
      rows[#rows + 1] = {g[1] .. " on " .. src, g[2], src}
    end
  end
  for _, maker in ipairs({{"standard maker", make_tree}, {"no maker", nil}}) do
    T.cases("batches alike, " .. maker[1], rows, function(row)
      local native = make_parser(row[2], maker[2], {engine = "native"})
      local lpeg_only = make_parser(row[2], maker[2], {engine = "lpeg"})
      return outcome(native, row[3]), outcome(lpeg_only, row[3])
    end)
  end
end

-- A node maker that gives no value or several: the trees still come out as LPeg
-- makes them.
do
  local makers = {
    {"no value", function() end},
    {"two values", function(t) return t, "more" end},
  }
  for _, row in ipairs(makers) do
    local a = make_parser(GRAMMAR, row[2], {engine = "lpeg"})
    local b = make_parser(GRAMMAR, row[2], {engine = "native"})
    local src = "say (f 1) [2, 3]\n$x, y\n"
    T.eq("node maker with " .. row[1], outcome(b, src), outcome(a, src))
  end
end

-- The replay makes the standard maker's nodes itself; any other maker is called.
-- Both must give the same trees, with the stubs of actions and of the actions
-- that `()` after an argument makes.
do
  local function wrapped(t, context) return make_tree(t, context) end
  local own = make_parser(GRAMMAR, wrapped, {engine = "native"})
  local src = table.concat({
    "say (f 1) [2, 3] {.a = $x}", "$x, y (z $w) $q", "say $f()", "do $g() with $h()",
    "(check $x number) means:\n    if ($x > 1): say \"\\($x * 2)\"\n", "$x = 0x1F + 1_000",
  }, "\n") .. "\n"
  T.eq("own node maker gives the standard maker's trees", outcome(own, src), outcome(native_parse, src))
  local stubs = {}
  local tree = native_parse(src, "s.ovk")
  local function walk(x)
    if type(x) ~= "table" then return end
    if x.type == "Action" then stubs[#stubs + 1] = x.stub end
    for _, c in ipairs(x) do walk(c) end
  end
  walk(tree)
  T.eq("stubs of the actions made in the replay", table.concat(stubs, "|"),
    "say|f|y|z|say||do 1 with|||1 means|check 1 number|if|1 >|say|1 *|1 = 2 +")
end

-- Grammars the engine does not run stay on LPeg, which still works.
do
  local parse, native = make_parser("file <- {| %indentation |} -> unpack .*", nil, {engine = "native"})
  T.ok("unsupported definitions keep the LPeg path", not native)
  T.eq("and that path still parses", parse("  x"), "  ")
end

T.done()
