-- The language environment: the base environment every program runs in, tables with
-- an import fallback, parsing by syntax version, running code with its line map into
-- SOURCE_MAP, and loading modules (Module, use, export) with a cache and cycle check.
local Text = require "text"
local containers = require "containers"
require "builtin_metatables"
local code_obj = require "code_obj"
local SyntaxTree = require "syntax_tree"
local colored = require "colors"
require "pretty_errors"
local error_handling = require "error_handling"
local Files = require "files"
local make_parser = require "parser"
local bytecode_cache = require "bytecode_cache"

local List, Dict = containers.List, containers.Dict
local find = string.find
local Source, LuaCode, OrvekCode = code_obj.Source, code_obj.LuaCode, code_obj.OrvekCode

-- Every import-fallback table maps to its import table here. The registry keeps its
-- keys alive on purpose: environments and rule tables are never freed.
local import_tables = {}
local import_mt = {
  __index = function(t, key)
    local imports = import_tables[t]
    if imports then return imports[key] end
  end,
}

-- How many names each table that new environments copy holds, counted at its first
-- copy: counting a few hundred names again before every copy cost a fifth of the
-- copy. Exporting into a table forgets its count; a count gone stale would only
-- size a copy less well.
local copied_size = setmetatable({}, {__mode = "k"})

local function Importer(t, imports)
  imports = imports or {}
  import_tables[t] = imports
  t._IMPORTS = imports
  setmetatable(t, import_mt)
  return t
end

---------------------------------------------------------------------------------------
-- Parsers, one per syntax version, built from the grammar files on the search path.

-- (The parser builds the nodes of this maker itself, which is far cheaper.)
local make_tree = SyntaxTree.make_tree

-- The grammar path: the templates derived from the module search path come first;
-- then "?.peg" in every directory that path names, so that the grammar files are
-- found in lib/ and in the installed package directory, not only in the current one
-- (Files.grammar_path). A path is cut into its templates by Files.path_templates:
-- for each, its text cut at every "?", the directory it searches and where that
-- ends. Done call by call in the VM, the two cost some 4% of a start-up.
local grammar_path, templates_of = Files.grammar_path, Files.path_templates

local Parsers = {}
local ORVEK_VERSION = _G.ORVEK_VERSION or List{7, 0, 0}
do
  local peg_path = package.orvekpath and grammar_path(package.orvekpath)
  -- The version files are usually one text: the versions that share a text share its
  -- parser (its state, such as when it moves to the native engine, is kept per text).
  local parser_of_text = {}
  for version = 1, ORVEK_VERSION[1] do
    local name = "orvek." .. version
    local peg
    if peg_path then
      -- The first file of the path that reads, skipping names that the listing of
      -- its directory does not hold (all seven are looked for along the same path).
      peg = Files.read_on_path(peg_path, name)
    else
      peg = Files.read(name .. ".peg")
    end
    assert(peg, "No PEG file found for Orvek version " .. version)
    local parse = parser_of_text[peg]
    if not parse then
      parse = make_parser(peg, make_tree)
      parser_of_text[peg] = parse
    end
    Parsers[version] = parse
  end
end

-- The formatter builds its character classes and escapers as it loads, and most runs
-- never turn a tree back into source: it is loaded on the first call that does. The
-- environment's renderers are the formatter's all the same, the very functions its
-- module gives: loaded after this module (by such a call or by a require), its
-- entries for them are replaced by the ones given out here, which call its own.
local RENDERERS = {"tree_to_orvek", "tree_to_inline_orvek"}
local renderers = {} -- name -> the function the environment holds
local decompiler_functions = {} -- name -> the formatter's own
local early_decompiler = package.loaded.orvek_decompiler
if type(early_decompiler) == "table" then
  for _, name in ipairs(RENDERERS) do renderers[name] = early_decompiler[name] end
else
  for _, name in ipairs(RENDERERS) do
    renderers[name] = function(...)
      local fn = decompiler_functions[name]
      if not fn then
        local module = require "orvek_decompiler"
        -- Loaded some other way than below, its entry is still its own.
        fn = decompiler_functions[name] or module[name]
        decompiler_functions[name] = fn
      end
      return fn(...)
    end
  end
  package.preload.orvek_decompiler = function(module_name)
    package.preload.orvek_decompiler = nil
    local searchers = package.loaders or rawget(package, "searchers")
    for i = 2, #searchers do
      local loader = searchers[i](module_name)
      if type(loader) == "function" then
        local module = loader(module_name)
        for _, name in ipairs(RENDERERS) do
          decompiler_functions[name] = module[name]
          module[name] = renderers[name]
        end
        return module
      end
    end
    error("module '" .. module_name .. "' not found", 2)
  end
