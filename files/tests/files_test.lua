-- The Files table inside the real VM: in-memory files, standard input, listings
-- with their cache, directory making and line tables.
local T = require "testing"
local Files = require "files"
local child_process = require "child_process"

local q, write = child_process.quote, child_process.write
local function sh(cmd)
  local status = os.execute(cmd)
  assert(status == 0 or status == true, cmd)
end

local root = child_process.temp_dir()

local function sorted(list)
  local copy = {}
  for i, v in ipairs(list) do copy[i] = v end
  table.sort(copy)
  return copy
end

-- Runs a Lua chunk in a fresh orvek-lua, in `dir`, with `stdin` piped in; gives what
-- it writes to standard output.
local function child(dir, code, stdin)
  return child_process.lua_output(code, {cwd = dir, stdin = stdin or ""})
end

-- In-memory files -----------------------------------------------------------

local first = Files.spoof("one")
local second = Files.spoof("two")
T.eq("first anonymous file of the process is #0", first, "<anonymous file #0>")
T.eq("anonymous files are numbered consecutively", second, "<anonymous file #1>")
T.eq("a named registration returns its name", Files.spoof("named.ovk", "x"), "named.ovk")
T.eq("a named registration leaves the counter alone", Files.spoof("three"), "<anonymous file #2>")
T.eq("false contents mean the one argument is the contents",
  Files.spoof("four", false), "<anonymous file #3>")
T.eq("anonymous contents read back", Files.read(second), "two")
Files.spoof("named.ovk", "replaced")
T.eq("registering a name again replaces its contents", Files.read("named.ovk"), "replaced")

local disk = root .. "/on_disk.ovk"
write(disk, "from disk")
Files.spoof(disk, "from memory")
T.eq("a registered name hides the disk file", Files.read(disk), "from memory")
T.eq("a registered name lists as itself", Files.list("named.ovk"), {"named.ovk"})
T.eq("a registered name exists", Files.exists("named.ovk"), true)

-- Reading from disk ---------------------------------------------------------

write(root .. "/bytes", "a\0b\255\254\r\n")
write(root .. "/empty", "")
sh("mkdir " .. q(root .. "/a_dir"))
T.cases("read", {
  {"bytes", "a\0b\255\254\r\n"},
  {"empty", ""},
}, function(row) return Files.read(root .. "/" .. row[1]), row[2] end)
T.cases("read gives nothing", {
  {"missing"}, {"a_dir"},
}, function(row) return select("#", Files.read(root .. "/" .. row[1])), 0 end)

-- exists --------------------------------------------------------------------

sh("ln -s " .. q(root .. "/bytes") .. " " .. q(root .. "/link_to_file"))
sh("ln -s " .. q(root .. "/nowhere") .. " " .. q(root .. "/dangling"))
sh("mkfifo " .. q(root .. "/pipe"))
T.cases("exists", {
  {"bytes", true}, {"a_dir", true}, {"link_to_file", true},
  {"dangling", false}, {"missing", false}, {"pipe", false},
}, function(row) return Files.exists(root .. "/" .. row[1]), row[2] end)

-- names_in: the names a folder holds, for searches that try many names in it.
do
  local set = Files.names_in(root)
  T.eq("names_in gives a folder's names as a set",
    {set and set.bytes, set and set.a_dir, set and set.pipe, set and set.nowhere}, {true, true, true, nil})
  T.cases("names_in of what is no folder", {
    {"missing", nil}, {"missing/deeper", nil}, {"bytes", nil}, {"bytes/inside", nil},
  }, function(row) return Files.names_in(root .. "/" .. row[1]), row[2] end)
  local crowded = root .. "/crowded"
  sh("mkdir " .. q(crowded) .. " && cd " .. q(crowded) .. " && touch $(seq 1 600)")
  T.eq("a crowded folder rules nothing out", Files.names_in(crowded), false)
end

-- Listing -------------------------------------------------------------------

local tree = root .. "/tree"
sh("mkdir -p " .. q(tree .. "/sub/deeper"))
write(tree .. "/a.ovk", "")
write(tree .. "/.hidden", "")
write(tree .. "/sub/b.ovk", "")
write(tree .. "/sub/deeper/c.ovk", "")
sh("ln -s .. " .. q(tree .. "/sub/back_up"))          -- a cycle back to tree
sh("ln -s ../.. " .. q(tree .. "/sub/deeper/top"))    -- a cycle to tree's parent
sh("ln -s nowhere " .. q(tree .. "/dangling"))
sh("mkfifo " .. q(tree .. "/pipe"))

