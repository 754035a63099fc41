-- Error reports in source terms: undefined actions and their suggestions, missing
-- methods, the box at the first readable frame, the traceback, non-text error values,
-- the debug.getinfo replacement and guard. Colours are off, so reports are plain text
-- apart from the italic escape of a single suggestion.
COLOR_ENABLED = false
local T = require "testing"
local Files = require "files"
local eh = require "error_handling"

SOURCE_MAP = SOURCE_MAP or {}

local ITALIC = "\027[3m"

-- Runs Lua code (with the given chunk name and environment) under the handler and
-- returns the report.
local function report_of(code, env, chunk_name)
  local fn = assert(load(code, chunk_name or "=test chunk", "t",
    env or setmetatable({}, {__index = _G})))
  local ok, report = xpcall(fn, eh.enhance_error)
  assert(not ok, "the code should have failed")
  return report
end

local function first_line(report)
  return (report:match("^[^\n]*"))
end

local function noop() end

T.cases("undefined actions and suggestions", {
  {name = "a swap is the nearest", "sya()", {say = noop, sat = noop},
    "The action 'sya' is not defined.\n" .. ITALIC .. "Suggestion: Maybe you meant 'say'? "},
  {name = "two at the same distance", "fob()", {foo = noop, fog = noop, bar = noop},
    "The action 'fob' is not defined.\nSuggestion: Maybe you meant 'fog' or 'foo'? "},
  {name = "three take a comma before or", "fob()", {foo = noop, fog = noop, fib = noop},
    "The action 'fob' is not defined.\nSuggestion: Maybe you meant 'fib', 'fog', or 'foo'? "},
  {name = "nothing near enough", "frobnicate()", {say = noop},
    "The action 'frobnicate' is not defined."},
  {name = "one letter needs an exact match", "q()", {p = noop, qq = noop},
    "The action 'q' is not defined."},
  {name = "names read back from their Lua form", "say_helo()", {say_hello = noop},
    "The action 'say helo' is not defined.\n" .. ITALIC .. "Suggestion: Maybe you meant 'say hello'? "},
  {name = "values that are not actions are skipped", "sya()", {say = 5, sat = noop},
    "The action 'sya' is not defined.\n" .. ITALIC .. "Suggestion: Maybe you meant 'sat'? "},
  {name = "compile rules are action names already", "_1_as_lau(x)",
    {COMPILE_RULES = {["1 as lua"] = noop}},
    "The action '1 as lau' is not defined.\n" .. ITALIC .. "Suggestion: Maybe you meant '1 as lua'? "},
  {name = "imports of the environment count", "sya()", {_IMPORTS = {say = noop}},
    "The action 'sya' is not defined.\n" .. ITALIC .. "Suggestion: Maybe you meant 'say'? "},
  {name = "local actions count", "local say = function() end; sya()", {},
    "The action 'sya' is not defined.\n" .. ITALIC .. "Suggestion: Maybe you meant 'say'? "},
  -- Only a frame's first 99 locals are looked through.
  {name = "a local past the 99th is not offered", "local " .. ("v, "):rep(99) .. "say = "
    .. ("0, "):rep(99) .. "function() end; sya()", {},
    "The action 'sya' is not defined."},
  {name = "an operator run into a negative number", "_1_x2Ax2D_1(2, 3)", {_1_x2Ax3D = noop},
    "The action '1 *- 1' is not defined. Hint: '*-' is one word, as operator characters"
    .. " written together are. Put a space before a negative number: (2 * -3)."},
  {name = "a name found as a rule and as a function is offered once", "sya()",
    {say = noop, COMPILE_RULES = {say = noop}, _IMPORTS = {say = noop}},
    "The action 'sya' is not defined.\n" .. ITALIC .. "Suggestion: Maybe you meant 'say'? "},
}, function(row)
  local report = report_of(row[1], row[2])
  return report:match("^(.-)\nstack traceback:"), row[3]
end)