end

local compiler = require "orvek_compiler"
local bootstrap = require "bootstrap"
local fail_at = compiler.fail_at

---------------------------------------------------------------------------------------
-- Iteration and text conversion that honour the language's own metatables.

local inext
if _VERSION == "Lua 5.1" or _VERSION == "Lua 5.2" then
  inext = function(t, i)
    local value = t[i + 1]
    if value ~= nil then return i + 1, value end
  end
else
  inext = ipairs({})
end

local function lua_pairs(x)
  local mt = getmetatable(x)
  if mt and mt.__next then return mt.__next, x, nil end
  return next, x, nil
end

-- A text gives "" for every position past its end, so indexing alone would never
-- stop: a text is walked by its characters up to its length.
local function text_inext(s, i)
  if i < #s then return i + 1, s:sub(i + 1, i + 1) end
end

-- A list holds its items under plain integer keys and its metatable adds nothing
-- for them, so it is walked by the VM's own ipairs step, which the JIT compiles best.
local LIST_MT = getmetatable(List({}))
local ipairs_step = ipairs({})

local function _1_as_text(x)
  if x == true then return "yes" end
  if x == false then return "no" end
  return tostring(x)
end

local function _ipairs(x)
  if type(x) == "string" then return text_inext, x, 0 end
  local mt = getmetatable(x)
  if mt and mt.__inext then return mt.__inext, x, 0 end
  if mt == LIST_MT then return ipairs_step, x, 0 end
  -- A number, truth value or nil has no items: a loop over one would silently
  -- do nothing, so it fails at the loop with what it was given.
  local kind = type(x)
  if kind == "number" or kind == "boolean" or kind == "nil" then
    local name = type(mt) == "table" and mt.__type or kind
    error("This loop goes through the items of a list, dictionary or text, but it was "
      .. "given " .. tostring(name) .. " (" .. _1_as_text(x) .. ").", 2)
  end
  return inext, x, 0
end

---------------------------------------------------------------------------------------
-- Parsing and running.