local listing = Files.list(tree)
T.eq("a tree lists every file once, links back up the tree included", sorted(listing), {
  tree .. "/.hidden", tree .. "/a.ovk", tree .. "/sub/b.ovk", tree .. "/sub/deeper/c.ovk",
})
T.ok("a listing is cached and shared", rawequal(Files.list(tree), listing))

-- A link to a directory beside it is no cycle: its files list under the link's path
-- as well as under their own, whichever of the two the directory yields first.
local twins = root .. "/twins"
sh("mkdir -p " .. q(twins .. "/real"))
write(twins .. "/real/x.ovk", "")
for _, name in ipairs({"a_link", "z_link"}) do sh("ln -s real " .. q(twins .. "/" .. name)) end
T.eq("a link to a sibling directory lists its files", sorted(Files.list(twins)), {
  twins .. "/a_link/x.ovk", twins .. "/real/x.ovk", twins .. "/z_link/x.ovk",
})
T.eq("a subdirectory's listing is cached under its own path",
  sorted(Files.list(tree .. "/sub")), {tree .. "/sub/b.ovk", tree .. "/sub/deeper/c.ovk"})
T.eq("a file lists as itself", Files.list(tree .. "/a.ovk"), {tree .. "/a.ovk"})
T.eq("a character device lists as itself", Files.list("/dev/null"), {"/dev/null"})
T.cases("what lists as false", {
  {"missing"}, {"pipe"}, {"dangling"},
}, function(row) return Files.list(tree .. "/" .. row[1]), false end)
T.eq("standard input lists as itself without being read", Files.list("-"), {"-"})

local later = tree .. "/later.ovk"
T.eq("a missing path lists as false", Files.list(later), false)
write(later, "")
T.eq("a cached false is computed again", Files.list(later), {later})

local rel = root .. "/rel"
sh("mkdir -p " .. q(rel .. "/lib/core"))
write(rel .. "/lib/core/x.ovk", "")
write(rel .. "/top.ovk", "")
T.eq("relative listings lose their leading ./", child(rel, [[
local Files = require "files"
io.write(table.concat(Files.list("./lib"), " "), "|", table.concat(Files.list("./top.ovk"), " "),
  "|", table.concat(Files.list("./lib/core"), " "))
]]), "lib/core/x.ovk|top.ovk|lib/core/x.ovk")

-- Standard input ------------------------------------------------------------

T.eq("standard input is read once and shared by stdin and -", child(root, [[
local Files = require "files"
local before = tostring(Files.exists("stdin")) .. tostring(Files.exists("-"))
local a = Files.read("stdin")
local b = Files.read("-")
io.write(before, "|", a, "|", b, "|", tostring(io.read("*a")))
]], "in\0put\n"), "truetrue|in\0put\n|in\0put\n|")

-- Making directories ---------------------------------------------------------

T.eq("make_directory succeeds once", Files.make_directory(root .. "/made"), true)
T.ok("the directory is there", Files.exists(root .. "/made"))
T.cases("make_directory failures", {
  {"made"}, {"no/such/parent"},
}, function(row)
  local ok, message = Files.make_directory(root .. "/" .. row[1])
  return {ok, type(message)}, {nil, "string"}
end)

-- Line tables ---------------------------------------------------------------

T.cases("get_line_starts", {
  {"", {1}}, {"a\nb", {1, 3}}, {"a\n", {1, 3}}, {"a\r\nb", {1, 4}}, {"a\rb", {1}},
}, function(row) return Files.get_line_starts(row[1]), row[2] end)
local shown = setmetatable({}, {__tostring = function() return "x\ny" end})
T.eq("a value that is not a text is converted first", Files.get_line_starts(shown), {1, 3})
T.ok("equal texts share one cached list",
  rawequal(Files.get_line_starts("p\nq" .. ("r"):rep(3)), Files.get_line_starts("p\nqrrr")))