T.cases("messages rewritten or kept", {
  {name = "missing method, prefix dropped", "local s = 'x'; s:frob_it()",
    "This object does not have the method 'frob it'."},
  {name = "a numbered excerpt passes untouched", "error('  3| boxed already', 0)",
    "  3| boxed already"},
  {name = "a table with __tostring", "error(setmetatable({}, {__tostring = function() return 'custom' end}))",
    "custom"},
  {name = "a number", "error(42, 0)", "42"},
  {name = "no message", "error()", ""},
  -- The VM's words stay; a hint in the program's terms follows them.
  {name = "a counting loop's limit", "local n = 'two'; for i = 1, n do end",
    "test chunk:1: 'for' limit must be a number. Hint: This loop's count, or its last value,"
    .. " is not a number. Turn a text into one with ($text, as a number), which is nil when"
    .. " the text holds no number."},
  {name = "a text ordered against a number", "local a = 'x'; return a < 1",
    "test chunk:1: attempt to compare string with number. Hint: Only two numbers or two texts"
    .. " can be compared by order (<, >, <=, >=), but here a Text is compared with a Number."
    .. " Turn the text into a number with ($text, as a number)."},
  {name = "a key set in a variable that is nil", "local cfg; cfg.name = 1",
    "test chunk:1: attempt to index local 'cfg' (a nil value). Hint: $cfg is nil, so no key"
    .. " can be set in it. Make it a dictionary or a list first, as in $cfg = {}."},
  {name = "a key set under a key that holds nil", "local d = {}; d.a.b = 1",
    "test chunk:1: attempt to index field 'a' (a nil value). Hint: The value under the key a"
    .. " is nil, so no key can be set in it. Put a dictionary or a list there first, as in"
    .. " ($d.a or= {})."},
  {name = "a key set in nil found by a computed key", "local d, k = {}, 'x'; d[k].y = 1",
    "test chunk:1: attempt to index a nil value. Hint: A key is set in a value that is nil."
    .. " Make it a dictionary or a list first."},
  {name = "a number called with the value after it", "local f = 1; return f(2)",
    "test chunk:1: attempt to call local 'f' (a number value). Hint: A value with others after"
    .. " it is called with them, as ($f 1 2) calls $f, and a Number cannot be called. Put"
    .. " commas between the items of a list, [1, 2], or an operator between values, (1 + 2)."},
  {name = "a text called", "return ('a')('b')",
    "test chunk:1: attempt to call a string value. Hint: A value with others after it is"
    .. " called with them, as ($f 1 2) calls $f, and a Text cannot be called. Put commas"
    .. " between the items of a list, [1, 2], or an operator between values, (1 + 2)."},
  {name = "nil called keeps the VM's words", "local f; return f(2)",
    "test chunk:1: attempt to call local 'f' (a nil value)"},
  {name = "arithmetic on a variable that is nil", "local total; total = total + 1",
    "test chunk:1: attempt to perform arithmetic on local 'total' (a nil value). Hint: $total"
    .. " is nil: a variable that was never given a value is nil. Give it one first, as in"
    .. " $total = 0."},
  {name = "arithmetic on a parameter given no value", "local f = function(a, b) return a + b end; return f(1)",
    "test chunk:1: attempt to perform arithmetic on local 'b' (a nil value). Hint: $b is nil:"
    .. " the action was given nil for it, or no value at all. Give the action a value for each"
    .. " of its variables."},
  {name = "a text where a number is needed", "local x = math.sqrt('four'); return x",
    "test chunk:1: bad argument #1 to 'sqrt' (number expected, got string). Hint: A text is"
    .. " given where a number is needed. Turn it into one with ($text, as a number), which is"
    .. " nil when the text holds no number."},
  {name = "a text compiled as a tree", "error('[string \"orvek_compiler\"]:12: No tree was passed in.', 0)",
    "No tree was passed in. Hint: Only a syntax tree is compiled to Lua, as"
    .. " ($tree as lua) does: escaped code such as \\(say 1), or a tree from (parse $text). A"
    .. " value is written as Lua with ($value, as lua)."},
  {name = "a key set in a text", "local s = 'abc'; s.x = 1",
    "test chunk:1: attempt to index local 's' (a string value). Hint: Only a list or a"
    .. " dictionary holds keys that can be set, and this is a Text."},
  {name = "a key that is nil", "local d, k = {}; d[k] = 1",
    "test chunk:1: table index is nil. Hint: A key cannot be nil: the key here is nil, most"
    .. " often a variable never given a value."},
  {name = "nil where a number is needed", "local x = math.abs(nil); return x",
    "test chunk:1: bad argument #1 to 'abs' (number expected, got nil). Hint: A value given"
    .. " here is nil where a number is needed: a variable never given a value, a key that is"
    .. " not there, or an action that gave no value."},
  {name = "call with a value that is not a list", "local x = unpack(5); return x",
    "test chunk:1: bad argument #1 to 'unpack' (table expected, got number). Hint: call ..."
    .. " with takes the arguments in a list, as in call $f with [1, 2]."},
  {name = "arithmetic on a key that holds nil", "local d = {}; return d.count + 1",
    "test chunk:1: attempt to perform arithmetic on field 'count' (a nil value). Hint: The"
    .. " value under the key count is nil. Give it a value first, as in ($d.count or= 0)."},
  {name = "arithmetic on a text that holds no number", "local s = 'ab'; return s * 2",
    "test chunk:1: attempt to perform arithmetic on local 's' (a string value). Hint:"
    .. " Calculations take numbers, and this text holds none. Turn a text into a number with"
    .. " ($text, as a number), which is nil when the text holds no number."},
  {name = "arithmetic on a truth value", "return (true) + 1",
    "test chunk:1: attempt to perform arithmetic on a boolean value. Hint: Calculations"
    .. " (+ - * / ^ %) take numbers, not a truth value."},
  {name = "the size of a number", "local n = 5; return #n",
    "test chunk:1: attempt to get length of local 'n' (a number value). Hint: The size of a"
    .. " list, a text or a dictionary can be taken (size of $x, #$x), but not of a Number."},
  {name = "two tables ordered", "return {} < {}",
    "test chunk:1: attempt to compare two table values. Hint: Only two numbers or two texts"
    .. " can be compared by order (<, >, <=, >=), but here a List or Dict is compared with a"
    .. " List or Dict."},
}, function(row)
  return first_line(report_of(row[1])), row[2]
end)

