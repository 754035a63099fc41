-- The language environment: base names, fresh environments and what they share,
-- iteration helpers, parsing by syntax version, running code with its line map, and
-- modules (cache, use against export, returned values, circular imports).
--
-- The grammars here are tiny stand-ins written to a temporary folder: each one only
-- records which version parsed the text, so version selection is observable.
local T = require "testing"

local prefix = os.tmpname()
os.remove(prefix)
local function write_file(path, text)
  local f = assert(io.open(path, "w"))
  f:write(text)
  f:close()
  return path
end
local made = {}
local function temp_file(suffix, text)
  local path = write_file(prefix .. suffix, text)
  made[#made + 1] = path
  return path
end
for v = 1, 7 do
  temp_file("orvek." .. v .. ".peg",
    "file (FileChunks) <- {:parsed_by: '' -> '" .. v .. "' :} {:shebang: {'#!' (!%nl .)*} :}? .*\n")
end
-- The grammar path is derived from the module path: "lib/?.ovk" becomes "?.peg".
package.orvekpath = prefix .. "lib/?.ovk"
ORVEK_VERSION = ORVEK_VERSION or {7, 0, 0}

local containers = require "containers"
local Dict, List = containers.Dict, containers.List
ORVEK_VERSION = List(ORVEK_VERSION)
package.orvekloaded = Dict{}
local code_obj = require "code_obj"
local Source, LuaCode = code_obj.Source, code_obj.LuaCode
local Files = require "files"
local base = require "orvek_environment"

T.cases("base names", {
  {"next", next}, {"yield", coroutine.yield}, {"coroutine_from", coroutine.create},
  {"lua_type_of", type}, {"exit", os.exit}, {"quit", os.exit}, {"a_List", List},
  {"a_Dict", Dict}, {"Files", Files}, {"MODULE_NAME", "orvek"}, {"SOURCE_MAP", SOURCE_MAP},
  {"LuaCode", LuaCode}, {"_ENV", base}, {"_G", base}, {"COMPILE_RULES", require "bootstrap"},
  {"LUA_API", _VERSION},
}, function(row) return rawget(base, row[1]), row[2] end)

-- The formatter loads on first use, after the environment, and its renderers are
-- still the environment's own (loaded here by a require, before any call).
do
  local fmt = require "orvek_decompiler"
  local compiler = require "orvek_compiler"
  T.cases("base names from the formatter and the compiler", {
    {"_1_as_orvek", fmt.tree_to_orvek}, {"_1_as_inline_orvek", fmt.tree_to_inline_orvek},
    {"compile", compiler.compile}, {"at_1_fail", compiler.fail_at},
  }, function(row) return rawget(base, row[1]) == row[2], true end)
  local SyntaxTree = require "syntax_tree"
  local tree = SyntaxTree{type = "List", SyntaxTree{type = "Var", "x"}}
  T.eq("the renderers render", {tostring(base._1_as_inline_orvek(tree)), tostring(base._1_as_orvek(tree))},
    {"[$x]", "[\n    $x\n]"})
end

do
  local a, b = base.new_environment(), base:new_environment()
  a.mine = 1
  a.print = "hidden"
  T.eq("own names stay in their environment", {a.mine, b.mine}, {1, nil})
  T.eq("assigning hides the import, not changes it", {a.print, b.print, rawget(a._IMPORTS, "print")},
    {"hidden", print, print})
  base.added_later = true
  T.eq("base fields added later are not seen", a.added_later, nil)
  base.added_later = nil
  a.globals.shared = "yes"
  a.SOURCE_MAP.probe = 1
  T.eq("globals and SOURCE_MAP are shared", {b.globals.shared, b.SOURCE_MAP.probe}, {"yes", 1})
  a.SOURCE_MAP.probe = nil
  T.ok("TESTS and COMPILE_RULES are per environment",
    not rawequal(a.TESTS, b.TESTS) and not rawequal(a.COMPILE_RULES, b.COMPILE_RULES)
      and a._ENV == a and b._G == b)
  a.COMPILE_RULES["my rule"] = function() end
  T.eq("a rule stays in its environment", {type(a.COMPILE_RULES["my rule"]), b.COMPILE_RULES["my rule"]},
    {"function", nil})
  T.eq("rules are seen through the imports", b.COMPILE_RULES.use, base.COMPILE_RULES.use)
end

do
  local function collect(iter, state, init)
    local out = {}
    for _, v in iter, state, init do out[#out + 1] = v end
    return out
  end
  T.eq("inext stops at the first hole", collect(base.inext, {1, 2, nil, 4}, 0), {1, 2})
  local walked = collect(base._ipairs(Dict{x = 1}))
  T.eq("_ipairs uses a Dict's indexed iteration", {#walked, walked[1] and walked[1].key}, {1, "x"})
  -- A text indexed past its end gives "", so a walk by indexing would never end.
  T.eq("_ipairs walks a text by its characters and stops", collect(base._ipairs("abc")), {"a", "b", "c"})
  T.eq("_ipairs over an empty text gives nothing", collect(base._ipairs("")), {})
  local custom = setmetatable({}, {__next = function(_, k) if not k then return 1, "only" end end})
  T.eq("pairs uses __next", collect(base.pairs(custom)), {"only"})
end

T.cases("_1_as_text", {{true, "yes"}, {false, "no"}, {nil, "nil"}, {5, "5"}},
  function(row) return base._1_as_text(row[1]), row[2] end)

T.cases("syntax version", {
  {name = "default", "say 1", nil, "7"},
  {name = "from the first line", "#!/usr/bin/env orvek -V6\nsay 1", nil, "6"},
  {name = "spaces before the version", "#!/usr/bin/env orvek  -V 3.1\nx", nil, "3"},
  {name = "given version wins", "#!/usr/bin/env orvek -V6\nx", "5", "5"},
  {name = "given text without digits falls back", "#!/usr/bin/env orvek -V6\nx", "v2", "6"},
}, function(row)
  return base._1_parsed(row[1], row[2]).parsed_by, row[3]
end)

do
  local tree = base._1_parsed("#!/usr/bin/env orvek -V6.15.13\nx")
  T.eq("the shebang's version becomes the tree's", tree.version, List{6, 15, 13})
  T.raises("no parser for a version", function() base._1_parsed("x", "9") end,
    "No parser found for Orvek syntax version 9")
end

-- What is not source fails, instead of its text form ("nil", "5") being parsed.
T.cases("only texts and code are parsed", {
  {"nil", nil, "this is Nil (nil)"}, {"a number", 5, "this is a Number (5)"},
  {"a truth value", false, "this is a Boolean (no)"},
}, function(row)
  local ok, err = pcall(base._1_parsed, row[2])
  return {ok, tostring(err):match("this is .*%)")}, {false, row[3]}
end)

-- Running generated Lua, and its line map.
local file_text = "line one\nline two\nline three\n"
local file_name = Files.spoof("mapped file.ovk", file_text)

do
  local env = base.new_environment()
  local inner = LuaCode:from(Source(file_name, 12, 20), "local b = 2\n", "b = b + 1\n")
  local code = LuaCode:from(Source(file_name, 1, #file_text), "local a = 1\n", inner, "return a, b")
  T.eq("run returns the chunk's results", {env:run(code)}, {1, 3})
  local map = SOURCE_MAP[tostring(code.source)]
  T.eq("a nested buffer's line holds until another buffer is entered", map,
    {[0] = 0, 1, 2, 2, 2})
  SOURCE_MAP[tostring(code.source)] = {[0] = 0, 9}
  env:run(code)
  T.eq("a line map, once made, is kept", SOURCE_MAP[tostring(code.source)], {[0] = 0, 9})

  local whole = LuaCode:from(Source(file_name, 1, 3), "local x = 1\nlocal y = 2\nreturn x")
  env:run(whole)
  -- Read line by line, as error reports read it: the map is filled in on demand.
  local function read_lines(map, from, to)
    local lines = {}
    for g = from, to do lines[#lines + 1] = map[g] == nil and "none" or map[g] end
    return lines
  end
  T.eq("one text piece maps every line to its first line",
    read_lines(SOURCE_MAP[tostring(whole.source)], 0, 4), {0, 1, 1, 1, "none"})
  local later = LuaCode:from(Source(file_name, 12, 20), "local z = 1\n\nreturn z\n")
  env:run(later)
  T.eq("one text piece that starts further down maps to its own line",
    read_lines(SOURCE_MAP[tostring(later.source)], -1, 5),
    {"none", 0, 2, 2, 2, 2, "none"})
  T.eq("a map read past its lines has nothing there, also for other keys",
    {SOURCE_MAP[tostring(later.source)][2.5], SOURCE_MAP[tostring(later.source)].x}, {nil, nil})
  -- A short file's map is a table like any other: walked whole (pairs, #), not only
  -- read line by line.
  T.cases("a short one-text map holds its lines", {
    {"three lines", 1, "local x = 1\nlocal y = 2\nreturn x", {[0] = 0, 1, 1, 1}},
    {"from line 2, ending in a line break", 12, "local z = 1\nreturn z\n", {[0] = 0, 2, 2, 2}},
    {"one line", 25, "return 1", {[0] = 0, 3}},
  }, function(row)
    -- A file of its own for each row: a chunk name's map, once made, is kept.
    local lua = LuaCode:from(Source(Files.spoof(file_text), row[2], #file_text), row[3])
    env:run(lua)
    local map = SOURCE_MAP[tostring(lua.source)]
    local copy = {}
    for g, line in pairs(map) do copy[g] = line end
    return {copy, #map}, {row[4], #row[4]}
  end)

  local env2 = base.new_environment()
  env2.OPTIMIZATION = 2
  local fast = LuaCode:from(Source(file_name, 2, 5), "return 1")
  env2:run(fast)
  T.eq("no line maps at optimisation level 2", SOURCE_MAP[tostring(fast.source)], nil)

  local shebang = LuaCode:from(Source(file_name, 3, 5), "#!/usr/bin/env orvek\nreturn 7")
  T.eq("a #! line is dropped before loading", env:run(shebang), 7)
  T.eq("runs in the environment", env:run(LuaCode:from(Source(file_name, 4, 5), "return _ENV")), env)
end

-- The stand-in grammars give a FileChunks tree without chunks: nothing runs, and a
-- caller counting results sees none (not a nil).
T.eq("a tree without chunks returns nothing", select("#", base.new_environment():run("x")), 0)

T.cases("run failures", {
  {name = "nothing", function(env) env:run(nil) end, "Need both something to run and an environment"},
  {name = "an unknown thing", function(env) env:run(42) end, "Attempt to run unknown thing: 42"},
  {name = "a list, written as Lua", function(env) env:run(List{1, 2}) end,
    "Attempt to run unknown thing: a_List{1, 2}"},
  {name = "bad Lua", function(env)
    env:run(LuaCode:from(Source(file_name, 6, 7), "local x = \nreturn ("))
  end, "Failed to compile generated code:\n  1|local x = \n  2|return (\n\n"},
  {name = "unreadable source", function(env)
    env:run(LuaCode:from(Source("no such file.ovk", 1, 2), "return 1"))
  end, "Failed to find file: no such file.ovk"},
}, function(row)
  local ok, err = pcall(row[1], base.new_environment())
  return (not ok) and tostring(err):find(row[2], 1, true) ~= nil, true
end)

-- Modules written in Lua, loaded by path.
local counter = temp_file("_counter.lua", "loads = (globals.loads or 0) + 1\nglobals.loads = loads\n"
  .. "function greet() return 'hi' end\nCOMPILE_RULES['greet rule'] = function() end\n")
local valued = temp_file("_valued.lua", "return {answer = 42}\n")

do
  local env = base.new_environment()
  local m1 = env:Module(counter)
  local m2 = env:Module(counter)
  T.ok("a module loads once and is cached by path", m1 == m2 and m1.globals.loads == 1)
  T.ok("the cache holds it under the name and the path",
    package.orvekloaded[counter] == m1 and package.orvekloaded[counter:gsub("^%./", "")] == m1)
  T.eq("its environment is fresh and named", {rawget(m1, "MODULE_NAME"), m1.WAS_RUN_DIRECTLY},
    {counter, nil})

  local user = base.new_environment()
  user:use(counter)
  T.eq("use imports names without owning them", {type(user.greet), rawget(user, "greet")},
    {"function", nil})
  T.eq("use imports compile rules", type(user.COMPILE_RULES["greet rule"]), "function")

  local exporter = base.new_environment()
  exporter.greet = "mine"
  exporter:export(counter)
  T.eq("export keeps names already present", exporter.greet, "mine")
  T.eq("export makes the rules own fields", type(rawget(exporter.COMPILE_RULES, "greet rule")), "function")
  local other = base.new_environment()
  other:export(counter)
  T.eq("exported names become own fields", type(rawget(other, "greet")), "function")

  local value = user:use(valued)
  T.eq("a module's returned value is its value", {value.answer, user.answer}, {42, 42})
  T.eq("and is what the cache holds", package.orvekloaded[valued], value)
  T.raises("export of a non-environment value fails", function() other:export(valued) end,
    "not an environment")
end

do
  local broken = temp_file("_broken.lua", "globals.broken = (globals.broken or 0) + 1\nerror('nope')\n")
  local env = base.new_environment()
  pcall(env.Module, env, broken)
  pcall(env.Module, env, broken)
  T.eq("a module that fails is not cached", env.globals.broken, 2)
  T.raises("a missing module name lists the places tried",
    function() env:Module("surely/not/here") end, "surely/not/here", true)
  local ok, err = pcall(env.Module, env, "core")
  T.eq("a missing core library lists the places tried, then what to do",
    {ok, (tostring(err):find("no file '" .. prefix .. "lib/core.ovk'", 1, true)) ~= nil,
      tostring(err):match("\n(Hint: [^\n]*)$")},
    {false, true, "Hint: The core library was not found. Run orvek from its source tree, "
      .. "install it with 'make install', or give --no-core to run without it."})
  T.cases("a module named by something other than a text", {{5, "a Number"}, {nil, "Nil"}, {{}, "table"}},
    function(row)
      local ok, err = pcall(env.Module, env, row[1])
      return {ok, err}, {false, "A module is named by a text (its name or its path), but this is "
        .. row[2] .. "."}
    end)
end

-- Circular imports: each module imports the next on its first line.
local function cycle(names)
  local paths = {}
  for i, n in ipairs(names) do paths[i] = prefix .. "_" .. n .. ".lua" end
  for i, n in ipairs(names) do
    local next_path = paths[i % #names + 1]
    temp_file("_" .. n .. ".lua", "_ENV:use(" .. string.format("%q", next_path) .. ")\n")
  end
  return paths
end

-- The report is a box titled "Circular import" at the importing line; its text is
-- wrapped, so it is compared with the whitespace folded.
local function circular(names)
  local p = cycle(names)
  local ok, err = pcall(function() base.new_environment():use(p[1]) end)
  assert(not ok, "a cycle must fail")
  return tostring(err):gsub("%s+", " "), p
end

do
  local err, p = circular({"a2", "b2"})
  T.ok("two-module message", err:find("File '" .. p[1] .. "' imports '" .. p[2]
    .. "', which imports '" .. p[1] .. "'", 1, true) ~= nil, err)
  T.ok("boxed at the import in the second module",
    err:find("Circular import at " .. p[2] .. ":1,", 1, true) ~= nil, err)

  err, p = circular({"a3", "b3", "c3"})
  T.ok("three-module message", err:find("File '" .. p[1] .. "' imports '" .. p[2]
    .. "', which imports '" .. p[3] .. "', which imports '" .. p[1] .. "'", 1, true) ~= nil, err)
  T.ok("boxed at the import in the third module",
    err:find("Circular import at " .. p[3] .. ":1,", 1, true) ~= nil, err)

  err, p = circular({"self"})
  T.ok("a module importing itself", err:find("File '" .. p[1] .. "' imports '" .. p[1] .. "'",
    1, true) ~= nil, err)
end

for _, path in ipairs(made) do os.remove(path) end
T.done()
