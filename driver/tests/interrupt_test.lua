-- Ctrl+C against the built executable: a program stopped in a loop reports
-- "interrupted!" at its line and exits with 1, and the test tool stops at the test it
-- came in instead of going on with the next one.
local T = require "testing"

local child_process = require "child_process"

local dir = child_process.temp_dir()
local root = assert(io.popen("pwd")):read("*l")
assert(os.execute("ln -s " .. child_process.quote(root .. "/lib") .. " " .. child_process.quote(dir .. "/lib")))

local function path(name) return dir .. "/" .. name end
-- The scripts run in the scratch folder, so the executable is named from the root.
local orvek = child_process.orvek
if orvek:sub(1, 1) ~= "/" then orvek = root .. "/" .. orvek end

-- The loops run in the interpreter: a loop the JIT compiled never reaches the hook,
-- and the launcher's watchdog ends the process instead (its own test).
local busy = "lua> \"jit.off()\"\nsay \"ready\"\nlua> \"io.stdout:flush()\"\nrepeat:\n    $x = 1\n"
local tests = table.concat({
  "lua> \"jit.off()\"",
  "test:",
  "    say \"ready\"",
  "    lua> \"io.stdout:flush()\"",
  "    repeat:",
  "        $x = 1",
  "test:",
  "    say \"the next test ran\"",
  "",
}, "\n")
child_process.write(path("busy.ovk"), busy)
child_process.write(path("busy_test.ovk"), tests)

-- Starts orvek with `args` in the scratch folder, sends SIGINT once it has said
-- "ready", and gives its exit status, output and errors.
local function interrupted(args)
  local script = table.concat({
    "cd " .. child_process.quote(dir),
    child_process.quote(orvek) .. " " .. args .. " >out 2>err &",
    "pid=$!",
    "for _ in $(seq 1 200); do grep -q ready out 2>/dev/null && break; sleep 0.05; done",
    "kill -INT $pid",
    "wait $pid",
    "echo $? >status",
  }, "\n")
  child_process.run({"sh", "-c", script}, {timeout = 60})
  local status = tonumber((child_process.read(path("status")) or ""):match("%d+"))
  return status, child_process.read(path("out")) or "", child_process.read(path("err")) or ""
end

do
  local status, out, err = interrupted("busy.ovk")
  T.eq("an interrupted program exits with 1", {status, out}, {1, "ready\n"})
  -- The hook may come in on the loop's own line or on its body's.
  T.ok("its report says interrupted! at the loop",
    err:find("interrupted!", 1, true) ~= nil and err:find("busy%.ovk:[45],") ~= nil, err)
end

do
  local status, out, err = interrupted("-t test busy_test.ovk")
  T.eq("the test tool stops at the interrupted test and gives the count so far",
    {status, out}, {1, "ready\n0 passed, 1 failed\n"})
  T.ok("the interrupted test is reported", err:find("FAIL busy_test.ovk:2", 1, true) ~= nil
    and err:find("interrupted!", 1, true) ~= nil, err)
end

child_process.remove_dir(dir)
T.done()