do
  local report = report_of("error('\\n\\tno file \\'./lib/x.ovk\\'\\n\\tno file \\'./x.ovk\\'')")
  T.ok("a module found nowhere: the places tried, then what to do", report:find(
    "\n\tno file './x.ovk'. Hint: No file of this module was found in these places.", 1, true)
    ~= nil, report)
end

T.ok("a table without __tostring is reported, not a handler failure",
  first_line(report_of("error({})")):match("^table: ") ~= nil)

-- A generated chunk of a spoofed source file, with its line map.
local source_text = "first line\n  second line\nthird line\n"
local file = Files.spoof("mapped.ovk", source_text)
local chunk_name = "@" .. file .. "[1:" .. #source_text .. "]"
SOURCE_MAP[chunk_name] = {[0] = 0, 1, 2, 3, 3}

do
  local report = report_of("local x = 1\nerror('boom')", {error = error}, chunk_name)
  T.ok("box header names the source file and mapped line",
    report:find("Error at mapped.ovk:2,3", 1, true) ~= nil, report)
  T.ok("box holds the message", report:find("boom", 1, true) ~= nil, report)
  local trace = report:match("stack traceback:\n(.*)$")
  T.eq("traceback in source terms", trace,
    "[C] in function 'error'\nmapped.ovk:2 in main chunk\n        second line")
end

do
  local report = report_of("local function do_it() error('deep') end\ndo_it()\n", {error = error}, chunk_name)
  local trace = report:match("stack traceback:\n(.*)$")
  T.eq("a mapped action is named by its action name", trace,
    "[C] in function 'error'\nmapped.ovk:1 in action 'do it'\n        first line\n"
    .. "mapped.ovk:2 in main chunk\n        second line")
end

do
  -- Chunks are run by a tail call; LuaJIT then names the chunk after its caller.
  local chunk = assert(load("local x = 1\nerror('tail')", chunk_name, "t", {error = error}))
  local function run_it() return chunk() end
  local report = select(2, xpcall(function() run_it() end, eh.enhance_error))
  T.ok("a tail-called chunk is still the main chunk",
    report:find("mapped.ovk:2 in main chunk", 1, true) ~= nil, report)
end

-- Frames that do not map: named by the VM, or found as a local further out.
do
  local function helper() error("plain", 0) end
  local report
  local function outer()
    local h = helper
    report = select(2, xpcall(function() h() end, eh.enhance_error))
  end
  outer()
  local trace = report:match("stack traceback:\n(.*)$")
  T.ok("unmapped frames are listed with their Lua positions",
    trace:find("error_handling_test.lua:%d+ in") ~= nil, trace)
  T.ok("the traceback stops at the protected call",
    not trace:find("[C] in function 'xpcall'", 1, true), trace)
end

