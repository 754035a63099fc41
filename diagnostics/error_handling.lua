-- Runtime errors in source terms: a debug.getinfo that reports generated chunks by
-- their source files, lines and action names; enhance_error, the message handler that
-- names undefined actions (with suggestions), boxes the failing source line and adds
-- a traceback; and guard, which runs a function under it and exits 1 on failure.
require "text"
local C = require "colors"
local format_error = require "pretty_errors"
local Files = require "files"

local getinfo = debug.getinfo
local getlocal = debug.getlocal
local getupvalue = debug.getupvalue

local function line_map_for(source)
  local source_map = rawget(_G, "SOURCE_MAP")
  if type(source_map) ~= "table" or type(source) ~= "string" then return nil end
  return source_map[source]
end

local function from_lua_id(name)
  return (tostring(name)):from_lua_id()
end

-- Every line of generated code is mapped; should one not be all the same (the VM
-- counted a line break the code did not), the nearest mapped line above stands in,
-- so the report still comes out.
local function mapped_line(map, line)
  for at = line, 1, -1 do
    local mapped = map[at]
    if mapped then return mapped end
  end
  return 1
end

-- The name of the action a frame runs. LuaJIT takes a frame's name from the call
-- that made it, so after a tail call (return (inner $x)) the frame of inner is
-- named after outer. When the name does not lead to the frame's function in its
-- environment, the environment (and what it imports) is searched for the name
-- the function is stored under.
local function own_name(info)
  local name, func = info.name, info.func
  if type(name) ~= "string" or type(func) ~= "function" then return name end
  local ok, env = pcall(getfenv, func)
  if not ok or type(env) ~= "table" then return name end
  local found, bound = pcall(function() return env[name] end)
  if found and bound == func then return name end
  for _, t in ipairs({env, rawget(env, "_IMPORTS")}) do
    if type(t) == "table" then
      for k, v in next, t do
        if v == func and type(k) == "string" then return k end
      end
    end
  end
  return name
end

-- The file name in the name of a generated chunk: "@", the file, then its range in
-- brackets. A file name may hold brackets of its own ("take[2].ovk"), so the range is
-- the bracketed one at the end.
local function chunk_file(source)
  return source:match("^@(.-)%[%d+:%d+%]$") or source:match("^@(.-)%[%d+%]$")
    or source:match("@([^[]*)")
end

-- Rewrites a frame record of a generated chunk into source terms.
local function map_frame(info)
  local map = line_map_for(info.source)
  if not map then return info end
  -- LuaJIT names a tail-called chunk after the function that called it; a chunk's
  -- main function is always the main chunk.
  local is_main = info.linedefined == 0
  if info.currentline then info.currentline = mapped_line(map, info.currentline) end
  if info.linedefined then info.linedefined = mapped_line(map, info.linedefined) end
  if info.lastlinedefined then info.lastlinedefined = mapped_line(map, info.lastlinedefined) end
  if info.short_src and info.source:find("@", 1, true) then
    info.short_src = chunk_file(info.source)
  end
  if info.name and not is_main then
    info.name = "action '" .. from_lua_id(own_name(info)) .. "'"
  else
    info.name = "main chunk"
  end
  return info
end

-- Levels count from the caller, as with the VM's own function: this frame is skipped.
-- A level in another coroutine's stack is passed on as it is, since this frame is not
-- part of that stack.
function debug.getinfo(thread, f, what) -- luacheck: ignore 122
  local info
  if type(thread) == "thread" then
    if what == nil then
      info = getinfo(thread, f)
    else
      info = getinfo(thread, f, what)
    end
  else
    f, what = thread, f
    if type(f) == "number" then f = f + 1 end
    if what == nil then
      info = getinfo(f)
    else
      info = getinfo(f, what)
    end
  end
  if info == nil or info.func == nil then return info end
  return map_frame(info)
end

---------------------------------------------------------------------------------------
-- Suggestions for a misspelt action.

