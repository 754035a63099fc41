-- The built executables in child processes, for tests that need a fresh VM or the
-- whole command line: their paths in the build under test, shell quoting, scratch
-- folders and files, and runners that give a child's status, output and errors.
local M = {}

M.build = os.getenv("ORVEK_BUILD_DIR") or "build"
M.orvek = M.build .. "/orvek"
M.orvek_lua = M.build .. "/orvek-lua"

function M.quote(s) return "'" .. s:gsub("'", "'\\''") .. "'" end
local quote = M.quote

-- The whole contents of a file, or nil when it cannot be opened.
function M.read(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local text = f:read("*a")
  f:close()
  return text
end

function M.write(path, text)
  local f = assert(io.open(path, "wb"))
  f:write(text)
  f:close()
end

-- A new empty folder; remove_dir deletes it with all it holds.
function M.temp_dir()
  local dir = os.tmpname()
  os.remove(dir)
  assert(os.execute("mkdir -p " .. quote(dir)))
  return dir
end

function M.remove_dir(dir) os.execute("rm -rf " .. quote(dir)) end

-- The names of everything in `dir`, hidden ones too, sorted and joined by spaces:
-- what a test compares to see that no stray file was left behind.
function M.listing(dir)
  local p = assert(io.popen("ls -A " .. quote(dir)))
  local names = {}
  for line in p:lines() do names[#names + 1] = line end
  p:close()
  table.sort(names)
  return table.concat(names, " ")
end

-- Runs the command `argv` (the program, then its arguments) and gives its exit
-- status, standard output and standard error. Options:
--   cwd         the folder it runs in
--   env         {NAME = value} set for the child only
--   stdin       text piped in (otherwise it reads /dev/null)
--   timeout     seconds before it is stopped (status 124)
--   pass_stderr leave standard error on the test's own (then nil is given for it),
--               so that a child's failure shows in the test log
function M.run(argv, opts)
  opts = opts or {}
  local words = {}
  for name, value in pairs(opts.env or {}) do words[#words + 1] = name .. "=" .. quote(value) end
  if opts.timeout then words[#words + 1] = "timeout " .. opts.timeout end
  for _, a in ipairs(argv) do words[#words + 1] = quote(a) end
  local out_path, err_path, status_path = os.tmpname(), os.tmpname(), os.tmpname()
  local in_path = "/dev/null"
  if opts.stdin then
    in_path = os.tmpname()
    M.write(in_path, opts.stdin)
  end
  local command = table.concat(words, " ") .. " <" .. quote(in_path) .. " >" .. quote(out_path)
    .. (opts.pass_stderr and "" or " 2>" .. quote(err_path)) .. "; echo $? >" .. quote(status_path)
  if opts.cwd then command = "cd " .. quote(opts.cwd) .. " && " .. command end
  os.execute(command)
  local status = tonumber((M.read(status_path) or ""):match("%d+"))
  local out, err = M.read(out_path) or "", M.read(err_path) or ""
  for _, path in ipairs{out_path, err_path, status_path} do os.remove(path) end
  if opts.stdin then os.remove(in_path) end
  if opts.pass_stderr then err = nil end
  return status, out, err
end

-- Runs the Lua chunk `code` in a fresh orvek-lua (the same options as run); gives
-- the same three results.
function M.lua(code, opts)
  local script = os.tmpname()
  M.write(script, code)
  local status, out, err = M.run({M.orvek_lua, script}, opts)
  os.remove(script)
  return status, out, err
end

-- What the Lua chunk `code` writes to standard output in a fresh orvek-lua; its
-- standard error goes to the test's own, so that a failure shows in the test log.
function M.lua_output(code, opts)
  local run_opts = {pass_stderr = true}
  for k, v in pairs(opts or {}) do run_opts[k] = v end
  local _, out = M.lua(code, run_opts)
  return out
end

return M