T.cases("get_line_number", {
  {"a\nb", 2, 1}, {"a\nb", 3, 2}, {"a\nb", 0, 0}, {"a\nb", 99, 2}, {"a\nb", 1, 1},
}, function(row) return Files.get_line_number(row[1], row[2]), row[3] end)
T.cases("get_line", {
  {"a\nb\n", 1, "a"}, {"a\nb\n", 2, "b"}, {"a\nb", 1, "a"}, {"a\n\nb\n", 2, ""},
  {"a\r\nb\n", 1, "a\r"}, {"a\rb\n", 1, "a\rb"},
}, function(row) return Files.get_line(row[1], row[2]), row[3] end)
-- A line is the text up to the next line's start, so the last line of a text (the
-- empty one after a final line break, or one without a break) gives nothing.
T.cases("get_line beyond the text or on its last line gives nothing", {
  {"a\nb\n", 4}, {"a", 0}, {"a", 2}, {"a\nb\n", 3}, {"a\nb", 2}, {"a", 1}, {"", 1},
}, function(row) return select("#", Files.get_line(row[1], row[2])), 0 end)
T.raises("get_line_number wants a position", function() Files.get_line_number("a", "x") end,
  "number expected")

-- copy_permissions gives the second file the first one's mode bits.
do
  write(root .. "/mode_from", "x")
  write(root .. "/mode_to", "y")
  sh("chmod 741 " .. q(root .. "/mode_from") .. " && chmod 600 " .. q(root .. "/mode_to"))
  local copied = Files.copy_permissions(root .. "/mode_from", root .. "/mode_to")
  local p = assert(io.popen("stat -c %a " .. q(root .. "/mode_to")))
  T.eq("copy_permissions copies the mode", {copied, p:read("*l")}, {true, "741"})
  p:close()
  local none, why = Files.copy_permissions(root .. "/no_such_file", root .. "/mode_to")
  T.eq("copy_permissions from a missing file gives nil and a reason", {none, type(why)}, {nil, "string"})
end

-- Search paths: the binding hands the cut templates over as plain tables.
T.eq("path_templates gives pieces, directory and skip for each template",
  Files.path_templates("./lib/?.lua;;/?/init.ovk;x"),
  {{pieces = {"./lib/", ".lua"}, dir = "./lib", skip = 6},
   {pieces = {"/", "/init.ovk"}, dir = "/", skip = 1},
   {pieces = {"x"}, dir = ".", skip = 0}})
T.eq("grammar_path derives the grammar templates", Files.grammar_path("./lib/?.lua;/opt/x/?.ovk"),
  "./?.peg;/opt/x/?.ovk;./lib/?.peg;/opt/x/?.peg")

-- Reading along a search path: the first template whose file reads wins; a name
-- that the listing of its directory lacks is not tried, even when it is an
-- in-memory file; a template given twice is tried once.
do
  local dir = root .. "/search"
  sh("mkdir -p " .. q(dir .. "/a") .. " " .. q(dir .. "/b/g.1"))
  write(dir .. "/b/g.1.peg", "from b")
  write(dir .. "/a/g.2.peg", "from a")
  write(dir .. "/b/g.1/init.lua", "from b's folder")
  Files.spoof(dir .. "/missing/g.1.peg", "from memory")
  local path = table.concat({dir .. "/missing/?.peg", dir .. "/a/?.peg", dir .. "/b/?/init.lua",
    dir .. "/a/?.peg", dir .. "/b/?.peg"}, ";")
  T.cases("read_on_path", {
    {name = "a later template's file", "g.1", {"from b's folder", dir .. "/b/g.1/init.lua"}},
    {name = "the first template that reads", "g.2", {"from a", dir .. "/a/g.2.peg"}},
    {name = "nothing found", "g.3", {}},
  }, function(row) return {Files.read_on_path(path, row[1])}, row[2] end)
  -- Calls along different paths, one after another, each follow their own path.
  local other = dir .. "/b/?.peg;" .. dir .. "/a/?.peg"
  T.cases("read_on_path along alternating paths", {
    {name = "the second path", other, "g.1", {"from b", dir .. "/b/g.1.peg"}},
    {name = "the first path again", path, "g.1", {"from b's folder", dir .. "/b/g.1/init.lua"}},
    {name = "a path that names nothing", dir .. "/none/?.peg", "g.2", {}},
    {name = "the second path again", other, "g.2", {"from a", dir .. "/a/g.2.peg"}},
  }, function(row) return {Files.read_on_path(row[1], row[2])}, row[3] end)
end

sh("rm -rf " .. q(root))
T.done()
