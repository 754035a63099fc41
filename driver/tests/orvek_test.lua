-- The command line of the main module: flags, file items, program arguments,
-- leftovers, usage and version, the search path and the guard. The driver runs
-- against small stand-ins for the environment and files, so only its own decisions
-- are observed: which files run, in which order, with which settings.
local T = require "testing"

local real = {
  exit = os.exit, print = print, arg = arg,
  ORVEK_VERSION = rawget(_G, "ORVEK_VERSION"), COLOR_ENABLED = rawget(_G, "COLOR_ENABLED"),
}

-- The record of one run of the driver.
local log

local function stand_ins()
  local spoofs = 0
  package.loaded.files = nil
  package.preload.files = function()
    return {
      spoof = function(text)
        local name = "<anonymous file #" .. spoofs .. ">"
        spoofs = spoofs + 1
        log.spoofed[name] = text
        return name
      end,
      read = function(name) return log.spoofed[name] or ("text of " .. name) end,
    }
  end
  package.loaded.code_obj = nil
  package.preload.code_obj = function()
    local function class()
      local c = {}
      function c.from(_, source, text) return setmetatable({source = source, text = text}, c) end
      function c.is_instance(_, x) return getmetatable(x) == c end
      return c
    end
    return {Source = function(name, start, stop) return {filename = name, start = start, stop = stop} end,
      LuaCode = class(), OrvekCode = class()}
  end
  package.loaded.orvek_environment = nil
  package.preload.orvek_environment = function()
    local base = {}
    function base.new_environment()
      local env = {}
      function env.run(self, code)
        log.runs[#log.runs + 1] = {self.MODULE_NAME, self.WAS_RUN_DIRECTLY, code.text}
      end
      return env
    end
    function base.export(_, name) log.exports[#log.exports + 1] = name end
    log.base = base
    return base
  end
  package.loaded.error_handling = nil
  package.preload.error_handling = function()
    return {guard = function(fn) log.default_guard = true; fn() end}
  end
  package.loaded.test_guard = nil
  package.preload.test_guard = function()
    return {call = function(fn) log.guarded = true; fn() end}
  end
end

local driver = assert(loadfile("driver/orvek.lua"))

-- Runs the driver with these arguments; returns the log.
local function drive(args)
  log = {spoofed = {}, runs = {}, exports = {}, out = {}}
  stand_ins()
  arg = {[0] = "orvek"}
  for i, a in ipairs(args) do arg[i] = a end
  print = function(...)
    local parts = {}
    for i = 1, select("#", ...) do parts[i] = tostring((select(i, ...))) end
    log.out[#log.out + 1] = table.concat(parts, "\t")
  end
  os.exit = function(status) error({exit = status}, 0) end
  local ok, err = pcall(driver)
  print, os.exit, arg = real.print, real.exit, real.arg
  if not ok then
    if type(err) == "table" and err.exit then log.status = err.exit else log.error = err end
  end
  return log
end

-- The files that ran, as "name" (or the -e text for spoofed names).
local function ran(l)
  local names = {}
  for _, r in ipairs(l.runs) do names[#names + 1] = r[1] end
  return names
end

local NO_CORE = "--no-core"

T.cases("file items", {
  {name = "one file", {NO_CORE, "a.ovk"}, {"a.ovk"}},
  {name = "a second name is an extra", {NO_CORE, "a.ovk", "b.ovk"}, {"a.ovk"}},
  {name = "files closed by --", {NO_CORE, "a.ovk", "b.ovk", "--"}, {"a.ovk", "b.ovk"}},
  {name = "-m with --", {NO_CORE, "-m", "a.ovk", "b.ovk", "--"}, {"a.ovk", "b.ovk"}},
  {name = "-m without -- is the file", {NO_CORE, "-m", "a.ovk", "b.ovk"}, {"-m"}},
  {name = "-e texts numbered in order", {NO_CORE, "-m", "-e", "A", "-e", "B", "--"},
    {"<anonymous file #0>", "<anonymous file #1>"}},
  {name = "-O without digits is the file", {NO_CORE, "-O", "x.ovk"}, {"-O"}},
  {name = "-d as the last argument is the file", {NO_CORE, "-d"}, {"-d"}},
  {name = "flags before the file", {"-O2", "--no-core", "a.ovk"}, {"a.ovk"}},
}, function(row)
  return ran(drive(row[1])), row[2]
end)

T.eq("-e text is read back from the in-memory file",
  drive({NO_CORE, "-e", "say 1"}).runs[1], {"<anonymous file #0>", true, "say 1"})

T.cases("program arguments", {
  {name = "flags and extras", {NO_CORE, "prog.ovk", "-x", "--name=Bob", "--flag", "rest", "-y"},
    {x = true, name = "Bob", flag = true, extras = {"rest", "-y"}}},
  {name = "--key= is an extra", {NO_CORE, "p.ovk", "--a", "--key=", "--b"},
    {a = true, extras = {"--key=", "--b"}}},
  {name = "short group gives one pair a letter", {NO_CORE, "p.ovk", "-ab"},
    {a = true, b = true, extras = {}}},
  {name = "later pair wins", {NO_CORE, "p.ovk", "--k=1", "--k=2"}, {k = "2", extras = {}}},
  {name = "extras key replaced by the extras", {NO_CORE, "p.ovk", "--extras=x", "y"},
    {extras = {"y"}}},
  {name = "no arguments", {NO_CORE}, {extras = {}}},
  {name = "-x1 is not a flag", {NO_CORE, "p.ovk", "-x1", "-y"}, {extras = {"-x1", "-y"}}},
}, function(row)
  return drive(row[1]).base.COMMAND_LINE_ARGS, row[2]
end)

local usage_first = "Orvek Compiler"
T.cases("usage, version and leftovers", {
  {name = "--help", {"--help"}, {status = 1, first = usage_first}},
  {name = "-sh asks for help", {"-sh", "a.ovk"}, {status = 1, first = usage_first}},
  {name = "help wins over version", {"--version", "--help"}, {status = 1, first = usage_first}},
  {name = "--version", {"--version"}, {status = 0, first = "7.0.0"}},
  {name = "empty argument after a file", {"a.ovk", ""},
    {status = 1, first = "Didn't understand: \3"}},
  {name = "--helpx is not a flag but a program flag", {"--helpx"}, {first = nil}},
}, function(row)
  local l = drive(row[1])
  return {status = l.status, first = l.out[1] and l.out[1]:match("^[^\n]*")}, row[2]
end)

do
  local l = drive({"--help"})
  local lines = {}
  for line in (l.out[1] .. "\n"):gmatch("([^\n]*)\n") do lines[#lines + 1] = line end
  T.eq("usage is 17 lines and ends with an empty line", {#lines, lines[17], lines[18]},
    {18, "    <file> The Orvek file to run (can be \"-\" to use stdin).", ""})
  T.ok("usage names the options", lines[3]:find("[-V version] [--help | -h]", 1, true) ~= nil)
end

T.cases("defaults", {
  {name = "empty argument after the flags is consumed", {NO_CORE, ""},
    function(l) return {l.status, l.out[1]} end, {}},
  {name = "core exported unless --no-core", {"a.ovk"},
    function(l) return l.exports end, {"core"}},
  {name = "--no-core skips it", {NO_CORE, "a.ovk"}, function(l) return l.exports end, {}},
  {name = "optimisation defaults to 1", {NO_CORE, "a.ovk"},
    function(l) return l.base.OPTIMIZATION end, 1},
  {name = "-O2", {NO_CORE, "-O2", "a.ovk"}, function(l) return l.base.OPTIMIZATION end, 2},
  {name = "-O 2", {NO_CORE, "-O", "2", "a.ovk"}, function(l) return l.base.OPTIMIZATION end, 2},
  {name = "-O given twice keeps the last", {NO_CORE, "-O3", "-O0", "a.ovk"},
    function(l) return l.base.OPTIMIZATION end, 0},
  {name = "file runs directly with its name", {NO_CORE, "a.ovk"},
    function(l) return l.runs[1] end, {"a.ovk", true, "text of a.ovk"}},
  {name = "the default guard", {NO_CORE, "a.ovk"},
    function(l) return {l.default_guard, l.guarded} end, {true, nil}},
  {name = "a named guard's first present field", {NO_CORE, "-d", "test_guard", "a.ovk"},
    function(l) return {l.default_guard, l.guarded, #l.runs} end, {nil, true, 1}},
  {name = "-dnil runs unguarded", {NO_CORE, "-dnil", "a.ovk"},
    function(l) return {l.default_guard, #l.runs} end, {nil, 1}},
}, function(row)
  return row[2](drive(row[1])), row[3]
end)

-- Without a file the interactive tool is looked up on the search path; whether or not
-- it is installed yet, the name it runs (or the names tried) show the lookup.
do
  local l = drive({NO_CORE, "-O0"})
  local named = l.runs[1] and l.runs[1][1]
    or tostring(l.error):match("no file '(%./lib/tools/repl%.ovk)'")
  T.eq("no file runs tools/repl from the search path", named, "./lib/tools/repl.ovk")
end

-- The search path at each level.
T.cases("search path", {
  {{NO_CORE, "a.ovk"}, "./lib/?.lua;./lib/?/init.lua;./lib/?.ovk;./lib/?/init.ovk;"
    .. "/opt/orvek/?.lua;/opt/orvek/?/init.lua;/opt/orvek/?.ovk;/opt/orvek/?/init.ovk;"
    .. "./?.lua;./?/init.lua;./?.ovk;./?/init.ovk"},
  {{NO_CORE, "-O0", "a.ovk"},
    "./lib/?.ovk;./lib/?/init.ovk;/opt/orvek/?.ovk;/opt/orvek/?/init.ovk;./?.ovk;./?/init.ovk"},
}, function(row)
  drive(row[1])
  return package.orvekpath, row[2]
end)

-- The colour decision follows the kind of native module the VM loads: only with
-- ".dll" modules is the console module asked, and colours are on exactly when it loads
-- and its call succeeds. The code page switch is tried on Windows (a VM whose paths
-- use "\\") whatever the outcome, and may fail; elsewhere the command does not
-- exist, and running it would print the shell's complaint and leave a file "nul".
local function enabling(result)
  return function()
    return function()
      if result == "fails" then error("Failed to initialize colors.") end
      return true
    end
  end
end
local WINDOWS_CONFIG = "\\\n;\n?\n!\n-\n"
T.cases("colours by native-module kind", {
  {name = "so: no console set-up", "./?.so;/usr/lib/?.so", enabling("fails"), {true, nil}},
  {name = "so wins over dll", "./?.dll;./?.so", enabling("fails"), {true, nil}},
  {name = "neither: colours stay on", "/x/?.xyz", enabling("fails"), {true, nil}},
  {name = "dll, console module missing", "/no/such/dir/?.dll", nil, {false, "chcp 65001>nul"},
    config = WINDOWS_CONFIG},
  {name = "dll, enabling fails", ".\\?.dll", enabling("fails"), {false, "chcp 65001>nul"},
    config = WINDOWS_CONFIG},
  {name = "dll, enabling succeeds", ".\\?.dll", enabling("works"), {true, "chcp 65001>nul"},
    config = WINDOWS_CONFIG},
  {name = "dll, the code page command fails", ".\\?.dll", enabling("works"), {true, "chcp 65001>nul"},
    chcp_fails = true, config = WINDOWS_CONFIG},
  {name = "dll on a system with / paths: no code page command", "/no/such/dir/?.dll", nil,
    {false, nil}},
}, function(row)
  local saved_cpath, saved_execute, saved_config = package.cpath, os.execute, package.config
  local commands = {}
  package.cpath = row[1]
  package.config = row.config or "/\n;\n?\n!\n-\n"
  os.execute = function(command)
    commands[#commands + 1] = command
    if row.chcp_fails then error("no such command") end
  end
  package.loaded.tintara, package.preload.tintara = nil, row[2]
  local l = drive({NO_CORE, "a.ovk"})
  package.cpath, os.execute, package.config = saved_cpath, saved_execute, saved_config
  package.loaded.tintara, package.preload.tintara = nil, nil
  return {l.base and l.base.COLOR_ENABLED, commands[1], #l.runs}, {row[3][1], row[3][2], 1}
end)

_G.ORVEK_VERSION, _G.COLOR_ENABLED = real.ORVEK_VERSION, real.COLOR_ENABLED
T.done()
