-- The main module: start-up, the command line, the module search path and the guard,
-- then the run function that exports the core library and treats each input file in
-- its mode (syntax check, compile to Lua, verbose run or plain run).

ORVEK_VERSION = {7, 0, 0}

-- Start-up code runs once: compiling its loops to machine code costs more than it
-- saves. The compiler is switched on again before the program itself is handled.
local jit = rawget(_G, "jit")
if jit then jit.off() end
-- Nearly everything start-up makes (modules, grammars, the core library's rules)
-- lives for the whole run, so collecting garbage meanwhile would only walk it again
-- and again. The collector runs again, as usual, from the moment the program is
-- handled.
collectgarbage("stop")

local lib_type = (package.cpath:match("?%.(so)") or package.cpath:match("?%.(dll)"))

COLOR_ENABLED = true
if lib_type == "dll" then
  local ok, enable_colors = pcall(require, "tintara")
  COLOR_ENABLED = false
  if ok and pcall(enable_colors) then COLOR_ENABLED = true end
  -- The code page command exists only on Windows; elsewhere the shell would
  -- complain on standard error and its redirection would leave a file named nul.
  if package.config:sub(1, 1) == "\\" then pcall(os.execute, "chcp 65001>nul") end
end

local containers = require "containers"
local List, Dict = containers.List, containers.Dict
List(ORVEK_VERSION)
require "text"
require "builtin_metatables"

-- `re` is only looked for here and loaded when it is first used: it builds its own
-- grammar as it loads, which costs a tenth of start-up, and a run whose grammars come
-- compiled in the executable never needs it.
local function lazy_re()
  local proxy = {}
  return setmetatable(proxy, {__index = function(_, key)
    local real = require "re"
    setmetatable(proxy, nil)
    for name, value in pairs(real) do proxy[name] = value end
    return real[key]
  end})
end

do
  local ok_lpeg, lpeg_module = pcall(require, "lpeg")
  local ok_re = package.loaded.re ~= nil or package.preload.re ~= nil
    or package.searchpath("re", package.path) ~= nil or package.searchpath("re", package.cpath) ~= nil
  if not (ok_lpeg and ok_re) then
    print("Error: unable to find the 'lpeg' Lua module. Please install LPeg, published at "
      .. "http://www.inf.puc-rio.br/~roberto/lpeg/ (on Debian or Ubuntu: "
      .. "'apt-get install lua-lpeg'; with LuaRocks: 'luarocks install lpeg').")
    os.exit(1)
  end
  lpeg, re = lpeg_module, package.loaded.re or lazy_re()
end

local Files = require "files"
local code_obj = require "code_obj"
local Source, LuaCode, OrvekCode = code_obj.Source, code_obj.LuaCode, code_obj.OrvekCode

local usage = table.concat({
  "Orvek Compiler",
  "",
  "Usage: (orvek | orvek-lua driver/orvek.lua) [-V version] [--help | -h] [--version] "
    .. "[-O optimization level] [-v] [-c] [-s] [-d debugger] [--no-core] "
    .. "[(file | -t tool | -e \"orvek code...\" | files... -- ) [orvek args...]]",
  "",
  "OPTIONS",
  "    -t <tool> Run a tool.",
  "    -e Execute the specified string.",
  "    -O <level> Run the compiler with the given optimization level "
    .. "(>0: use precompiled .lua versions of Orvek files, when available).",
  "    -v Verbose: print compiled lua code.",
  "    -c Compile the input files into a .lua files.",
  "    -s Check the input files for syntax errors.",
  "    -d <debugger> Attempt to use the specified debugger to wrap the main body of execution.",
  "    -h/--help Print this message.",
  "    --version Print the version number and exit.",
  "    --no-core Skip loading the Orvek core by default.",
  "    -V specify which Orvek version is desired.",
  "    <file> The Orvek file to run (can be \"-\" to use stdin).",
  "",
}, "\n")

---------------------------------------------------------------------------------------
-- The command line. The arguments are joined with the byte 3 (one more at the end)
-- and matched by one grammar: launcher flags, the file items, then the program's own
-- flags and extra arguments; whatever is left over was not understood.

-- Names of the "-e" programs, which compile to standard output.
local spoofed_names = {}

local command_line = require "command_line"
local command_line_defs = command_line.defs(function(text)
  local name = Files.spoof(text)
  spoofed_names[name] = true
  return name
end)
-- The executable carries this grammar compiled (see grammar_cache).
local command_line_grammar = require("grammar_cache").find(command_line.grammar, command_line_defs)
  or re.compile(command_line.grammar, command_line_defs)

local joined = table.concat(arg, "\3", 1, #arg) .. "\3"
local args, stop = command_line_grammar:match(joined)
local leftover = stop and joined:sub(stop) or joined
if leftover ~= "" or args.help then
  if leftover ~= "" then print("Didn't understand: " .. leftover) end
  print(usage)
  os.exit(1)
end
if args.version then
  print(table.concat(ORVEK_VERSION, "."))
  os.exit(0)
end

local COMMAND_LINE_ARGS = Dict{}
for _, pair in ipairs(args.orvek_args) do COMMAND_LINE_ARGS[pair.key] = pair.value end
COMMAND_LINE_ARGS.extras = List(args.orvek_args.extras)

local OPTIMIZATION = args.optimization or 1

---------------------------------------------------------------------------------------
-- The search path: precompiled Lua is preferred to source when optimising.

local ORVEK_PACKAGEPATH = "/opt/orvek"
do
  local suffixes = OPTIMIZATION > 0 and {"?.lua", "?/init.lua", "?.ovk", "?/init.ovk"}
    or {"?.ovk", "?/init.ovk"}
  local templates = {}
  for _, dir in ipairs({"./lib", ORVEK_PACKAGEPATH, "."}) do
    for _, suffix in ipairs(suffixes) do templates[#templates + 1] = dir .. "/" .. suffix end
  end
  package.orvekpath = table.concat(templates, ";")
  package.orvekloaded = Dict{}
  -- While this is set no program code has run, so no file on the search path can
  -- have appeared since its folders were first listed (see the environment's
  -- module search).
  package.orvek_starting = true
end

-- Without its grammar files nothing can run; that is an installation problem, so the
-- user gets where the files were looked for instead of a traceback through the loader.
local base_env
do
  local missing
  local loaded, env_or_err = xpcall(require, function(err)
    missing = tostring(err):match("No PEG file found for Orvek version %d+")
    return missing or debug.traceback(err, 2)
  end, "orvek_environment")
  if not loaded then
    if not missing then error(env_or_err, 0) end
    io.stderr:write("Error: ", missing, ". Orvek looks for its grammar files (orvek.N.peg) in ./lib and in ",
      ORVEK_PACKAGEPATH, "; run it from the source tree or install it with 'make install'.\n")
    os.exit(1)
  end
  base_env = env_or_err
end
local compiler = require "orvek_compiler"
base_env.ORVEK_VERSION = ORVEK_VERSION
base_env.COMMAND_LINE_ARGS = COMMAND_LINE_ARGS
base_env.OPTIMIZATION = OPTIMIZATION
base_env.ORVEK_PACKAGEPATH = ORVEK_PACKAGEPATH
base_env.COLOR_ENABLED = COLOR_ENABLED

---------------------------------------------------------------------------------------
-- The run function.

local function read_source(name)
  local text = Files.read(name)
  if not text then error("Could not find file '" .. name .. "'", 0) end
  return text
end

-- Each chunk is compiled for the version its file is marked with, as a plain run
-- does, so that a file written for an older version compiles (-c) and shows (-v)
-- the code it runs with, upgraded.
local function chunks_of(tree)
  if tree.type ~= "FileChunks" then return {tree} end
  for i = 1, #tree do
    if type(tree[i]) == "table" and tree[i].version == nil then tree[i].version = tree.version end
  end
  return tree
end

-- With `owned` nothing else holds the chunk's tree, so the compiler lets its
-- statements go as it compiles them.
local function compiled_chunk(env, chunk, name, number, owned)
  if owned then compiler.consume(chunk) end
  local lua = env:compile(chunk)
  lua:declare_locals()
  lua:prepend(number > 1 and "\n" or "", "-- File " .. name .. " chunk #" .. number .. "\n")
  return lua
end

local function first_error(tree)
  local walk = tree:depth_first()
  while true do
    local ok, node = coroutine.resume(walk)
    if not ok then error(node, 0) end
    if node == nil then return nil end
    if type(node) == "table" and node.type == "Error" then return node end
  end
end

local function check_syntax(name)
  local text = read_source(name)
  -- A Lua file runs as Lua, so it is checked as Lua: by the VM's compiler, with a
  -- first #! line emptied (not removed, so the lines keep their numbers).
  if name:match("%.lua$") then
    local compiled, why = load((text:gsub("^#![^\n]*", "", 1)), "@" .. name, "t")
    if not compiled then
      -- The VM shortens a long file name in its message ("...dir/prog.lua:4:"): the
      -- message names the file as it was given.
      local line, rest = why:match("^.-:(%d+): (.*)$")
      if line then why = name .. ":" .. line .. ": " .. rest end
      error(why, 0)
    end
    print("Parse succeeded: " .. name)
    return
  end
  local tree = base_env._1_parsed(OrvekCode:from(Source(name, 1, #text), text))
  local bad = type(tree) == "table" and first_error(tree)
  -- Compiling an Error node raises its parse-error box, as a run of the file would.
  if bad then base_env:compile(bad) end
  print("Parse succeeded: " .. name)
end

-- Where compiled Lua goes: beside a ".ovk" source; standard output for standard input
-- and "-e" programs; any other name gets ".lua" appended, so the input is never
-- overwritten.
local function compile_target(name)
  if name == "stdin" or name == "-" or spoofed_names[name] then return nil end
  if name:match("%.ovk$") then return (name:gsub("%.ovk$", ".lua")) end
  return name .. ".lua"
end

-- A name beside `target` that no file has yet: a file of the user's is never
-- overwritten, and two compiles of the same file at once write to files of their
-- own (the address of a fresh table differs from process to process).
local function temp_name_beside(target)
  local tag = tostring({}):match("0x(%x+)") or tostring(os.time())
  for n = 0, 99 do
    local candidate = ("%s.%s%s.tmp"):format(target, tag, n > 0 and ("-" .. n) or "")
    local existing = io.open(candidate, "rb")
    if not existing then return candidate end
    existing:close()
  end
  error("Could not write the compiled file: no free temporary name beside " .. target, 0)
end

-- The output is written to a temporary file beside the target and renamed into place
-- only when every chunk compiled and ran, so a failure leaves an existing .lua intact.
local function compile_file(name)
  local text = Files.read(name)
  if not text then error("Could not find file '" .. name .. "'") end
  if name:match("%.lua$") then error("Cannot compile a lua file (expected a orvek file as input)") end
  local target = compile_target(name)
  local temp = target and temp_name_beside(target)
  if temp then
    local probe, why = io.open(temp, "w")
    if not probe then error("Could not write the compiled file: " .. tostring(why), 0) end
    probe:close()
    os.remove(temp)
  end
  local env = base_env.new_environment()
  env.MODULE_NAME = name
  local tree = env._1_parsed(OrvekCode:from(Source(name, 1, #text), text))
  -- Standard output takes each chunk as soon as it has run; a file gets them all at
  -- the end.
  local out = {}
  local function emit(piece)
    if temp then out[#out + 1] = piece else io.write(piece) end
  end
  if tree.shebang then
    -- A shebang kept without its line end would swallow the first chunk's header.
    local shebang = tostring(tree.shebang)
    emit(shebang:match("\n$") and shebang or shebang .. "\n")
  end
  local chunks = chunks_of(tree)
  for i = 1, #chunks do
    local lua = compiled_chunk(env, chunks[i], name, i, true)
    chunks[i] = false
    if args.verbose then print(lua) end
    -- The code that runs is the code written out: compiling the chunk a second
    -- time to run it would double the work and could run something else.
    env:run(lua)
    emit(tostring(lua))
    emit("\n")
  end
  if temp then
    local file, why = io.open(temp, "w")
    if not file then error("Could not write the compiled file: " .. tostring(why), 0) end
    local written, write_error = file:write(table.concat(out))
    file:close()
    local renamed, rename_error
    if written then renamed, rename_error = os.rename(temp, target) end
    if not renamed then
      os.remove(temp)
      -- The VM names the temporary in a failed rename; the user knows only the target
      -- (a folder of that name is "x.lua: Is a directory", not the temporary).
      if written then
        rename_error = target .. ": " .. tostring(rename_error):gsub("^.-: ", "", 1)
      end
      error("Could not write the compiled file: " .. tostring(write_error or rename_error), 0)
    end
  end
  local shown = target or (name == "stdin" and "stdin" or "stdout")
  print(("Compiled %-25s -> %s"):format(name, shown))
end

local function verbose_run(name)
  local env = base_env.new_environment()
  env.MODULE_NAME = name
  env.WAS_RUN_DIRECTLY = true
  local text = read_source(name)
  if name:match("%.lua$") then
    local lua = LuaCode:from(Source(name, 1, #text), text)
    print(lua)
    env:run(lua)
    return
  end
  local tree = env._1_parsed(OrvekCode:from(Source(name, 1, #text), text))
  local chunks = chunks_of(tree)
  for i = 1, #chunks do
    local lua = compiled_chunk(env, chunks[i], name, i)
    print(lua)
    env:run(lua)
  end
end

local function plain_run(name)
  local text = read_source(name)
  local code
  if name:match("%.lua$") then
    code = LuaCode:from(Source(name, 1, #text), text)
  else
    code = OrvekCode:from(Source(name, 1, #text), text)
  end
  local env = base_env.new_environment()
  env.MODULE_NAME = name
  env.WAS_RUN_DIRECTLY = true
  env:run(code)
end

local function run()
  if not args.no_core then base_env:export("core") end
  -- From here on programs run, and may write the files they then use.
  package.orvek_starting = nil
  -- As if a collection had just ended: the next cycle begins once the heap has grown
  -- by the usual pause beyond what start-up left, instead of at once, when it would
  -- only walk start-up's objects again while a short program runs.
  collectgarbage("restart", -1)
  if jit then jit.on() end
  local files = {}
  for i, item in ipairs(args.files) do
    local tool = item:match("^orvek://(.*)%.ovk")
    if tool then
      local path, tried = package.searchpath(tool, package.orvekpath, "/", "/")
      if not path then
        -- Nothing has run yet: the user only needs to know the name was wrong and
        -- where it was looked for, not the driver's own traceback.
        io.stderr:write(("No tool named '%s' was found. It was looked for in:%s\n")
          :format(tool:match("^tools/(.*)") or tool, tried))
        os.exit(1)
      end
      -- A precompiled tool older than its source is stale: the source wins, as it
      -- does for modules.
      files[i] = require("bytecode_cache").current_version(path)
    else
      files[i] = item
    end
  end
  for _, name in ipairs(files) do
    if args.check_syntax then
      check_syntax(name)
    elseif args.compile then
      compile_file(name)
    elseif args.verbose then
      verbose_run(name)
    else
      plain_run(name)
    end
  end
  -- Output that could not be written (a full disk, a closed stream) must not end in
  -- a run that reports success: what is still buffered goes out now, and a failure
  -- ends the run like any other error.
  local flushed, why = io.stdout:flush()
  if not flushed then error("Could not write to standard output: " .. tostring(why), 0) end
end

---------------------------------------------------------------------------------------
-- The guard: "-d nil" runs unguarded; otherwise the named module (error_handling by
-- default) supplies it.

local guard
if args.debugger == "nil" then
  guard = function(fn) return fn() end
else
  local debugger = require(args.debugger or "error_handling")
  if type(debugger) == "function" then
    guard = debugger
  elseif type(debugger) == "table" then
    guard = debugger.guard or debugger.call or debugger.wrap or debugger.run
  end
  guard = guard or function(fn) return fn() end
end

return guard(run)
