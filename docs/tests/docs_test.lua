-- The user documentation against the system it describes: every example of the
-- reference, the tour and the README gives the output shown beside it, the
-- example programs run, the tools' usage texts are their opening comments, and
-- every action and rule the core library defines is in the reference.
local T = require "testing"
local child = require "child_process"

local ORVEK = child.orvek

local function strip_colours(s) return (s:gsub("\27%[[0-9;]*m", "")) end

-- Markdown cannot show trailing spaces in a table cell, so lines are compared
-- without them.
local function trimmed(s)
  return (s:gsub("[ \t]+\n", "\n"):gsub("[ \t]+$", ""):gsub("\n+$", ""))
end

local function without_fences(text) return (text:gsub("\n```[^\n]*\n.-\n```", "\n")) end

local reference = assert(child.read("docs/reference.md"))

---------------------------------------------------------------------------
-- Reference tables: | Form | `example` | `output` |, run with orvek -e.

local function cells(line)
  local out = {}
  -- A | inside backticks belongs to the code, not the table.
  local cell, ticks = {}, false
  for ch in line:sub(2):gmatch(".") do
    if ch == "`" then ticks = not ticks end
    if ch == "|" and not ticks then
      out[#out + 1] = table.concat(cell):match("^%s*(.-)%s*$")
      cell = {}
    else
      cell[#cell + 1] = ch
    end
  end
  return out
end

local function shown_output(cell)
  if cell == "—" then return "" end
  local lines = {}
  for piece in (cell .. "<br>"):gmatch("(.-)<br>") do
    lines[#lines + 1] = piece:match("^`(.*)`$") or piece
  end
  return table.concat(lines, "\n")
end

local table_rows = {}
do
  local n = 0
  for line in (reference .. "\n"):gmatch("(.-)\n") do
    n = n + 1
    if line:match("^|") and not line:match("^|%-") then
      local c = cells(line)
      local code = c[2] and c[2]:match("^`(.*)`$")
      if #c == 3 and code and c[3] ~= "Prints" then
        table_rows[#table_rows + 1] = {name = "reference.md:" .. n .. " " .. code, code = code,
          expected = shown_output(c[3])}
      end
    end
  end
end
T.ok("the reference has example rows", #table_rows > 50)

T.cases("reference example", table_rows, function(row)
  local status, out, err = child.run({ORVEK, "-e", row.code}, {timeout = 20})
  return {status = status, out = trimmed(out), err = strip_colours(err)},
    {status = 0, out = row.expected, err = ""}
end)

---------------------------------------------------------------------------
-- Program blocks followed by a ```text block of what they print. A shown error
-- report is the beginning of standard error, colours left out.

local function fenced_blocks(text)
  local blocks = {}
  local line_no, open = 0, nil
  for line in (text .. "\n"):gmatch("(.-)\n") do
    line_no = line_no + 1
    local fence = line:match("^```(%w*)%s*$")
    if fence and not open then
      open = {lang = fence, lines = {}, line = line_no}
    elseif line:match("^```%s*$") and open then
      open.body = table.concat(open.lines, "\n") .. "\n"
      open.after = {}
      blocks[#blocks + 1] = open
      open = nil
    elseif open then
      open.lines[#open.lines + 1] = line
    elseif #blocks > 0 then
      -- The prose after a block, up to the next one: what it says of the block.
      local after = blocks[#blocks].after
      after[#after + 1] = line
    end
  end
  return blocks
end

-- A prompt session as the docs show it (inputs after ">> " and ".. ") gives the
-- inputs to feed and what the terminal's standard output holds: the prompts
-- without a line break, since the typed line echoes only on a terminal.
local function session(transcript)
  local input, shown = {}, {}
  for line in transcript:gmatch("(.-)\n") do
    local prompt, typed = line:match("^(>>) ?(.*)$")
    if not prompt then prompt, typed = line:match("^(%.%.) ?(.*)$") end
    if prompt then
      input[#input + 1] = typed
      shown[#shown + 1] = prompt .. " "
    elseif not line:match("^%$ ") then
      shown[#shown + 1] = line .. "\n"
    end
  end
  return table.concat(input, "\n") .. "\n", table.concat(shown)
end

local block_rows = {}
for _, doc in ipairs{"README.md", "docs/tour.md", "docs/reference.md"} do
  local blocks = fenced_blocks(assert(child.read(doc)))
  for i, block in ipairs(blocks) do
    local nxt = blocks[i + 1]
    local label = doc .. ":" .. block.line
    local tested = block.lang == "" and table.concat(block.after, "\n")
      :match("orvek %-t test FILE` runs them and ends with `(%d+ passed, %d+ failed)`")
    if tested then
      block_rows[#block_rows + 1] = {name = label .. " under the test tool", program = block.body,
        tool = "test", expected = tested .. "\n"}
    elseif block.lang == "" and nxt and nxt.lang == "text" and not nxt.body:match("^%$ ") then
      block_rows[#block_rows + 1] = {name = label, program = block.body, expected = nxt.body}
    elseif block.lang == "text" and block.body:match("^%$ orvek\n") then
      local input, shown = session(block.body)
      block_rows[#block_rows + 1] = {name = label, stdin = input, expected = shown}
    end
  end
end
T.ok("the docs have program blocks", #block_rows > 10)

local scratch = child.temp_dir()
T.cases("docs program", block_rows, function(row)
  if row.stdin then
    local _, out = child.run({ORVEK}, {stdin = row.stdin, timeout = 20, cwd = "."})
    return out, row.expected
  end
  child.write(scratch .. "/prog.ovk", row.program)
  if row.tool then
    -- The tool's report ends with the count; a normal run of the file prints nothing.
    local status, out, err = child.run({ORVEK, "-t", row.tool, "prog.ovk"}, {cwd = scratch, timeout = 20})
    local _, plain_out = child.run({ORVEK, "prog.ovk"}, {cwd = scratch, timeout = 20})
    return {status = status, last = out:match("[^\n]*\n$"), err = strip_colours(err), plain = plain_out},
      {status = row.expected:match("^%d+ passed, 0 failed") and 0 or 1, last = row.expected, err = "", plain = ""}
  end
  local status, out, err = child.run({ORVEK, "prog.ovk"}, {cwd = scratch, timeout = 20})
  if row.expected:match("^Error at") or row.expected:match("^Compile error at") then
    local expected = trimmed(row.expected)
    return {status = status, err = trimmed(strip_colours(err)):sub(1, #expected)}, {status = 1, err = expected}
  end
  return {status = status, out = out, err = strip_colours(err)},
    {status = 0, out = row.expected, err = ""}
end)

---------------------------------------------------------------------------
-- The example programs, with the input they are meant for.


local example_rows = {
  {name = "tour", file = "examples/tour.ovk",
    has = {"Hello, world!", "Evens up to ten: 2, 4, 6, 8, 10", "Triple 14 is 42, and 12 squared is 144",
      "Hello, the second chunk!", "Is the tree still here? no"}},
  {name = "fizzbuzz", file = "examples/fizzbuzz.ovk",
    has = {"1\n2\nFizz\n4\nBuzz\nFizz\n7\n8\nFizz\nBuzz\n11\nFizz\n13\n14\nFizzBuzz\n", "98\nFizz\nBuzz\n$"}},
  {name = "primes to 30", file = "examples/primes.ovk", args = {"30"},
    has = {"^2 3 5 7 11 13 17 19 23 29\n10 primes up to 30\n$"}},
  {name = "primes to a prime", file = "examples/primes.ovk", args = {"13"},
    has = {"^2 3 5 7 11 13\n6 primes up to 13\n$"}},
  {name = "primes to a word", file = "examples/primes.ovk", args = {"ten"}, status = 1,
    has = {"^The limit should be a number, and \"ten\" is not one.\n$"}},
  {name = "word count", file = "examples/word_count.ovk",
    stdin = "the cat saw the dog\nThe dog ran\n\nzebra apple\n",
    has = {"^4 lines, 10 words, 45 characters\n    the: 3\n    dog: 2\n    apple: 1\n    cat: 1\n    ran: 1\n$"}},
  {name = "word count of nothing", file = "examples/word_count.ovk", stdin = "",
    has = {"^0 lines, 0 words, 0 characters\n$"}},
  {name = "adventure won", file = "examples/adventure.ovk",
    stdin = "go north\ntake key\ngo south\ngo east\nopen\nlook\n",
    has = {"Taken: key", "You win!\nGoodbye.\n$"}},
  {name = "adventure", file = "examples/adventure.ovk",
    stdin = "take lamp\ntake lamp\ngo up\ninventory\ndance\n\n  \ngo\ntake\n  GO   North \nquit\nlook\n",
    has = {"Taken: lamp", "There is no lamp here.", "You can't go that way.", "You carry: lamp",
      "I don't understand \"dance\".\n> > > Go where?\n> Take what?\n> You are in a library",
      "Goodbye.\n$"}},
}
T.cases("example program", example_rows, function(row)
  local argv = {ORVEK, row.file}
  for _, a in ipairs(row.args or {}) do argv[#argv + 1] = a end
  local status, out, err = child.run(argv, {stdin = row.stdin or "", timeout = 20})
  local missing = {}
  for _, pattern in ipairs(row.has) do
    local plain = not pattern:match("^%^") and not pattern:match("%$$")
    if not out:find(pattern, 1, plain) then missing[#missing + 1] = pattern end
  end
  return {status = status, err = strip_colours(err), missing = missing, out = #missing > 0 and out or nil},
    {status = row.status or 0, err = "", missing = {}}
end)

---------------------------------------------------------------------------
-- Tools: the usage a tool prints is the comment it opens with (which the
-- reference points to), and every tool is in the reference's tools table.

local tool_rows = {}
for _, name in ipairs{"test", "format", "parse", "upgrade"} do
  tool_rows[#tool_rows + 1] = {name = name, args = {}}
  tool_rows[#tool_rows + 1] = {name = name .. " --help", tool = name, args = {"--help"}}
end
T.cases("tool usage", tool_rows, function(row)
  local name = row.tool or row.name
  local source = assert(child.read("lib/tools/" .. name .. ".ovk"))
  local comment = {}
  for line in source:gmatch("(.-)\n") do
    if #comment == 0 then
      comment[1] = assert(line:match("^### (Usage: .*)$"), "no usage comment")
    elseif line:match("^    ") then
      comment[#comment + 1] = line
    else
      break
    end
  end
  local argv = {ORVEK, "-t", name}
  for _, a in ipairs(row.args) do argv[#argv + 1] = a end
  local status, out = child.run(argv, {timeout = 20})
  local documented = reference:find("\n| `" .. name, 1, true) ~= nil
  return {status = status, out = out, documented = documented},
    {status = 1, out = table.concat(comment, "\n") .. "\n", documented = true}
end)

---------------------------------------------------------------------------
-- Every compile rule and action the core library adds to a program's
-- environment is named in the reference, so a new one cannot go undocumented.

local LIST_NAMES = [[
lua> ("
    for k in pairs(COMPILE_RULES._IMPORTS) do print('rule ' .. tostring(k)) end
    for k, v in pairs(_IMPORTS) do
        if lua_type_of(v) == 'function' then print('action ' .. tostring(k)) end
    end
")
]]

local function defined(extra_args)
  child.write(scratch .. "/names.ovk", LIST_NAMES)
  local argv = {ORVEK}
  for _, a in ipairs(extra_args) do argv[#argv + 1] = a end
  argv[#argv + 1] = scratch .. "/names.ovk"
  local status, out, err = child.run(argv, {timeout = 20})
  assert(status == 0, strip_colours(err))
  local names = {}
  for kind, name in out:gmatch("(%a+) ([^\n]+)") do names[kind .. " " .. name] = {kind = kind, name = name} end
  return names
end

-- A stub or a documented form reduced to its words: arguments, texts, block
-- and placeholder words (BODY, TREE) and spacing dropped.
local function words_of_form(form)
  form = form:gsub("^%((.*)%)$", "%1")
  form = form:gsub('"[^"]*"', ""):gsub("%$%b()", ""):gsub("%$[%w_]+", ""):gsub("…", "")
  form = form:gsub("%f[%w][A-Z][A-Z0-9]+%f[^%w]", ""):gsub("%f[%w]%d+%f[^%w]", "")
  form = form:gsub("%b()", ""):gsub("%b[]", "")
  return (form:gsub("[%s:]", ""))
end
local function words_of_stub(stub) return (stub:gsub("%d", ""):gsub("%s", "")) end
local function from_lua_id(id)
  id = id:gsub("x(%x%x)", function(h) return string.char(tonumber(h, 16)) end)
  return (id:gsub("_", " "))
end

local documented = {}
for span in without_fences(reference):gmatch("`([^`\n]+)`") do
  documented[words_of_form(span)] = true
  for piece in (span .. ";"):gmatch("(.-);") do
    documented[words_of_form(piece)] = true
    for inner in piece:gmatch("%b()") do documented[words_of_form(inner)] = true end
  end
end

-- Operators are documented by their symbols; a rule that serves a run of the
-- same words (else if ... else if) is keyed by those words sorted; comparison
-- chains are documented as such. Internal helpers have no words a program
-- would write.
local function covered(entry)
  local stub = entry.kind == "rule" and entry.name or from_lua_id(entry.name)
  if stub:match("^%(") or stub:match("^ *chain ") or stub == "_IMPORTS" then return true end
  local w = words_of_stub(stub)
  if documented[w] then return true end
  if reference:find("`" .. stub:gsub("^1 ", ""):gsub(" %d+", ""):gsub(" *1$", "") .. "`", 1, true) then return true end
  if stub:match("^1 %S+ 2 %S+$") then return true end
  -- "else if" serves if ... else if ...: the same words in another order.
  local sorted = {}
  for word in stub:gmatch("%a+") do sorted[#sorted + 1] = word end
  if #sorted == 2 then return documented[sorted[2] .. "1" .. sorted[1]] or
    reference:find(sorted[2] .. " … " .. sorted[1], 1, true) ~= nil end
  return false
end

local core, bare = defined({}), defined({"--no-core"})
local undocumented = {}
for key, entry in pairs(core) do
  if (not bare[key] or entry.kind == "rule") and not covered(entry) then
    undocumented[#undocumented + 1] = key
  end
end
table.sort(undocumented)
T.eq("core names missing from the reference", undocumented, {})

child.remove_dir(scratch)
T.done()