-- Weighted edit distance: insertion, deletion and swapping two neighbours cost 1,
-- substitution 1.1, so a near-miss by one wrong letter ranks after a transposition.
-- Worked out row by row over the bytes: a name may be thousands of characters long
-- (a line of words read as one action), which a walk over prefixes by recursion
-- would answer with a stack overflow and texts for every pair of prefixes.
local function distance(a, b)
  if a == b then return 0 end
  local m, n = #a, #b
  if m == 0 then return n elseif n == 0 then return m end
  local before, prev, row = {}, {}, {}
  for j = 0, n do prev[j] = j end
  for i = 1, m do
    row[0] = i
    local ai, ai1 = a:byte(i), a:byte(i - 1)
    for j = 1, n do
      local bj = b:byte(j)
      local best = math.min(prev[j] + 1, row[j - 1] + 1,
        prev[j - 1] + (ai == bj and 0 or 1.1))
      if i >= 2 and j >= 2 and ai1 == bj and ai == b:byte(j - 1) then
        best = math.min(best, before[j - 2] + 1)
      end
      row[j] = best
    end
    before, prev, row = prev, row, before
  end
  return prev[n]
end

-- Function-valued text keys of a table, in a stable order so reports do not depend
-- on the table's traversal order.
local function function_names(t)
  local names = {}
  if type(t) ~= "table" then return names end
  for k, v in next, t do
    if type(k) == "string" and type(v) == "function" then names[#names + 1] = k end
  end
  table.sort(names)
  return names
end

local MAX_SUGGESTED_LOCALS = 99

local function suggestions_for(action, frame)
  local threshold = math.min(4.5, 0.9 * #action)
  local candidates = {}
  local function consider(name)
    -- Names whose lengths differ by more than the threshold are never near enough.
    if name ~= "" and math.abs(#name - #action) <= threshold then
      local d = distance(name, action)
      if d <= threshold then candidates[#candidates + 1] = {name = name, distance = d} end
    end
  end
  -- The frame's first 99 locals, then all of its function's upvalues.
  for _, vars in ipairs{frame.locals, frame.upvalues} do
    for i, var in ipairs(vars) do
      if vars == frame.locals and i > MAX_SUGGESTED_LOCALS then break end
      if var.name:sub(1, 1) ~= "(" and type(var.value) == "function" then
        consider(from_lua_id(var.name))
      end
    end
  end
  local env = frame.info.func and getfenv(frame.info.func)
  if type(env) == "table" then
    local rules = env.COMPILE_RULES
    if type(rules) == "table" then
      for _, name in ipairs(function_names(rules)) do consider(name) end
      for _, name in ipairs(function_names(rawget(rules, "_IMPORTS"))) do consider(name) end
    end
    for _, name in ipairs(function_names(env)) do consider(from_lua_id(name)) end
    for _, name in ipairs(function_names(rawget(env, "_IMPORTS"))) do consider(from_lua_id(name)) end
  end
  if #candidates == 0 then return {} end
  local best = math.huge
  for _, c in ipairs(candidates) do best = math.min(best, c.distance) end
  -- A name is often found twice (as a compile rule and as a function, or in an
  -- environment and its imports); suggesting "'say' or 'say'" helps nobody, so each
  -- name is offered once, at its first place.
  local names, seen = {}, {}
  for _, c in ipairs(candidates) do
    if c.distance == best and not seen[c.name] then
      seen[c.name] = true
      names[#names + 1] = c.name
    end
  end
  return names
end

-- Whether the frame's environment holds a compile rule named `action`: code that was
-- compiled before the rule came into force (in the chunk of the `use` that brought it
-- in, say) calls the name as a plain action instead.
local function is_late_rule(action, frame)
  local env = frame.info.func and getfenv(frame.info.func)
  local rules = type(env) == "table" and env.COMPILE_RULES
  return type(rules) == "table" and type(rules[action]) == "function"
end

local function suggestion_text(names)
  if #names == 1 then
    return "\n\027[3mSuggestion: Maybe you meant '" .. names[1] .. "'? "
  end
  local last = table.remove(names)
  return "\n" .. C("italic", "Suggestion: Maybe you meant '" .. table.concat(names, "', '") .. "'"
    .. (#names >= 2 and "," or "") .. " or '" .. last .. "'? ")
end

---------------------------------------------------------------------------------------
-- The report.

-- A report splits the same file once for every frame in it: the last split is kept.
local last_text, last_lines
local function split_lines(text)
  if text == last_text then return last_lines end
  local lines = {}
  for line in (text .. "\n"):gmatch("([^\n]*)\n") do lines[#lines + 1] = line end
  last_text, last_lines = text, lines
  return lines
end

local function source_line(text, n)
  if not text or type(n) ~= "number" or n < 1 then return nil end
  return split_lines(text)[n]
end

-- How many frames a report reads when the stack is deeper than FRAMES_READ: the
-- innermost HEAD_FRAMES and the outermost TAIL_FRAMES. Runaway recursion leaves tens
-- of thousands of frames, and reading each one costs a walk of the stack.
local FRAMES_READ, HEAD_FRAMES, TAIL_FRAMES = 60, 20, 20

-- The frames from the failing one outwards: reports stop at the protected call that
-- runs the handler, but names of functions are searched beyond it. Read with the VM's
-- own getinfo: line numbers here are those of the code. `thread` is the stack the
-- error happened on, or nil for the stack this runs on; frame 1 is the one just
-- below the handler `handler`. A deep stack is read at both ends only, and the
-- result's `omitted` field counts the frames passed over between them.
local function collect_frames(thread, handler)
  -- Levels here count from this function, whichever stack is read.
  local function info_at(level, what)
    if thread then return getinfo(thread, level, what) end
    return getinfo(level + 1, what)
  end
  local function local_at(level, i)
    if thread then return getlocal(thread, level, i) end
    return getlocal(level + 1, i)
  end
  local frames = {omitted = 0}
  local first = 0
  while true do
    local info = info_at(first, "f")
    if not info then return frames end
    first = first + 1
    if info.func == handler then break end
  end
  local function read(level)
    local info = info_at(level, "nSlfu")
    if not info then return nil end
    local frame = {info = info, level = level, locals = {}, upvalues = {}}
    for i = 1, 999 do
      local name, value = local_at(level, i)
      if name == nil then break end
      frame.locals[#frame.locals + 1] = {name = name, value = value}
    end
    if info.func then
      for i = 1, info.nups or 0 do
        local name, value = getupvalue(info.func, i)
        if name == nil then break end
        frame.upvalues[#frame.upvalues + 1] = {name = name, value = value}
      end
    end
    frames[#frames + 1] = frame
    return frame
  end
  local last = first + FRAMES_READ - 1
  if info_at(last + 1, "l") then
    -- Find the outermost level by doubling and halving: each probe walks the stack.
    local lo, hi = last + 1, 2 * (last + 1)
    while info_at(hi, "l") do lo, hi = hi, 2 * hi end
    while hi - lo > 1 do
      local mid = math.floor((lo + hi) / 2)
      if info_at(mid, "l") then lo = mid else hi = mid end
    end
    for level = first, first + HEAD_FRAMES - 1 do read(level) end
    frames.omitted = (lo - TAIL_FRAMES + 1) - (first + HEAD_FRAMES)
    frames.omitted_after = #frames
    for level = lo - TAIL_FRAMES + 1, lo do read(level) end
    return frames
  end
  for level = first, last do
    if not read(level) then break end
  end
  return frames
end

-- Where a frame stands in source terms: file name, file text and line number.
local function frame_location(info)
  local map = line_map_for(info.source)
  if map then
    local line = mapped_line(map, info.currentline)
    local filename = chunk_file(info.source)
    assert(filename, "Unreadable chunk name: " .. info.source)
    return filename, Files.read(filename), line, map
  end
  local filename = info.short_src
  return filename, filename and Files.read(filename), info.currentline
end

-- A chunk run from a whole .lua file (the precompiled core library, say) maps all
-- of its lines to line 1, so its frames say nothing of where the error is. The box
-- goes to the first frame outwards with a real place, the caller of a library
-- action; the library frame is used only when nothing further out has one.
local function lineless(filename, map)
  return map ~= nil and type(filename) == "string" and filename:sub(-4) == ".lua"
end

local function boxed(message, frames)
  local fallback
  for pass = 1, 2 do
    for _, frame in ipairs(frames) do
      if frame.info.func == xpcall then break end
      local filename, text, line, map = frame_location(frame.info)
      local lines = text and source_line(text, line) and split_lines(text)
      if lines and pass == 1 and lineless(filename, map) then
        fallback = true
        lines = nil
      end
      if lines then
        local start = 1
        for i = 1, line - 1 do start = start + #lines[i] + 1 end
        local stop = start + #lines[line]
        start = start + #lines[line]:match("^ *")
        -- The box names the place already.
        local place = filename .. ":" .. line .. ": "
        if message:sub(1, #place) == place then message = message:sub(#place + 1) end
        return format_error{
          title = "Error", error = message, source = text,
          start = start, stop = stop, filename = filename,
        }
      end
    end
    if not fallback then break end
  end
  return message
end

-- The name under which an unnamed function is held by a frame further out.
local function search_name(frames, index, func)
  local name
  for i = index + 2, #frames do
    local frame = frames[i]
    for _, var in ipairs(frame.locals) do
      if var.value == func then
        name = "local '" .. var.name .. "'"
        if not var.name:find("(", 1, true) then break end
      end
    end
    if not name then
      for _, var in ipairs(frame.upvalues) do
        if var.value == func then
          name = "upvalue '" .. var.name .. "'"
          if not var.name:find("(", 1, true) then break end
        end
      end
    end
  end
  return name
end

local function traceback_entry(frames, index)
  local info = frames[index].info
  local name
  if info.name then name = "function '" .. info.name .. "'" end
  if info.linedefined == 0 then name = "main chunk" end
  local map = line_map_for(info.source)
  if map then
    local filename, text, line = frame_location(info)
    local action = info.name and info.linedefined ~= 0 and from_lua_id(own_name(info))
    local entry = filename .. ":" .. line .. " in "
      .. (action and ("action '" .. action .. "'") or "main chunk")
    local code = source_line(text, line)
    if code then entry = entry .. "\n        " .. C("bright red", (code:gsub("^ *", ""))) end
    return C("yellow", entry)
  end
  if not name then name = search_name(frames, index, info.func) end
  if info.short_src == "[C]" then
    return C("green", "[C] in " .. (name or "?"))
  end
  local entry = C("blue", tostring(info.short_src) .. ":" .. tostring(info.currentline)
    .. " in " .. (name or "?"))
  local code = source_line(info.short_src and Files.read(info.short_src), info.currentline)
  if code then entry = entry .. "\n        " .. C("bright red", (code:gsub("^ *", ""))) end
  return entry
end

-- The VM puts the chunk name and the line of generated code in front of a runtime
-- message ("prog.ovk[1:56]:4: ..."); for a chunk with a line map that becomes the
-- source file and line, and the generated names of variables become $names.
-- The VM shortens a long chunk name to "..." and its end (a file in a deep
-- folder); such a name is found by that end when one chunk alone has it.
local function chunk_map(chunk)
  -- The VM drops the "@" that begins the chunk name of a file.
  local map = line_map_for("@" .. chunk)
  local source_map = rawget(_G, "SOURCE_MAP")
  if map or chunk:sub(1, 3) ~= "..." or type(source_map) ~= "table" then return map, chunk end
  local tail, found, full = chunk:sub(4), nil, nil
  for key, m in pairs(source_map) do
    if type(key) == "string" and #key > #tail and key:sub(-#tail) == tail then
      if found then return nil end
      found, full = m, key:sub(2)
    end
  end
  return found, full
end

local function in_source_terms(message)
  local chunk, line, rest = message:match("^(.-):(%d+): (.*)$")
  local map
  if chunk then map, chunk = chunk_map(chunk) end
  if not map then return message end
  local filename = chunk_file("@" .. chunk)
  if not filename or not map[tonumber(line)] then return message end
  -- A global of generated code that is not called is a variable never set here.
  local calls = rest:find("^attempt to call ") ~= nil
  rest = rest:gsub("(%a+) '([^']*)'", function(kind, name)
    if kind == "local" or kind == "upvalue" or (kind == "global" and not calls) then
      return "$" .. from_lua_id(name)
    end
  end)
  -- A .lua file run as it stands maps every line to its first, so its map says
  -- nothing of the place, and the box shows the caller's line. One precompiled from
  -- the source beside it (the core library) is generated code: its place is left
  -- out. Lua written by hand keeps the line the VM counted, which is the line of
  -- that file (one further down when a #! line was taken off before loading).
  if lineless(filename, map) then
    if Files.read(filename:sub(1, -5) .. ".ovk") then return rest end
    local at = tonumber(line)
    local text = Files.read(filename)
    if type(text) == "string" and text:sub(1, 2) == "#!" and text:find("\n", 1, true) then at = at + 1 end
    return filename .. ":" .. at .. ": " .. rest
  end
  return filename .. ":" .. map[tonumber(line)] .. ": " .. rest
end

local enhance_error

-- An error value as text. A program may raise a value whose __tostring fails (or
-- gives no text); the report must still come out, saying so.
local function shown(value)
  local ok, text = pcall(tostring, value)
  if ok and type(text) == "string" then return text end
  local why = type(text) == "string" and text or type(text)
  return "(an error value of type " .. type(value) .. " that could not be shown as text: "
    .. why .. ")"
end

-- Lua's type names in the VM's messages, as the language names them.
local TYPE_NAMES = {number = "a Number", string = "a Text", ["nil"] = "nil",
  boolean = "a truth value", table = "a List or Dict", ["function"] = "an Action"}

-- Whether `name` (as the program writes it, without its $) is a parameter of the
-- function the frame runs: an action or lambda called without a value for it.
local function is_parameter(frame, name)
  local n = frame and frame.info.nparams or 0
  for i = 1, math.min(n, #frame.locals) do
    if from_lua_id(frame.locals[i].name) == name then return true end
  end
  return false
end

-- The VM's name for a variable ("local 'x'", "upvalue 'x'", "global 'x'") as the
-- program writes it ($x); other descriptions (a field, a method) stay as they are.
local function as_program_variable(what)
  local kind, name = what:match("^(%a+) '(.*)'$")
  if kind == "local" or kind == "upvalue" or kind == "global" then
    return "$" .. from_lua_id(name)
  end
  return what
end

-- What a user can do about a VM message whose words stay in the report, in the
-- program's terms, or nil when there is nothing to add. `frames` (when given) are
-- the failing stack's, innermost first.
local function hint_for_vm_message(message, frames)
  if message:find("'for' [%a ]+ must be a number$") then
    -- A counting loop (repeat $n times, for $i in $a to $b by $s) given a text,
    -- most often one read with ask; the VM names its own 'for' part.
    local part = message:match("'for' ([%a ]+) must be a number$")
    local what = ({["initial value"] = "first value", limit = "count, or its last value,",
      step = "step"})[part] or part
    return "This loop's " .. what .. " is not a number. Turn a text into one with ($text,"
      .. " as a number), which is nil when the text holds no number."
  elseif message:find("attempt to index .- %(a nil value%)$")
      or message:find("attempt to index a nil value$") then
    -- Reading a key of nil gives nil, so only setting one ends up here:
    -- $d.a.b = 1 before $d.a was made, or a variable never given a value.
    local what = message:match("attempt to index (.-) %(a nil value%)$") or ""
    local field = what:match("^field '(.*)'$")
    -- Code run without a line map keeps the VM's own words for a variable.
    what = as_program_variable(what)
    if what:match("^%$") then
      return what .. " is nil, so no key can be set in it. Make it a dictionary or a list"
        .. " first, as in " .. what .. " = {}."
    elseif field then
      return "The value under the key " .. field .. " is nil, so no key can be set in it."
        .. " Put a dictionary or a list there first, as in ($d." .. field .. " or= {})."
    end
    return "A key is set in a value that is nil. Make it a dictionary or a list first."
  elseif message:find("attempt to index .-%f[%a]a %a+ value%)?$") then
    -- Reading a key of a text, a number or a truth value goes through its methods
    -- and gives nil, so only setting one ends up here.
    local kind = message:match("%f[%a]a (%a+) value%)?$")
    return "Only a list or a dictionary holds keys that can be set, and this is "
      .. (TYPE_NAMES[kind] or kind) .. "."
  elseif message:find("table index is nil$") then
    return "A key cannot be nil: the key here is nil, most often a variable never given a"
      .. " value."
  elseif message:find("table index is NaN$") then
    return "A key cannot be nan (not a number), which a calculation such as 0 / 0 gives."
  elseif message:find("attempt to compare %a+ with %a+$")
      or message:find("attempt to compare two %a+ values$") then
    -- The VM names Lua's types, in the order of its own comparison (for $a > $b,
    -- $b's first). Most often one side is a text read with ask, or nil.
    local a, b = message:match("attempt to compare (%a+) with (%a+)$")
    if not a then
      a = message:match("attempt to compare two (%a+) values$")
      b = a
    end
    local way_out = ""
    if (a == "string" and b == "number") or (a == "number" and b == "string") then
      way_out = " Turn the text into a number with ($text, as a number)."
    elseif a == "nil" or b == "nil" then
      way_out = " A variable that was never given a value is nil."
    end
    return "Only two numbers or two texts can be compared by order (<, >, <=, >=), but"
      .. " here " .. (TYPE_NAMES[a] or a) .. " is compared with " .. (TYPE_NAMES[b] or b)
      .. "." .. way_out
  elseif message:find("attempt to perform arithmetic on .-%f[%a]a %a+ value%)?$") then
    -- Most often a variable or key never given a value ($total += 1 before
    -- $total = 0), or a word read by ask.
    local what = message:match("attempt to perform arithmetic on (.-) %(a %a+ value%)$") or ""
    local kind = message:match("%f[%a]a (%a+) value%)?$")
    what = as_program_variable(what)
    local field = what:match("^field '(.*)'$")
    if kind == "nil" and what:match("^%$") and is_parameter(frames and frames[1], what:sub(2)) then
      return what .. " is nil: the action was given nil for it, or no value at all. Give"
        .. " the action a value for each of its variables."
    elseif kind == "nil" and what:match("^%$") then
      return what .. " is nil: a variable that was never given a value is nil. Give it one"
        .. " first, as in " .. what .. " = 0."
    elseif kind == "nil" and field then
      return "The value under the key " .. field .. " is nil. Give it a value first, as in"
        .. " ($d." .. field .. " or= 0)."
    elseif kind == "nil" then
      return "A value in this calculation is nil: a variable never given a value, a key"
        .. " that is not there, or an action that gave no value."
    elseif kind == "string" then
      return "Calculations take numbers, and this text holds none. Turn a text into a number"
        .. " with ($text, as a number), which is nil when the text holds no number."
    end
    return "Calculations (+ - * / ^ %) take numbers, not " .. (TYPE_NAMES[kind] or kind) .. "."
  elseif message:find("\n\tno file '[^\n]*'$") then
    -- The search for a module (use, export) lists every place it looked.
    return "No file of this module was found in these places. Check its name, or give the"
      .. " path of its file, as in use \"dir/name.ovk\"."
  elseif message:find("bad argument #%d+ to '[^']*' %(number expected, got nil%)$") then
    return "A value given here is nil where a number is needed: a variable never given a"
      .. " value, a key that is not there, or an action that gave no value."
  elseif message:find("bad argument #%d+ to '[^']*' %(number expected, got string%)$") then
    -- (sqrt $x), (ceiling $x) and the like given a text, most often one read by ask.
    return "A text is given where a number is needed. Turn it into one with ($text, as a"
      .. " number), which is nil when the text holds no number."
  elseif message:find('^%[string "orvek_compiler"%]:%d+: Unknown type: %a+$')
      or message:find('^%[string "orvek_compiler"%]:%d+: No tree was passed in%.$') then
    -- ($x as lua) given a value that is no syntax tree: the compiler's own words.
    return "Only a syntax tree is compiled to Lua, as ($tree as lua) does: escaped code"
      .. " such as \\(say 1), or a tree from (parse $text). A value is written as Lua"
      .. " with ($value, as lua).", true
  elseif message:find("bad argument #1 to 'unpack' %(table expected, got %a+%)$") then
    -- call $f with VALUE takes the arguments from a list.
    return "call ... with takes the arguments in a list, as in call $f with [1, 2]."
  elseif message:find("attempt to get length of .-%f[%a]a %a+ value%)?$") then
    local kind = message:match("%f[%a]a (%a+) value%)?$")
    local named = TYPE_NAMES[kind] or kind
    if kind == "nil" then
      named = "nil (a variable never given a value, or a key that is not there)"
    end
    return "The size of a list, a text or a dictionary can be taken (size of $x, #$x), but"
      .. " not of " .. named .. "."
  elseif message:find("attempt to call .*%f[%a]a %a+ value%)?$")
      and not message:find("attempt to call method") then
    -- Values side by side call the first with the others ((1 2), [1 2], ["a" "b"]):
    -- most often a comma left out between items, or an operator between values.
    -- Calling nil or an action says enough as it stands.
    local kind = message:match("%f[%a]a (%a+) value%)?$")
    if TYPE_NAMES[kind] and kind ~= "nil" and kind ~= "function" then
      return "A value with others after it is called with them, as ($f 1 2) calls $f, and "
        .. TYPE_NAMES[kind] .. " cannot be called. Put commas between the items of a list,"
        .. " [1, 2], or an operator between values, (1 + 2)."
    end
  end
  return nil
end

-- The methods of lists, texts and numbers are found by a dot as well, as the
-- values' own fields, so $list.sort() calls sort with no list: the VM then complains
-- about an argument of whatever the method called in turn. When a frame of such a
-- method, called by its name from generated code, fails because its first argument
-- is not a value of the method's own type (the target), the hint shows the method
-- written after a comma. A method called after a comma has its target, and a
-- complaint about its own first argument names another type.
local method_tables
local function bare_method_hint(message, frames)
  if not message:find("bad argument #1 to '[^']*'") then return nil end
  if not method_tables then
    local List = require("containers").List
    local number_mt = getmetatable(0)
    method_tables = {
      {getmetatable(List({})).__index, "$list", "table"},
      {require("text"), "$text", "string"},
      {type(number_mt) == "table" and type(number_mt.__index) == "table"
        and number_mt.__index or {}, "$number", "number"},
    }
  end
  for i, frame in ipairs(frames) do
    local caller = frames[i + 1]
    if caller == nil or frame.info.func == xpcall then return nil end
    if line_map_for(caller.info.source) then
      for _, entry in ipairs(method_tables) do
        local func, name = frame.info.func, frame.info.name
        if not message:find("bad argument #1 to '[^']*' %(" .. entry[3] .. " expected, got") then
          func = nil
        end
        -- The call must name the method: the same function called under
        -- another name (math.ceil inside a library action) is no method call.
        if func and type(name) == "string" and rawget(entry[1], name) == func then
          local letters, n = {"$x", "$y", "$z"}, 0
          local method = from_lua_id(name):gsub("%f[%w]%d+%f[%W]", function()
            n = n + 1
            return letters[n] or "$x"
          end)
          return "'" .. method .. "' is a method: write it after a comma, as in ("
            .. entry[2] .. ", " .. method .. "). Written with a dot and (), it is "
            .. "called with no target."
        end
      end
      return nil
    end
  end
  return nil
end

local function report_for(thread, message)
  -- Frame 1 is the function that was running when the error was raised.
  local frames = collect_frames(thread, enhance_error)
  if message == nil then
    message = ""
  elseif type(message) ~= "string" then
    message = shown(message)
  end
  if not message:find("%d|") then
    message = in_source_terms(message)
    local method = message:match("attempt to call method '([^']*)' %(a nil value%)")
    local global = message:match("attempt to call global '([^']*)' %(a nil value%)")
    if method then
      message = "This object does not have the method '" .. from_lua_id(method) .. "'."
    elseif global then
      local action = from_lua_id(global)
      message = "The action '" .. action .. "' is not defined."
      if frames[1] and is_late_rule(action, frames[1]) then
        message = message .. " Hint: '" .. action .. "' is a compile rule that came into"
          .. " force after this code was compiled. End the chunk after the line that brings"
          .. " it in (use, or its definition) with a line of ~~~."
      else
        -- Operator characters written together make one word, so 2*-3 calls the
        -- action '1 *- 1': the minus of a negative number was taken into the operator.
        local run
        for word in action:gmatch("%S+") do
          if #word > 1 and word:sub(-1) == "-" and not word:find("[%w_\128-\255]") then
            run = word
            break
          end
        end
        if run then
          message = message .. " Hint: '" .. run .. "' is one word, as operator characters"
            .. " written together are. Put a space before a negative number: (2 "
            .. run:sub(1, -2) .. " -3)."
        else
          local names = frames[1] and suggestions_for(action, frames[1]) or {}
          if #names > 0 then message = message .. suggestion_text(names) end
        end
      end
    elseif message:find("stack overflow$") then
      -- The VM's words, placed at a line of generated code, say nothing of the cause.
      message = "Stack overflow: actions were called inside one another too deeply."
        .. " Check for an action that keeps calling itself."
    else
      -- Other messages keep the VM's words; some get a hint in the program's terms.
      -- A method called with a dot is the more telling reading of a complaint
      -- about its first argument.
      local hint, placeless = bare_method_hint(message, frames), true
      if not hint then hint, placeless = hint_for_vm_message(message, frames) end
      if placeless then
        -- The place inside the bundled module that made the complaint says
        -- nothing of the program.
        message = message:gsub('^%[string "[%w_]+"%]:%d+: ', "")
      end
      if hint then
        message = message .. (message:sub(-1) == "." and " Hint: " or ". Hint: ") .. hint
      end
    end
    message = boxed(message, frames)
  end
  local report = {C("bold red", message), "stack traceback:"}
  for i, frame in ipairs(frames) do
    if frame.info.func == xpcall then break end
    report[#report + 1] = traceback_entry(frames, i)
    if i == frames.omitted_after then
      report[#report + 1] = "... (" .. frames.omitted .. " more calls) ..."
    end
  end
  last_text, last_lines = nil, nil
  return table.concat(report, "\n")
end

-- The report is built on a stack of its own: after a stack overflow the failing
-- stack has no room left for the calls that building it needs. Should building it
-- fail all the same, the message still comes out, with what went wrong.
-- The message enhance_error was last given and the last report it finished, so
-- that the guard can tell a report from a message that came back without one.
local given_message, finished_report

function enhance_error(message)
  given_message = message
  local thread = coroutine.running()
  if not thread then
    finished_report = report_for(nil, message)
    return finished_report
  end
  local ok, report = coroutine.resume(coroutine.create(report_for), thread, message)
  if ok then
    finished_report = report
    return report
  end
  finished_report = shown(message) .. "\n(no traceback: " .. shown(report) .. ")"
  return finished_report
end

local function guard(fn)
  given_message, finished_report = nil, nil
  local ok, report = xpcall(fn, enhance_error)
  if ok then return end
  -- Past a stack overflow the VM leaves the handler only a few slots; when even
  -- those ran out the handler never finished, and a bare "stack overflow" (or
  -- "error in error handling") came back. The report is made here instead, on the
  -- unwound stack: the program's frames are gone, but the message says what happened.
  if report ~= finished_report then
    if given_message ~= nil then report = given_message end
    report = enhance_error(report)
  end
  -- What the program wrote before it failed comes first when both streams go
  -- to the same place.
  io.stdout:flush()
  io.stderr:write(tostring(report))
  io.stderr:flush()
  os.exit(1)
end

return {guard = guard, enhance_error = enhance_error}