local function spoofed_code(text)
  local name = Files.spoof(text)
  return OrvekCode:from(Source(name, 1, #text), text)
end

local function _1_parsed(code, syntax_version)
  if type(code) == "string" then
    code = spoofed_code(code)
  elseif type(code) ~= "table" then
    -- Nil, a number or a truth value is no source: parsing its text form ("nil")
    -- would hand back the tree of something the program never wrote.
    local mt = getmetatable(code)
    local kind = type(mt) == "table" and mt.__type or type(code)
    error("Only a text or code can be parsed, but this is " .. tostring(kind) .. " ("
      .. _1_as_text(code) .. ").", 2)
  end
  local source = code.source
  local text = tostring(code)
  local version
  if syntax_version then version = tonumber(tostring(syntax_version):match("^%d+")) end
  if not version then
    local from_line = text:match("^#![^\n]*orvek[ ]+-V[ ]*([0-9.]+)")
    version = from_line and tonumber(from_line:match("^%d+"))
  end
  version = version or ORVEK_VERSION[1]
  local parse = Parsers[version]
  if not parse then error("No parser found for Orvek syntax version " .. tostring(version), 0) end
  local filename = type(source) == "table" and source.filename or nil
  local tree = parse(text, filename)
  if type(tree) == "table" and tree.shebang and not tree.version then
    local v = tostring(tree.shebang):match("orvek %-V[ ]*([%d.]+)")
    if v and v ~= "" then
      local numbers = List{}
      for digits in v:gmatch("%d+") do numbers[#numbers + 1] = tonumber(digits) end
      tree.version = numbers
    end
  end
  return tree
end

local SOURCE_MAP = {}

local get_line_number = Files.get_line_number
-- Bits lists are plain sequences underneath their List metatable.
local rawlen = rawget(_G, "rawlen") or function(t) return #t end

-- Code that is one text from one place, as a library file loaded as it stands, has
-- all its lines under the line where that place starts. Its map gives that line for
-- lines 1 to (line ends + 1) and 0 for line 0. A short text's map is a plain table
-- like every other map, so whoever walks it (pairs, #) sees its lines; a long one's
-- is worked out when first read: most chunks never fail, and a long file's map
-- costs a table entry per line.
local EAGER_MAP_BYTES = 1024

local function single_text_line_map(file, start, text)
  if #text <= EAGER_MAP_BYTES then
    local line = get_line_number(file, start)
    local map, g = {[0] = 0, line}, 1
    local nl = find(text, "\n", 1, true)
    while nl do
      g = g + 1
      map[g] = line
      nl = find(text, "\n", nl + 1, true)
    end
    return map
  end
  local last, line
  return setmetatable({[0] = 0}, {__index = function(_, g)
    if last == nil then
      last, line = 1, get_line_number(file, start)
      local nl = find(text, "\n", 1, true)
      while nl do
        last = last + 1
        nl = find(text, "\n", nl + 1, true)
      end
    end
    if type(g) == "number" and g >= 1 and g <= last and g % 1 == 0 then return line end
  end})
end

-- The text Module read for the code it made from a whole file, by that code's
-- source: the line map of that code takes it from here instead of reading the file
-- again.
local file_texts = setmetatable({}, {__mode = "k"})

-- Maps each line of the generated text to the source line of the innermost buffer
-- that was entered last before it. The buffers give the source start of each line
-- (`starts` and `count`, when they were asked for with the text); its line is
-- looked up once for each run of lines under the same start.
local function make_line_map(code, source, starts, count)
  local file = file_texts[source] or Files.read(source.filename)
  if not file then error("Failed to find file: " .. tostring(source.filename), 2) end
  local pieces = code.bits
  if rawlen(pieces) == 1 and type(pieces[1]) == "string" and type(source.start) == "number" then
    return single_text_line_map(file, source.start, pieces[1])
  end
  if starts == nil then
    local _
    _, starts, count = code:text_and_line_starts(source.filename)
  end
  local first = get_line_number(file, source.start)
  local map, c, looked_up = {[0] = 0}, first, nil
  for g = 1, count do
    local start = starts[g]
    if start == nil then
      map[g] = first
    else
      if start ~= looked_up then
        c = get_line_number(file, start)
        looked_up = start
      end
      map[g] = c
    end
  end
  return map
end

local function lua_rendering(x)
  local mt = getmetatable(x)
  if type(mt) == "table" and mt.as_lua then return mt.as_lua(x) end
  return tostring(x)
end

local function numbered_listing(text)
  local out = {}
  local lines = Text.lines(text)
  for i = 1, #lines do out[i] = ("%3d|%s"):format(i, lines[i]) end
  return table.concat(out, "\n")
end

local function display_name(tree)
  local source = tree.source
  local name = type(source) == "table" and source.filename or "???"
  return (tostring(name):gsub("\n.*", "..."))
end

-- The first Error node under `tree` in source order, or nil.
local function first_error(tree)
  if tree.type == "Error" then return tree end
  for i = 1, #tree do
    local child = tree[i]
    if type(child) == "table" and child.type then
      local found = first_error(child)
      if found then return found end
    end
  end
  return nil
end

-- Compiles one chunk and gives it its locals and its header line. A parse error
-- anywhere in the chunk is raised first: a rule that ignores some of its
-- arguments (`say 1 2`) would otherwise drop the error with them, and the
-- chunk would run as if nothing were wrong.
-- With `owned` the chunk's tree was parsed for this run alone, and its statements
-- are let go as they are compiled.
local function compiled_chunk(env, chunk, header, owned)
  local bad = first_error(chunk)
  if bad then env:compile(bad) end
  if owned then compiler.consume(chunk) end
  local lua = env:compile(chunk)
  -- A tree that is one action compiles to the code its rule made, which may name
  -- the rule's own file: the chunk is named after the tree, so that its lines and
  -- its errors map to the tree's source.
  local source = chunk.source
  if type(source) == "table" and not rawequal(lua.source, source) then
    lua = LuaCode:from(source, lua)
  end
  lua:declare_locals()
  lua:prepend(header)
  return lua
end

local run, Module, use, export

-- The running and the modules' functions are made by a function run once, not at the
-- module's top level: a closure made there reaches the module's locals through that
-- function's upvalues, instead of the VM searching every open upvalue of this long
-- module for each local it captures.
local function define_running()

-- Generated code that fails to load nearly always comes from a statement that is
-- only a value (`5`, `$x`, a lambda), from an action with no value where one is
-- needed (say ($n += 1), a block as a value), or from a stop / do next outside any
-- loop. The file is parsed again to find that part of the line the failure maps
-- to, so that it is boxed in the user's terms; when nothing explains the failure,
-- nothing is raised here and the caller shows the generated code.
local JUMP_STUB = {["do break end"] = "stop", _continue = "do next"}

-- Where an action stands for a value: as an argument, a method call's target or
-- method, an item or an interpolation.
local VALUE_PLACE = {Action = true, MethodCall = true, List = true, Text = true, IndexChain = true}

local function statements_on(tree, line, file, found, depth)
  for i = 1, #tree do
    local child = tree[i]
    if type(child) == "table" and child.type then
      local src = child.source
      local statement = tree.type == "Block"
      local argument = VALUE_PLACE[tree.type] and (child.type == "Action" or child.type == "MethodCall"
        or (child.type == "Block" and tree.type == "Action" and #child == 1))
      if (statement or argument) and type(src) == "table" and src.start then
        local first = get_line_number(file, src.start)
        local last = get_line_number(file, math.max(src.start, (src.stop or src.start) - 1))
        if first <= line and line <= last then
          found[#found + 1] = {tree = child, depth = depth, first = first, statement = statement,
            parent = tree}
        end
      end
      statements_on(child, line, file, found, depth + 1)
    end
  end
  return found
end

-- `(greet $name):` over the action's lines is a definition that lost its means: the
-- parenthesized action, in the program's words, when `action` is that form with
-- `block` as its one argument after it; nil otherwise.
local function definition_without_means(action, block)
  local head = type(action) == "table" and action.type == "Action" and #action == 2
    and action[2] == block and action[1]
  if type(head) ~= "table" or head.type ~= "Action" then return nil end
  local ok, code = pcall(renderers.tree_to_inline_orvek, head)
  if not ok or code == nil then return nil end
  local text = tostring(code)
  if text:sub(1, 1) ~= "(" then text = "(" .. text .. ")" end
  return text
end

local function explain_failed_load(env, code, err)
  local source = code.source
  local gline = tonumber(tostring(err):match(":(%d+): "))
  if not gline or type(source) ~= "table" or not source.filename then return end
  local file = Files.read(source.filename)
  if not file then return end
  -- Lua as it was written (a .lua file, or code made of the very text its source
  -- spans) was generated from nothing: there is no Orvek to explain it by, and its
  -- text read as Orvek would be boxed for faults it does not have.
  if tostring(source.filename):sub(-4) == ".lua" then return end
  local start = tonumber(source.start) or 1
  if tostring(code) == file:sub(start, tonumber(source.stop) or #file) then return end
  local ok, map = pcall(make_line_map, code, source)
  local line = ok and map[gline]
  if not line then return end
  local parsed_ok, tree = pcall(env._1_parsed, OrvekCode:from(Source(source.filename, 1, #file), file))
  if not parsed_ok or type(tree) ~= "table" then return end
  local found = statements_on(tree, line, file, {}, 0)
  table.sort(found, function(a, b) return a.depth > b.depth end)
  local message = tostring(err)
  if message:find("more than 200 local variables", 1, true) and found[#found] then
    fail_at(found[#found].tree, "Compile error: This part of the file has more than 200 "
      .. "variables of its own, more than one chunk can hold. Hint: Split the file into "
      .. "chunks with a line of ~~~, or keep the values in a list or a dictionary.")
  end
  if message:find("more than 60 upvalues", 1, true) and found[1] then
    fail_at(found[1].tree, "Compile error: This action or lambda uses more than 60 variables "
      .. "from around it, more than it can hold. Hint: Keep those values in a list or a "
      .. "dictionary, or pass them in as arguments.")
  end
  local label = message:match("undefined label '([%w_]+)'")
  if message:find("no loop to break", 1, true) then label = "do break end" end
  if label then
    local jump = JUMP_STUB[label] or (label:match("^_stop_of_") and "stop")
      or (label:match("^_next_of_") and "do next")
    local var = label:match("^_[a-z]+_of_(.*)$")
    for _, f in ipairs(found) do
      local t = f.tree
      if f.statement and t.type == "Action" and t.stub == jump then
        local what = jump .. (var and (" $" .. Text.from_lua_id(var)) or "")
        if var then
          fail_at(t, "Compile error: This " .. what .. " is not inside a loop over $"
            .. Text.from_lua_id(var) .. ". Hint: " .. what .. " names the variable of a "
            .. "for loop around it, like for $" .. Text.from_lua_id(var) .. " in $list: ...")
        end
        fail_at(t, "Compile error: This " .. what .. " is not inside a loop of its own "
          .. "action or lambda. Hint: Use " .. what .. " inside the body of a repeat or for loop.")
      end
    end
    return
  end
  if not message:find(" near ", 1, true) then return end
  for _, f in ipairs(found) do
    local t = f.tree
    local rules = env.COMPILE_RULES or {}
    local rule = rules[f.parent.stub]
    -- A plain call: no rule, or the core's rule that an action defined under a
    -- rule's name puts in its place.
    local core = env._core
    local plain = rule == nil or (type(core) == "table" and rule == core.plain_call_rule)
    if t.type == "Block" then
      local compiled_ok, stmt = pcall(env.compile, env, t[1])
      local text = compiled_ok and tostring(stmt)
      local is_value = text and load("return " .. text, "=check", "t") ~= nil
      -- A block given to an action that is called with the values of its
      -- arguments: its one statement must give a value.
      if plain and text and not is_value and load(text, "=check", "t") then
        fail_at(t, "Compile error: This block is given to an action that takes values, but "
          .. "its statement gives none. Hint: Put the statement on a line of its own before "
          .. "the action.")
      end
      -- A one-statement block where a rule wants a value, as in say (: f 1)
      -- or $x = (: stop): in the rule's code it stands where no statement
      -- can start.
      if text then
        local block_ok, block_code = pcall(env.compile, env, t)
        local parent_ok, parent_code = pcall(env.compile, env, f.parent)
        if block_ok and parent_ok then
          local inner, outer = tostring(block_code), tostring(parent_code)
          local at = outer:find(inner, 1, true)
          -- Where a statement can start: a line's start, or after then, do,
          -- else or ";". Anywhere else the block's code is used as a value.
          local prefix = at and outer:sub(1, at - 1)
          local before = prefix and prefix:match("(%S+)%s*$")
          local as_statement = prefix == nil or before == nil or prefix:find("\n[ \t]*$")
            or before:find("%f[%w]then$") or before:find("%f[%w]do$")
            or before:find("%f[%w]else$") or before:find(";$")
          if not as_statement then
            local signature = definition_without_means(f.parent, t)
            if signature then
              fail_at(t, "Compile error: A block cannot stand where a value is needed. Hint: "
                .. "To define the action " .. signature .. ", write means before the colon: "
                .. signature .. " means:")
            end
            fail_at(t, "Compile error: A block cannot stand where a value is needed. Hint: "
              .. "Leave out the colon, as in (f 1) instead of (: f 1).")
          end
        end
      end
    end
  end
  for _, f in ipairs(found) do
    local compiled_ok, stmt = pcall(env.compile, env, f.tree)
    if compiled_ok then
      local text = tostring(stmt)
      local is_value = load("return " .. text, "=check", "t") ~= nil
      if f.statement and is_value and not load(text, "=check", "t") then
        fail_at(f.tree, "Compile error: This value stands alone, so nothing uses it. "
          .. "Hint: Use it in an action (say ...), keep it in a variable ($x = ...) "
          .. "or return it (return ...).")
      elseif not is_value and f.tree.type ~= "Block" then
        local t = f.tree
        if t.type == "Action" and #t > 1 and type(t[#t]) == "string"
            and t[#t]:match("^[%p]+$") and type(t[1]) ~= "string" then
          fail_at(t, "Compile error: This operation has no value after its last operator. "
            .. "Hint: Write a value after it, as in (1 + 2).")
        end
        if f.statement then goto next_part end
        -- Code that is not Lua at all (a compile rule or =lua giving broken
        -- text) is not a missing value: the listing of the generated code
        -- shows what went wrong.
        local _, why = load(text, "=check", "t")
        if why and why:find(" near ", 1, true) then goto next_part end
        if t.type == "Action" and t.stub == "1 =" then
          fail_at(t, "Compile error: This assignment gives no value, so it cannot stand "
            .. "where a value is needed. Hint: To compare two values, write == instead of =.")
        end
        fail_at(t, "Compile error: This does something but gives no value, so it cannot "
          .. "stand where a value is needed. Hint: Put it on a line of its own, or keep "
          .. "what you need in a variable first.")
      end
    end
    ::next_part::
  end
end

-- Passed by run to itself for a tree it parsed: only then are a tree's chunks its
-- own to let go.
local OWNED = {}

function run(env, to_run, owned)
  owned = owned == OWNED
  if not to_run then error("Need both something to run and an environment") end
  if type(to_run) == "string" then
    return run(env, spoofed_code(to_run))
  elseif OrvekCode:is_instance(to_run) then
    local tree = env._1_parsed(to_run)
    if not tree then return end
    -- Nothing else sees this tree: its chunks may be let go as they compile.
    return run(env, tree, OWNED)
  elseif SyntaxTree:is_instance(to_run) then
    local name = display_name(to_run)
    local version = to_run.version
    local chunks = to_run.type == "FileChunks" and to_run or {to_run}
    if #chunks == 0 then return end
    local ret
    for i = 1, #chunks do
      local chunk = chunks[i]
      chunk.version = version
      local lua = compiled_chunk(env, chunk, "-- File: " .. name .. " chunk #" .. i .. "\n", owned)
      if owned then chunks[i] = false end
      ret = run(env, lua)
    end
    return ret
  elseif LuaCode:is_instance(to_run) then
    local source = to_run.source
    -- A buffer made from one text, as a library file loaded as it stands, is that
    -- text: building it again would copy the whole file.
    local bits = rawget(to_run, "_text") == nil and rawget(to_run, "bits")
    local chunk_name = type(source) == "table" and tostring(source) or "=(generated code)"
    local wants_map = type(source) == "table" and source.filename and SOURCE_MAP[chunk_name] == nil
      and (tonumber(env.OPTIMIZATION) or 0) < 2
    -- The line map comes from the same walk over the buffers as the text.
    local text, starts, count
    if bits and rawlen(bits) == 1 and type(bits[1]) == "string" then
      text = bits[1]
    elseif wants_map then
      text, starts, count = to_run:text_and_line_starts(source.filename)
    else
      text = tostring(to_run)
    end
    if find(text, "^#!") then text = text:gsub("^#![^\n]*\n", "") end
    -- The library files the build precompiled load from the bytecode the
    -- executable carries, when their text is the one it was made from.
    local run_lua_fn, err = bytecode_cache.load(chunk_name, text, env)
    if not run_lua_fn then run_lua_fn, err = load(text, chunk_name, "t", env) end
    if not run_lua_fn then
      explain_failed_load(env, to_run, err)
      error("Failed to compile generated code:\n"
        .. colored("bright blue", numbered_listing(text)) .. "\n\n" .. tostring(err), 0)
    end
    if wants_map then
      SOURCE_MAP[chunk_name] = make_line_map(to_run, source, starts, count)
    end
    return run_lua_fn()
  end
  error("Attempt to run unknown thing: " .. lua_rendering(to_run))
end

---------------------------------------------------------------------------------------
-- Modules.

local MAX_IMPORT_DEPTH = 998

-- The paths of the modules whose loading has begun and not yet ended.
local loading_paths = {}

-- The loads in progress are the frames running Module; their `path` locals name them.
local function path_of_frame(level)
  for i = 1, 200 do
    local name, value = debug.getlocal(level + 1, i)
    if name == nil then return nil end
    if name == "path" then return value end
  end
end

local function check_circular_import(path)
  local chain = {}
  local found = false
  -- Level 3: the caller of Module (level 1 is this function, level 2 is Module).
  for level = 3, MAX_IMPORT_DEPTH + 2 do
    local info = debug.getinfo(level, "f")
    if not info then break end
    if info.func == Module then
      local frame_path = path_of_frame(level)
      chain[#chain + 1] = frame_path
      if frame_path == path then found = true break end
    end
  end
  if not found then return end
  local imports = {}
  for i = #chain - 1, 1, -1 do imports[#imports + 1] = chain[i] end
  imports[#imports + 1] = path
  local message = "Circular import: File '" .. path .. "' imports '"
    .. table.concat(imports, "', which imports '") .. "'"
  -- Point at the statement that asked for the module: the nearest frame outside the
  -- module machinery.
  local where
  for level = 3, MAX_IMPORT_DEPTH + 2 do
    local info = debug.getinfo(level, "Slf")
    if not info then break end
    if info.func ~= Module and info.func ~= use and info.func ~= export then
      where = info
      break
    end
  end
  fail_at(where or debug.getinfo(3, "Slf"), message)
end

-- The module search path cut into its templates, once for each text it has.
local module_templates, module_path

-- The first file on the module search path that reads, as package.searchpath finds
-- it, with its text (searching and reading at once); or nil and the list of the
-- files tried, in package.searchpath's words.
local function search_module(name)
  local orvekpath = package.orvekpath or ""
  -- During start-up (the core library loading, before any program runs) the files
  -- are looked for through the listings of the path's folders, which skips the
  -- templates naming folders that are not there (./lib outside a source tree).
  if package.orvek_starting then
    local text, candidate = Files.read_on_path(orvekpath, name)
    if text then return candidate, text end
  end
  if orvekpath ~= module_path then module_templates, module_path = templates_of(orvekpath), orvekpath end
  local tried = {}
  for i = 1, #module_templates do
    local candidate = table.concat(module_templates[i].pieces, name)
    local text = Files.read(candidate)
    if text then return candidate, text end
    tried[#tried + 1] = "\n\tno file '" .. candidate .. "'"
  end
  return nil, table.concat(tried)
end

Module = function(env, name)
  if type(name) ~= "string" then
    local mt = getmetatable(name)
    local kind = type(mt) == "table" and mt.__type or type(name)
    error("A module is named by a text (its name or its path), but this is " .. tostring(kind) .. ".", 0)
  end
  -- A module loaded before under this name is that module: no search for its file.
  local loaded = package.orvekloaded
  if loaded and loaded[name] ~= nil then return loaded[name] end
  local path, text
  -- Plain comparisons: these run for every module loaded, and a pattern ending in
  -- "$" is tried at every position of the name.
  if name:sub(-4) == ".ovk" or find(name, ".lua", 1, true) then
    path = name
  else
    local found, found_text = search_module(name)
    if not found then
      -- Without the core library orvek runs outside its installation: after the
      -- places tried comes what to do about it.
      if name == "core" then
        found_text = found_text .. "\nHint: The core library was not found. Run orvek from its source tree, "
          .. "install it with 'make install', or give --no-core to run without it."
      end
      error(found_text)
    end
    path, text = found, found_text
    -- A precompiled file older than its source is stale: the source wins.
    local current = bytecode_cache.current_version(path)
    if current ~= path then path, text = current, nil end
  end
  path = path:gsub("^%./", "")
  if loaded then
    local cached = loaded[name]
    if cached == nil then cached = loaded[path] end
    if cached ~= nil then return cached end
  end
  -- Only a path that is being loaded already can close a circle; the walk over the
  -- stack then confirms it (a load that failed leaves its mark, but no frame).
  if loading_paths[path] then check_circular_import(path) end
  local module_env = env.new_environment()
  module_env.MODULE_NAME = name
  text = text or Files.read(path)
  if not text then error("Could not read the module file '" .. path .. "'", 0) end
  local code
  local whole = Source(path, 1, #text)
  file_texts[whole] = text
  if path:sub(-4) == ".lua" then
    code = LuaCode:from(whole, text)
  else
    code = OrvekCode:from(whole, text)
  end
  local outer_mark = loading_paths[path]
  loading_paths[path] = true
  local value = module_env:run(code)
  loading_paths[path] = outer_mark
  if value == nil then value = module_env end
  if loaded then
    loaded[name] = value
    loaded[path] = value
  end
  return value
end

local function imports_of(env, what)
  local imports = type(env) == "table" and import_tables[env]
  if not imports then
    error("Cannot " .. what .. " into a table that has no imports", 3)
  end
  return imports
end

use = function(env, name)
  local imports = imports_of(env, "use a module")
  local value = Module(env, name)
  if type(value) == "table" then
    for k, v in next, value do imports[k] = v end
    local rules = rawget(value, "COMPILE_RULES")
    if type(rules) == "table" then
      local rule_imports = imports_of(rawget(env, "COMPILE_RULES"), "use compile rules")
      for k, v in next, rules do rule_imports[k] = v end
    end
  end
  return value
end

local function copy_missing(from, to)
  local mt = getmetatable(to)
  if mt == nil then
    -- A plain table (an import table) is read and written directly: the same as
    -- rawget and rawset, without a call for each of its few hundred names.
    for k, v in next, from do
      if to[k] == nil then to[k] = v end
    end
    return
  elseif mt == import_mt then
    -- An environment only falls back to its imports when reading, so a plain
    -- write is a raw one (rawset is a call into C for each name).
    for k, v in next, from do
      if rawget(to, k) == nil then to[k] = v end
    end
    return
  end
  for k, v in next, from do
    if rawget(to, k) == nil then rawset(to, k, v) end
  end
end

export = function(env, name)
  local imports = imports_of(env, "export a module")
  local value = Module(env, name)
  local module_imports = type(value) == "table" and import_tables[value]
  if not module_imports then
    error("Cannot export '" .. tostring(name) .. "': the module's value is not an environment", 2)
  end
  copy_missing(module_imports, imports)
  copy_missing(value, env)
  copied_size[env] = nil
  local rules = rawget(value, "COMPILE_RULES")
  if type(rules) == "table" then
    local own_rules = rawget(env, "COMPILE_RULES")
    local rule_imports = imports_of(own_rules, "export compile rules")
    if import_tables[rules] then copy_missing(import_tables[rules], rule_imports) end
    copy_missing(rules, own_rules)
    copied_size[own_rules] = nil
  end
  return value
end

end
define_running()

---------------------------------------------------------------------------------------
-- The base environment.

local table_new = select(2, pcall(require, "table.new"))
if type(table_new) ~= "function" then table_new = function() return {} end end

-- The base environment's imports and those of its rules are filled when the driver
-- exports the core library into it (some 140 names and 180 rules): made with room
-- for them, they are not rebuilt at every doubling on the way.
local CORE_IMPORTS_ROOM = 256
local base_rules = Importer(bootstrap, table_new(0, CORE_IMPORTS_ROOM))
local base_env

-- Room an environment's imports keep for what a `use` brings in, and the room it
-- keeps for what is defined in it (the core's larger modules define up to a hundred
-- actions and rules each). A module of the core library uses up to some 80 names and
-- 170 rules, which fit beside the base environment's in tables of 256; more room
-- would double every core module's imports for nothing.
local USE_ROOM = 128
local OWN_ROOM = 128

-- A copy of `t` made at its full size at once, with room for `spare` more names:
-- grown one name at a time, a table of a few hundred names would be rebuilt at
-- every doubling.
local function copy_of(t, spare)
  local n = copied_size[t]
  if not n then
    n = 0
    for _ in next, t do n = n + 1 end
    copied_size[t] = n
  end
  local copy = table_new(0, n + spare)
  for k, v in next, t do copy[k] = v end
  return copy
end

local function new_environment()
  local env = Importer(table_new(0, OWN_ROOM), copy_of(base_env, USE_ROOM))
  env._ENV, env._G = env, env
  env.TESTS = Dict{}
  env.COMPILE_RULES = Importer(table_new(0, OWN_ROOM), copy_of(base_rules, USE_ROOM))
  return env
end

local jit = rawget(_G, "jit")
-- Its copying loops run once per module and program, over a few hundred names:
-- compiling them to machine code costs far more than it could save.
if jit then jit.off(copy_of) end
local bitops = (jit or _VERSION == "Lua 5.2") and require "bitops" or nil

base_env = Importer({
  next = next,
  inext = inext,
  unpack = unpack or table.unpack,
  setmetatable = setmetatable, rawequal = rawequal, getmetatable = getmetatable, pcall = pcall,
  yield = coroutine.yield,
  resume = coroutine.resume,
  coroutine_status_of = coroutine.status,
  coroutine_wrap = coroutine.wrap,
  coroutine_from = coroutine.create,
  error = error,
  package = package,
  os = os, require = require, tonumber = tonumber, tostring = tostring, string = string,
  xpcall = xpcall, print = print, loadfile = loadfile, rawset = rawset,
  _VERSION = _VERSION,
  collectgarbage = collectgarbage, rawget = rawget, rawlen = rawget(_G, "rawlen"), table = table,
  assert = assert, dofile = dofile, loadstring = loadstring,
  lua_type_of = type,
  select = select, math = math, io = io, load = load,
  pairs = lua_pairs,
  ipairs = ipairs,
  _ipairs = _ipairs,
  jit = jit,
  LUA_VERSION = jit and jit.version or _VERSION,
  LUA_API = _VERSION,
  Bit = bitops,
  a_List = List,
  a_Dict = Dict,
  Text = Text,
  lpeg = rawget(_G, "lpeg"), re = rawget(_G, "re"),
  Files = Files,
  SyntaxTree = SyntaxTree,
  TESTS = Dict{},
  globals = Dict{},
  LuaCode = LuaCode, OrvekCode = OrvekCode, Source = Source,
  LuaCode_from = function(source, ...) return LuaCode:from(source, ...) end,
  OrvekCode_from = function(source, ...) return OrvekCode:from(source, ...) end,
  enhance_error = error_handling.enhance_error,
  SOURCE_MAP = SOURCE_MAP,
  getfenv = getfenv,
  _1_as_orvek = renderers.tree_to_orvek,
  _1_as_inline_orvek = renderers.tree_to_inline_orvek,
  compile = compiler.compile,
  at_1_fail = fail_at,
  _1_as_text = _1_as_text,
  exit = os.exit, quit = os.exit,
  _1_parsed = _1_parsed,
  Module = Module, use = use, export = export, run = run,
  new_environment = new_environment,
}, table_new(0, CORE_IMPORTS_ROOM))
base_env._ENV, base_env._G = base_env, base_env
base_env.COMPILE_RULES = base_rules
base_env.MODULE_NAME = "orvek"

_G.SOURCE_MAP = SOURCE_MAP

return base_env
