-- The example programs, mutated, through the modes that only read a program (-s,
-- -c, and the parse, format and upgrade tools): whatever the input, orvek ends with
-- status 0 or 1 in time, and a failure is one of its own reports, never an error
-- from inside its modules or a failing report. The mutations put in what broke
-- these modes before: carriage returns, NUL and invalid bytes, very long names,
-- parentheses open many levels deep. They come from a fixed seed, so every run
-- tries the same inputs.
local T = require "testing"

local child_process = require "child_process"
local ROUNDS = 60

local dir = child_process.temp_dir()

local corpus = {}
for _, name in ipairs{"adventure", "fizzbuzz", "primes", "tour", "word_count"} do
  corpus[#corpus + 1] = assert(child_process.read("examples/" .. name .. ".ovk"))
end

local pieces = {
  "\r", "\r\r", "\r\n", "\0", "\255", "\195", "\t", "    ", "\n    ", "\n", ":", ";", ",",
  "(", ")", "[", "]", "{", "}", '"', "\\", "$", "..", "~~~", "\n\n~~~\n\n", "###", '("\n',
  string.rep("a", 3000), "$" .. string.rep("v", 3000),
  string.rep("-", 2000), "1e999", string.rep("9", 400), "(a; b)", "(: a; b)",
}

-- A small linear congruential generator: the same numbers on every VM.
local seed = 20261222
local function random(n)
  seed = (seed * 1103515245 + 12345) % 2147483648
  return seed % n + 1
end

-- Brackets left open, each piece forty levels deep, put in as a line of their own.
local nests = {"(", "[", "{", "(: ", "[: ", "\\(", '"\\(', "-(", "$x.(", "(a; "}

local function mutate(text)
  for _ = 1, random(3) do
    local at = random(#text + 1)
    local kind = random(7)
    if kind == 7 then
      local line_start = text:find("\n", at, true) or #text
      text = text:sub(1, line_start) .. "say " .. string.rep(nests[random(#nests)], 40) .. "\n"
        .. text:sub(line_start + 1)
    elseif kind <= 3 then
      text = text:sub(1, at - 1) .. pieces[random(#pieces)] .. text:sub(at)
    elseif kind == 4 then
      text = text:sub(1, at - 1) .. text:sub(at + random(40))
    elseif kind == 5 then
      text = text:sub(1, at - 1)
    else
      local from = random(#text + 1)
      text = text:sub(1, at - 1) .. text:sub(from, from + random(80)) .. text:sub(at)
    end
  end
  return text
end

local modes = {
  {"-s"}, {"-c"}, {"-t", "parse"}, {"-t", "format"}, {"-t", "format", "--check"},
  {"-t", "upgrade"},
}

-- What is wrong with a run's outcome, or nil when it is one of orvek's own.
local function problem(status, err)
  if status == 124 then return "no end in time" end
  if status ~= 0 and status ~= 1 then return "exit status " .. tostring(status) end
  local plain = err:gsub("\27%[[%d;]*m", "")
  for _, bad in ipairs{"error in error handling", "(no traceback:", "PANIC"} do
    if plain:find(bad, 1, true) then return "the report holds " .. bad end
  end
  -- The tools name the file before their message; a parse error box keeps the
  -- position of the compiler's raise in front of it.
  local first = plain:match("^[^\n]*"):gsub("^[^\n]-%.ovk: ", "")
  first = first:gsub('^%[string "orvek_compiler"%]:%d+: (Parse error)', "%1")
  if first:find('^%[string "[%w_]+"%]:%d+: ') and not first:find("no file '", 1, true) then
    return "an internal error: " .. first
  end
  local frame = plain:match("\nstack traceback:\n([^\n]*)")
  if frame and frame:find('^%[string "') and first:find("attempt to", 1, true) then
    return "an internal error at " .. frame
  end
  return nil
end

local failures = {}
for round = 1, ROUNDS do
  local program = mutate(corpus[random(#corpus)])
  local mode = modes[(round - 1) % #modes + 1]
  local path = dir .. "/prog.ovk"
  child_process.write(path, program)
  local argv = {child_process.orvek}
  for _, word in ipairs(mode) do argv[#argv + 1] = word end
  argv[#argv + 1] = path
  -- The timeout only tells a hang from a run; each run takes a fraction of a second.
  local status, _, err = child_process.run(argv, {timeout = 60})
  local why = problem(status, err)
  if why then
    failures[#failures + 1] = ("round %d (%s): %s\n--- program:\n%s\n--- stderr:\n%s"):format(
      round, table.concat(mode, " "), why, program:sub(1, 2000), err:sub(1, 1500))
  end
end

T.eq("every mutated example ends in one of orvek's own reports", failures, {})
child_process.remove_dir(dir)
T.done()
