-- A precompiled module is used only while it is at least as new as its source: an
-- edited .ovk beside an older .lua must win, or users would run code they changed.
local T = require "testing"
local orvek = (os.getenv("ORVEK_BUILD_DIR") or "build") .. "/orvek"
local dir = os.tmpname()
os.remove(dir)
assert(os.execute("mkdir -p " .. dir .. "/lib"))

local function write(path, text)
  local f = assert(io.open(dir .. "/" .. path, "w"))
  f:write(text)
  f:close()
end
local function touch(path, when)
  assert(os.execute(("touch -d '%s' %s/%s"):format(when, dir, path)))
end
local function run()
  local p = assert(io.popen(("cd %s && %s --no-core -e 'use \"m\"' 2>&1"):format(dir, orvek)))
  local out = p:read("*a")
  p:close()
  return out
end

write("lib/m.ovk", 'lua> "print(\'from source\')"\n')
write("lib/m.lua", "print('from precompiled')\n")

touch("lib/m.ovk", "2020-01-01 00:00:00")
touch("lib/m.lua", "2020-01-02 00:00:00")
T.eq("an up-to-date precompiled file is preferred", run(), "from precompiled\n")

touch("lib/m.ovk", "2020-01-03 00:00:00")
T.eq("a source edited after precompiling wins", run(), "from source\n")

os.execute("rm -rf " .. dir)
T.done()