T.cases("debug.getinfo in source terms", {
  {name = "line", "currentline", 2},
  {name = "file", "short_src", "mapped.ovk"},
  {name = "main chunk", "name", "main chunk"},
}, function(row)
  local env = {getinfo = debug.getinfo}
  local info = assert(load("local x\nlocal i = getinfo(1)\nreturn i", chunk_name, "t", env))()
  return info[row[1]], row[2]
end)

-- Any selection that asks for the function and the source is mapped in full, the name
-- included, whether or not the name was asked for.
T.cases("debug.getinfo with a selection", {
  {name = "Sf: the main chunk is named", "Sf", "name", "main chunk"},
  {name = "Slf: the line is mapped", "Slf", "currentline", 3},
  {name = "Slf: the file", "Slf", "short_src", "mapped.ovk"},
}, function(row)
  local env = {getinfo = debug.getinfo}
  local info = assert(load("local x\n\n\nlocal i = getinfo(1, '" .. row[1] .. "')\nreturn i",
    chunk_name, "t", env))()
  return info[row[2]], row[3]
end)

do
  local env = {getinfo = debug.getinfo}
  local info = assert(load("local x\nlocal i = getinfo(1, 'Sl')\nreturn i", chunk_name, "t", env))()
  T.eq("a selection without the function is not mapped", info.short_src, chunk_name:sub(2))
  -- Called through a local of the chunk so the VM knows its name.
  local named = assert(load("local function foo_bar() local i = getinfo(1, 'nSlf') return i end\n"
    .. "local i = foo_bar()\nreturn i",
    chunk_name, "t", env))()
  T.eq("a mapped function is named as an action", named.name, "action 'foo bar'")
end

-- A library run from a whole .lua file maps every line to line 1: an error inside
-- it is boxed where the program called it, unless nothing outside has a place.
do
  local lib_text = "-- File lib.ovk chunk #1\nlocal function f() error('in the library') end\nreturn f\n"
  local lib_file = Files.spoof("lib.lua", lib_text)
  local lib_chunk = "@" .. lib_file .. "[1:" .. #lib_text .. "]"
  SOURCE_MAP[lib_chunk] = {[0] = 0, 1, 1, 1, 1}
  local library_action = assert(load(lib_text, lib_chunk, "t", {error = error}))()
  local report = report_of("local x = 1\nlib()", {lib = library_action}, chunk_name)
  T.ok("an error inside a .lua library is boxed at the calling line",
    report:find("^Error at mapped.ovk:2,3\n") ~= nil, report)
  T.ok("the library frame stays in the traceback", report:find("\nlib.lua:1 in ", 1, true) ~= nil, report)
  local alone = select(2, xpcall(library_action, eh.enhance_error))
  T.ok("with no caller of its own the library line is boxed",
    alone:find("^Error at lib.lua:1,1\n") ~= nil, alone)
  -- Its map says nothing of the place: Lua written by hand keeps the line of the
  -- file, code precompiled from a source beside it (the core library) leaves it out.
  T.ok("the message names the line of the .lua file", report:find(" lib.lua:2: in the library", 1, true)
    ~= nil, report)
  local core_text = "-- File core.ovk chunk #1\nlocal function f() error('in the core') end\nreturn f\n"
  Files.spoof("core.ovk", "(f) means: fail 'in the core'\n")
  local core_file = Files.spoof("core.lua", core_text)
  local core_chunk = "@" .. core_file .. "[1:" .. #core_text .. "]"
  SOURCE_MAP[core_chunk] = {[0] = 0, 1, 1, 1, 1}
  local core_action = assert(load(core_text, core_chunk, "t", {error = error}))()
  local core_report = report_of("local x = 1\ncore()", {core = core_action}, chunk_name)
  T.ok("precompiled from a source beside it, the message has no place",
    core_report:find("\n  in the core ", 1, true) ~= nil, core_report)
  -- A #! line is taken off before a .lua file is loaded: the VM counts from the line after it.
  local script = "#!/usr/bin/env orvek\nlocal x = 1\nerror('in the script')\n"
  local script_file = Files.spoof("script.lua", script)
  local script_chunk = "@" .. script_file .. "[1:" .. #script .. "]"
  SOURCE_MAP[script_chunk] = {[0] = 0, 1, 1, 1, 1}
  local run_script = assert(load(script:gsub("^#![^\n]*\n", ""), script_chunk, "t", {error = error}))
  local script_report = select(2, xpcall(run_script, eh.enhance_error))
  T.ok("past a #! line the message names the line of the file", script_report:find(" script.lua:3: in the script", 1, true)
    ~= nil, script_report)
