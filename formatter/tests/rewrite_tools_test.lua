-- The tools that rewrite files (format -i, upgrade -i) against the built executable:
-- what ends up in the file, what is left alone, and that no stray file is made
-- beside it or in the working folder.
local T = require "testing"

local child_process = require "child_process"

local root = assert(io.popen("pwd")):read("*l")
local dir = child_process.temp_dir()
-- The tools run in the scratch folder, finding the library through a link to it.
assert(os.execute("ln -s " .. child_process.quote(root .. "/lib") .. " " .. child_process.quote(dir .. "/lib")))

local function path(name) return dir .. "/" .. name end
local function write(name, text) child_process.write(path(name), text) end
local function read(name) return child_process.read(path(name)) end

local function listing() return child_process.listing(dir) end

local function run(args, stdin)
  local argv = {child_process.orvek}
  for _, a in ipairs(args) do argv[#argv + 1] = a end
  return child_process.run(argv, {cwd = dir, stdin = stdin})
end

local messy = "say   (1+2)\n$l = [1,2]\n"
local tidy = "say (1 + 2)\n$l = [1, 2]\n"

T.cases("in-place rewrites", {
  -- tool, file text, what the file holds afterwards, exit status
  {"format", "messy.ovk", messy, tidy, 0},
  {"format", "tidy.ovk", tidy, tidy, 0},
  {"format", "broken.ovk", "say (1 +\n", "say (1 +\n", 1},
  {"upgrade", "old.ovk", "#!/usr/bin/env orvek -V6\nsay   \"old\"\n", "#!/usr/bin/env orvek -V7\nsay \"old\"\n", 0},
  {"upgrade", "newer.ovk", "#!/usr/bin/env orvek -V7.1\nsay \"x\"\n", "#!/usr/bin/env orvek -V7.1\nsay \"x\"\n", 0},
  {"upgrade", "future.ovk", "#!/usr/bin/env orvek -V8\nsay   1\n", "#!/usr/bin/env orvek -V8\nsay   1\n", 1},
}, function(row)
  local tool, name, before, after, want_status = row[1], row[2], row[3], row[4], row[5]
  write(name, before)
  local status = run{"-t", tool, "-i", path(name)}
  local got = {read(name), status, listing()}
  os.remove(path(name))
  return got, {after, want_status, name < "lib" and name .. " lib" or "lib " .. name}
end)

-- Several files: one that cannot be parsed is reported, the others are still done.
do
  write("a.ovk", messy)
  write("b.ovk", "say (1 +\n")
  write("c.ovk", messy)
  local status, _, err = run{"-t", "format", "-i", path("a.ovk"), path("b.ovk"), path("c.ovk")}
  T.eq("the files around a broken one are rewritten", {read("a.ovk"), read("b.ovk"), read("c.ovk"), status},
    {tidy, "say (1 +\n", tidy, 1})
  T.ok("the broken file is reported", err:find("never closed", 1, true) ~= nil, err)
  for _, name in ipairs{"a.ovk", "b.ovk", "c.ovk"} do os.remove(path(name)) end
end

-- Standard input cannot be rewritten: -i prints the new text and makes no file.
T.cases("-i on standard input", {
  {{"-t", "format", "-i", "-"}, messy, tidy},
  {{"-t", "format", "-i", "stdin"}, messy, tidy},
  {{"-t", "upgrade", "-i", "-"}, "#!/usr/bin/env orvek -V6\nsay 1\n", "#!/usr/bin/env orvek -V7\nsay 1\n"},
}, function(row)
  local status, out = run(row[1], row[2])
  return {out, status, listing()}, {row[3], 0, "lib"}
end)

-- A rewritten file keeps its permissions: an executable script stays executable.
local function mode_of(name)
  local p = assert(io.popen("stat -c %a " .. child_process.quote(path(name))))
  local mode = p:read("*l")
  p:close()
  return mode
end
T.cases("rewrites keep the file's permissions", {
  {"format", "script.ovk", "#!/usr/bin/env orvek\nsay   1\n", "755"},
  {"format", "private.ovk", "say   1\n", "600"},
  {"upgrade", "old_script.ovk", "#!/usr/bin/env orvek -V6\nsay   1\n", "750"},
}, function(row)
  local tool, name, text, mode = row[1], row[2], row[3], row[4]
  write(name, text)
  assert(os.execute("chmod " .. mode .. " " .. child_process.quote(path(name))))
  local status = run{"-t", tool, "-i", path(name)}
  local got = {status, mode_of(name), read(name) ~= text}
  os.remove(path(name))
  return got, {0, mode, true}
end)

-- A file reached through a link: the file it leads to is rewritten, and the link
-- stays a link to it (renamed over, the link became a copy and the file was left).
local function is_link(name)
  local ok = os.execute("test -L " .. child_process.quote(path(name)))
  return ok == true or ok == 0
end
T.cases("rewriting through a link", {
  {"format", "real.ovk", "say   1\n", "say 1\n"},
  {"upgrade", "real_old.ovk", "#!/usr/bin/env orvek -V6\nsay   1\n", "#!/usr/bin/env orvek -V7\nsay 1\n"},
}, function(row)
  local tool, name, before, after = row[1], row[2], row[3], row[4]
  write(name, before)
  assert(os.execute("ln -s " .. name .. " " .. child_process.quote(path("link.ovk"))))
  local status = run{"-t", tool, "-i", path("link.ovk")}
  local got = {status, is_link("link.ovk"), read(name), listing()}
  os.remove(path("link.ovk"))
  os.remove(path(name))
  return got, {0, true, after, "lib link.ovk " .. name}
end)

-- The temporary goes to a name no file has: a file of the user's that happens to
-- be called like it is neither emptied nor removed.
T.cases("a file named like the temporary is left alone", {
  {"format", "messy.ovk", messy, tidy, "messy.ovk.formatting"},
  {"upgrade", "old.ovk", "#!/usr/bin/env orvek -V6\nsay 1\n", "#!/usr/bin/env orvek -V7\nsay 1\n", "old.ovk.upgrading"},
}, function(row)
  local tool, name, before, after, bystander = row[1], row[2], row[3], row[4], row[5]
  write(name, before)
  write(bystander, "a file of the user's\n")
  local status = run{"-t", tool, "-i", path(name)}
  local got = {status, read(name), read(bystander), listing()}
  os.remove(path(name))
  os.remove(path(bystander))
  return got, {0, after, "a file of the user's\n", "lib " .. name .. " " .. bystander}
end)

child_process.remove_dir(dir)
T.done()
