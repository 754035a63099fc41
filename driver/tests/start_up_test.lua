-- What a start-up loads, seen from a fresh orvek: LPeg's `re` module only once
-- something uses it, and then `re` works as the module itself does.
local T = require "testing"
local child_process = require "child_process"

local function run(program, flag)
  local argv = {child_process.orvek, "-e", program}
  if flag then table.insert(argv, 2, flag) end
  local status, out = child_process.run(argv, {timeout = 60})
  return status, out
end

-- The grammar image lets a run parse without `re`; a build without one compiles
-- the grammars with `re` at start-up, so there is nothing to check then. Without
-- the core, a library file edited since the build (parsed then) cannot load it either.
local status, out = run('lua> "print(package.loaded.re == nil, '
  .. 'require(\'grammar_image\').embedded() ~= nil)"', "--no-core")
T.eq("the probe runs", status, 0)
local carried = out:match("true$") or out:match("true\n$")
if carried then
  T.eq("re is not loaded by a start-up that parses with the grammar image",
    out:match("^(%a+)"), "true")
end

status, out = run(table.concat({
  'lua> "print(re.match(\'hello world\', \'{%a+}\'))"',
  'lua> "print(re.find(\'a1\', \'[0-9]\'), rawequal(re.compile, require(\'re\').compile))"',
  'lua> "print(re.gsub(\'a-b\', \'[-]\', \'+\'))"',
}, "\n"))
T.eq("re's functions through the global", {status, out}, {0, "hello\n2\ttrue\na+b\n"})

-- A method call spread over lines matches its indentation with a back reference,
-- one of the functions `re` puts into compiled grammars.
status, out = run("$x = [1]\n$x,\n    add 2\n    add 3\nsay $x\n")
T.eq("a back reference in the grammar works", {status, out}, {0, "[1, 2, 3]\n"})

-- Nearly every file of more than one line meets that back reference; the restored
-- grammar matches it without loading `re`, whose own grammar costs a third of a
-- short run.
if carried then
  status, out = run("$x = [1]\n$x,\n    add 2\nsay $x\nlua> \"print(package.loaded.re == nil)\"\n")
  T.eq("a back reference leaves re unloaded", {status, out}, {0, "[1, 2]\ntrue\n"})
end

-- Start-up looks for the core's files through listings of the search path's folders;
-- a module file the program writes itself must still be found, also in a folder
-- that was looked in (by the failed first use) before the file was there.
do
  local dir = child_process.temp_dir()
  local root = assert(io.popen("pwd")):read("*l")
  assert(os.execute(("ln -s %s %s"):format(child_process.quote(root .. "/lib"),
    child_process.quote(dir .. "/lib"))))
  child_process.write(dir .. "/main.ovk",
    'try: use "made"\nwrite "say \\"made while running\\"" to file "made.ovk"\nuse "made"\n')
  local made_status, made_out = child_process.run({child_process.orvek, "main.ovk"},
    {cwd = dir, timeout = 60})
  T.eq("a module the program writes is found", {made_status, made_out}, {0, "made while running\n"})
  child_process.remove_dir(dir)
end

T.done()