end

-- Deep stacks: runaway recursion fills the VM's stack, so the report must be built
-- elsewhere, and it lists both ends of the stack rather than every frame.
do
  local report = report_of("local function down(n) local x = down(n + 1) return x end\n"
    .. "down(1)", {}, chunk_name)
  T.ok("a stack overflow is reported in words, boxed at the recursing action",
    report:find("^Error at mapped.ovk:1,1\n") ~= nil
      and report:find("Stack overflow: actions were called inside one another", 1, true) ~= nil,
    report)
  local trace = report:match("stack traceback:\n(.*)$") or ""
  local _, entries = trace:gsub("mapped.ovk:%d+ in action 'down'", "")
  T.ok("the overflowing stack is cut short in the middle",
    entries > 10 and entries <= 40 and trace:find("\n%.%.%. %(%d+ more calls%) %.%.%.\n") ~= nil,
    #trace .. " bytes, " .. entries .. " entries")
  T.ok("the outermost generated frame is kept", trace:find("mapped.ovk:2 in main chunk", 1, true) ~= nil)
end

do
  -- 100 nested calls, then a plain error: the message stays as it is, the middle is cut.
  local report = report_of("local function down(n) if n == 100 then error('at the bottom') end "
    .. "down(n + 1) end\ndown(1)", {error = error}, chunk_name)
  T.ok("a deep stack keeps its message", report:find("at the bottom", 1, true) ~= nil, report)
  T.ok("a deep stack is cut short", report:find("more calls) ...", 1, true) ~= nil)
end

do
  -- The handler may run on a coroutine's stack: the frames are still those of the error.
  local co = coroutine.create(function()
    return xpcall(assert(load("local x\nerror('in a coroutine')", chunk_name, "t", {error = error})),
      eh.enhance_error)
  end)
  local _, ok, report = coroutine.resume(co)
  T.ok("an error inside a coroutine is boxed at its line",
    not ok and report:find("Error at mapped.ovk:2,3", 1, true) ~= nil, report)
end

-- guard: the report goes to standard error unchanged and the process exits with 1.
do
  local written, status, events = {}, nil, {}
  local real_stderr, real_stdout, real_exit = io.stderr, io.stdout, os.exit
  io.stderr = {write = function(_, s)
    written[#written + 1] = s
    events[#events + 1] = "report"
  end, flush = function() end}
  io.stdout = {write = function() end, flush = function() events[#events + 1] = "output" end}
  os.exit = function(code) status = code; error("exited", 0) end
  pcall(eh.guard, function() error("oops", 0) end)
  io.stderr, io.stdout, os.exit = real_stderr, real_stdout, real_exit
  T.eq("guard exits with status 1", status, 1)
  -- The program's own output comes out before the report when both streams
  -- end up in one place.
  T.eq("guard flushes standard output before the report", events, {"output", "report"})
  local report = written[1] or ""
  T.ok("guard writes the report as it is", report:find("oops", 1, true) and report:sub(-1) ~= "\n", report)
  T.eq("guard returns nothing after success", select("#", eh.guard(function() return 1, 2 end)), 0)
end

-- guard: when the handler itself cannot finish (past a stack overflow the VM leaves
-- it only a few slots), the report is still made once the stack has unwound.
do
  local real_running = coroutine.running
  local function guarded(message)
    local written, status = {}, nil
    local real_stderr, real_stdout, real_exit = io.stderr, io.stdout, os.exit
    io.stderr = {write = function(_, s) written[#written + 1] = s end, flush = function() end}
    io.stdout = {write = function() end, flush = function() end}
    os.exit = function(code) status = code; error("exited", 0) end
    pcall(eh.guard, function()
      -- The handler's first call fails, as it does when no stack is left.
      coroutine.running = function()
        coroutine.running = real_running
        error("no room", 0)
      end
      error(message, 0)
    end)
    coroutine.running = real_running
    io.stderr, io.stdout, os.exit = real_stderr, real_stdout, real_exit
    return table.concat(written), status
  end
  T.cases("guard reports an error its handler could not", {
    {"stack overflow", "Stack overflow: actions were called"},
    {"deep.ovk:3: stack overflow", "Stack overflow: actions were called"},
    {"plain failure", "plain failure"},
  }, function(row)
    local report, status = guarded(row[1])
    return {report:find(row[2], 1, true) ~= nil, status}, {true, 1}
  end)
end

T.done()
