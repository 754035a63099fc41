-- The tree-to-Lua compiler: `compile(environment, tree)` turns one syntax tree into
-- a LuaCode buffer, asking the environment's COMPILE_RULES for every action, and
-- `fail_at(where, message)` is the one gate through which located errors leave as boxes.

require "text"
local code_obj = require "code_obj"
local SyntaxTree = require "syntax_tree"
local lpeg = require "lpeg"

local LuaCode, Source = code_obj.LuaCode, code_obj.Source
local type, tostring, error, assert, ipairs, next, unpack, getmetatable =
  type, tostring, error, assert, ipairs, next, unpack or table.unpack, getmetatable
local sort, concat = table.sort, table.concat
local debug = debug -- getinfo is looked up per call: error handling replaces it

local MAX_LINE = 80

-- Named children (see syntax_tree.lua).
local C = SyntaxTree.children
local TARGET = C.MethodCall.target
local ESCAPED = C.EscapedOrvek.escaped
local ENTRY_KEY, ENTRY_VALUE = C.DictEntry.key, C.DictEntry.value
local INDEX_KEY = C.Index.key
local CHAIN_TARGET = C.IndexChain.target
local NUMBER_VALUE = C.Number.value
local VAR_NAME = C.Var.name
local COMMENT_TEXT = C.Comment.text

-- Trees share one metatable; asked of nearly every child, so checked here directly.
local TREE_MT = SyntaxTree.__base
local function is_tree(x) return type(x) == "table" and getmetatable(x) == TREE_MT end

-- The box maker is a native module; it is looked up on first use so that this
-- module loads (and its non-failing paths run) wherever the native is absent.
local format_error
local function box(record)
  format_error = format_error or require "pretty_errors"
  return format_error(record)
end

local function files() return require "files" end

---------------------------------------------------------------------------
-- Errors
---------------------------------------------------------------------------

-- Splits "Title: error Hint: suggestion" into its parts; the patterns are tried in
-- order and the first that matches wins.
local function split_message(message)
  local title, err, hint = message:match("([^:]*):[ \n]+(.*)[ \n]+Hint: (.*)")
  if title then return title, err, hint end
  err, hint = message:match("(.*)[ \n]+Hint:[ \n]+(.*)")
  if err then return "Failure", err, hint end
  title, err = message:match("([^:]*):[ \n]+(.*)")
  if title then return title, err, nil end
  return "Failure", message, nil
end

-- The span of line `n` of `text`, as start and stop positions.
local function line_span(text, n)
  local start, line_no = 1, 1
  while line_no < n do
    local nl = text:find("\n", start, true)
    if not nl then return #text + 1, #text + 1 end
    start, line_no = nl + 1, line_no + 1
  end
  local nl = text:find("\n", start, true)
  local stop = nl or (#text + 1)
  return start, stop
end

-- The one gate for compile-time errors located in source code. `where` is a tree,
-- a Source, the text form of a Source, or a debug-information record. Whoever adds
-- a message raised through here should give it a "Hint: " part as well, so the box
-- tells the user what to do and not only what went wrong.
local function fail_at(where, message)
  local file, span
  if is_tree(where) then
    span = where.source
    if span then file = where:get_source_file() end
  elseif type(where) == "string" then
    span = Source:from_string(where)
  elseif Source:is_instance(where) then
    span = where
  elseif type(where) ~= "table" then
    -- Programs call this as (at $tree fail $message): say what it was given.
    local kind = getmetatable(where)
    kind = type(kind) == "table" and kind.__type or type(where)
    error("at ... fail needs a syntax tree to point at, but it was given "
      .. tostring(kind) .. " (" .. tostring(where) .. "): " .. tostring(message), 2)
  else
    assert(where.short_src and where.currentline)
    local name = where.short_src
    file = files().read(name)
    assert(file, "Could not find " .. tostring(name))
    local start, stop = line_span(file, where.currentline)
    span = Source(name, start, stop)
  end
  message = tostring(message)
  if not span then error(message, 0) end
  if not file then
    file = files().read(span.filename)
    if not file then error("Can't find file: " .. tostring(span.filename)) end
  end
  local title, err, hint = split_message(message)
  local start = span.start or 1
  if start < 1 then start = 1 elseif start > #file + 1 then start = #file + 1 end
  local stop = span.stop or (start + 1)
  error(box{
    title = title, error = err, hint = hint, source = file,
    start = start, stop = stop, filename = span.filename,
  }, 0)
end

---------------------------------------------------------------------------
-- Small helpers
---------------------------------------------------------------------------

local compile, entry_code -- forward

local function as_id(name) return name:as_lua_id() end

-- The length of the first line of the code's text: what it adds to the line it
-- continues.
local function first_line_len(code)
  local text = tostring(code)
  local nl = text:find("\n", 1, true)
  return nl and nl - 1 or #text
end

local byte = string.byte

-- Where the quoted string that opens at `i` ends (its closing quote), or nil.
local function string_end(text, i, n)
  local quote = byte(text, i)
  i = i + 1
  while i <= n do
    local c = byte(text, i)
    if c == 92 then -- a backslash escapes the next byte
      i = i + 1
    elseif c == quote then
      return i
    end
    i = i + 1
  end
  return nil
end

-- Where the parenthesized group that opens at `i` closes, or nil. Quoted strings are
-- skipped, so a parenthesis inside one does not count.
local function group_end(text, i, n)
  local depth = 0
  while i <= n do
    local c = byte(text, i)
    if c == 34 or c == 39 then -- " '
      i = string_end(text, i, n)
      if not i then return nil end
    elseif c == 40 then -- (
      depth = depth + 1
    elseif c == 41 then -- )
      depth = depth - 1
      if depth == 0 then return i end
    end
    i = i + 1
  end
  return nil
end

-- True when the whole text is one parenthesized expression, or one followed only by
-- calls, method calls and fields (("x"):upper():rev(), (f)(1).g()): it can be called,
-- indexed or used as an operand as it stands. "(a) + (b)" is not such a text.
local function is_group_expression(text)
  local n = #text
  if byte(text, 1) ~= 40 or byte(text, n) ~= 41 then return false end
  local i = group_end(text, 1, n)
  while i do
    if i == n then return true end
    i = i + 1
    local c = byte(text, i)
    if c == 40 then
      i = group_end(text, i, n)
    elseif c == 46 or c == 58 then -- . :
      local _, name_end = text:find("^[_a-zA-Z][_a-zA-Z0-9]*", i + 1)
      if not name_end then return false end
      i = name_end
      if c == 58 then
        if byte(text, i + 1) ~= 40 then return false end
        i = group_end(text, i + 1, n)
      end
    else
      return false
    end
  end
  return false
end

-- The Lua words that are values: they cannot be called or indexed as they stand.
local VALUE_WORDS = {["true"] = true, ["false"] = true, ["nil"] = true}

-- Whether generated text must be wrapped in parentheses before it is called, indexed
-- or used as an operand: not when it already is a parenthesized expression (followed
-- by calls, methods or fields, or not) or is a plain dotted name (other than true,
-- false and nil).
local function needs_parens(text)
  if text:match("^[_a-zA-Z][_a-zA-Z0-9.]*$") then return VALUE_WORDS[text] == true end
  return not is_group_expression(text)
end

local function parenthesized(source, code)
  return LuaCode:from(source, "(", code, ")")
end

-- A stub made only of operators and argument numbers, ending in an operator:
-- such actions compile to Lua operator expressions when no rule claims them.
local arithmetic_stub
do
  local P, R, S = lpeg.P, lpeg.R, lpeg.S
  local op = S"*/^+-"
  arithmetic_stub = ((op + R"09"^1) * P" ")^0 * op * P(-1)
end

-- The same few stubs are asked about again and again: the answers are kept (and
-- dropped, to be found again, past a few thousand stubs).
local arithmetic_answers, answers_kept = {}, 0

local function is_arithmetic_stub(stub)
  if type(stub) ~= "string" then return false end
  local answer = arithmetic_answers[stub]
  if answer == nil then
    answer = arithmetic_stub:match(stub) ~= nil
    if answers_kept >= 4096 then arithmetic_answers, answers_kept = {}, 0 end
    arithmetic_answers[stub] = answer
    answers_kept = answers_kept + 1
  end
  return answer
end

-- The key under which one variadic rule serves every action repeating the same
-- words: the distinct words of the stub, sorted.
local function word_set_stub(stub)
  local seen, words = {}, {}
  for token in stub:gmatch("[^ ]+") do
    if token:match("^[^0-9 ]") and not seen[token] then
      seen[token] = true
      words[#words + 1] = token
    end
  end
  sort(words)
  return concat(words, " ")
end

local function is_vararg(fn)
  return type(fn) == "function" and debug.getinfo(fn, "u").isvararg
end

-- A structurally broken node (a child where a word belongs, a missing part): an
-- Error child raises its own box, anything else fails at the node.
local function malformed(env, tree, what)
  for _, child in ipairs(tree) do
    if is_tree(child) and child.type == "Error" then compile(env, child) end
  end
  fail_at(tree, "Compile error: " .. what)
end

-- The trees of `list` that are Error nodes raise first, so a box always points at
-- the syntax error rather than at whatever the broken tree would compile to.
local function first_error(list)
  local i, child = 1, list[1]
  while child ~= nil do
    if type(child) == "table" and getmetatable(child) == TREE_MT and child.type == "Error" then
      return child
    end
    i = i + 1
    child = list[i]
  end
end

-- Follows the last line of a buffer being built, so that each layout decision is
-- free: a buffer asked after every addition would rebuild its whole text, which
-- makes long literals quadratic. Only valid while every piece goes through `add`.
local Line = {}
Line.__index = Line

-- (The fields start as constants so that the table is made with room for all four:
-- a precompiled constructor keeps only the keys whose values are constants, and the
-- others would each grow the table.)
local function line_of(code)
  local line = {code = false, len = 0, indent = 0, last = ""}
  line.code, line.len = code, code:trailing_line_len()
  return setmetatable(line, Line)
end

function Line:add(piece)
  if piece == "" then return end
  self.code:add(piece)
  if type(piece) == "string" then
    local after = piece:find("\n", 1, true) and piece:match("\n([^\n]*)$")
    if after then
      self.len, self.indent = #after, #after:match("^ *")
    else
      self.len = self.len + #piece
    end
    self.last = piece:sub(-1)
  else
    if piece:is_multiline() then
      self.len = self.indent + piece:trailing_line_len()
    else
      self.len = self.len + #piece
    end
    self.last = piece:last(1)
  end
end

-- A rule stored under this key (which no stub can be) is asked about every action
-- and method call that no rule matched; when it hands back a different tree, that
-- tree is compiled instead. The core library reads yes, no and nil written as words
-- this way.
local NO_RULE = "(no rule)"

-- A rule table may hold, under this key (again no stub), a function that gives the
-- rule for a word-set key made only of operator words, or nil. The core library
-- serves every mix of operators, as ($a + 1 == $b), this way: one lookup instead of
-- a rule stored for each of the thousand or so sets of operator words.
local OPERATOR_MIX = "(operator mix)"

local function operator_mix(rules, key)
  local mix = rules[OPERATOR_MIX]
  if mix ~= nil then return mix(key) end
end

-- A rule table may hold, under this key (again no stub), a function through which a
-- list, dictionary or text holding blocks is compiled: it is given the environment,
-- the tree and the plain compiler of that tree, and gives the code. Such blocks run
-- in a hidden function; the core library tracks variable scopes across them this way.
local BLOCK_SCOPE = "(block scope)"

local function through_block_scope(plain)
  return function(env, tree)
    local hook = (env.COMPILE_RULES or {})[BLOCK_SCOPE]
    if hook ~= nil then
      for _, child in ipairs(tree) do
        if is_tree(child) and child.type == "Block" then return hook(env, tree, plain) end
      end
    end
    return plain(env, tree)
  end
end

local function without_rule(env, rules, tree)
  local hook = rules[NO_RULE]
  if hook == nil then return nil end
  local result = hook(env, tree)
  if is_tree(result) and result ~= tree then return result end
end

-- Call frames on the stack beyond which a rule's tree is not compiled any more.
local REWRITE_DEPTH_LIMIT = 1500

-- Calls a compile rule and interprets what it gave back. Returns the code, or nil
-- when the rule handed back the tree unchanged (the caller then emits a plain call).
-- The arguments are the list `args`, or, without it, the n (at most four) that
-- follow.
local function apply_rule(env, tree, rule, stub, kind, args, n, a, b, c, d)
  local result
  if args then result = rule(env, tree, unpack(args, 1, args.n or #args))
  elseif n == 0 then result = rule(env, tree)
  elseif n == 1 then result = rule(env, tree, a)
  elseif n == 2 then result = rule(env, tree, a, b)
  elseif n == 3 then result = rule(env, tree, a, b, c)
  else result = rule(env, tree, a, b, c, d) end
  if result == nil then
    local info = type(rule) == "function" and debug.getinfo(rule, "S") or {}
    local where = Source:from_string(tostring(info.source or "?"))
    fail_at(tree, "Compile error: The compile-time " .. kind .. " here (" .. stub
      .. ") failed to return any value. Hint: Look at the implementation of ("
      .. stub .. ") in " .. tostring(where.filename) .. ":" .. tostring(info.linedefined)
      .. " and make sure it's returning something.")
  end
  if not is_tree(result) then
    if result.source == nil then result.source = tree.source end
    return result
  end
  if result == tree then return nil end
  -- A rule whose tree holds a use of itself (or of a rule that leads back to it)
  -- would be rewritten without end until the stack overflowed somewhere inside
  -- the compiler, with no line of the program to show. Long before that, the
  -- rewrite is refused at the action that started it.
  if debug.getinfo(REWRITE_DEPTH_LIMIT, "l") ~= nil then
    fail_at(tree, "Compile error: Compiling this never ends: its compile rule (" .. stub
      .. ") gives back code that uses compile rules again, nested too deeply. Hint: Make "
      .. "sure the rule's result does not lead back to the same rule without end.")
  end
  return compile(env, result)
end

local function is_error(x)
  return type(x) == "table" and getmetatable(x) == TREE_MT and x.type == "Error"
end

-- Adds compiled call arguments to `code`, breaking the line before an argument
-- that would pass MAX_LINE.
local function add_call_args(env, code, args)
  if #args == 0 then return end
  local line = line_of(code)
  for i, arg in ipairs(args) do
    local arg_code
    if is_tree(arg) and arg.type == "Block" and #arg == 1 then
      -- As a statement of its block it would end in ";", which no argument
      -- list accepts: `twice (: say 1)` passes the value of `say 1`.
      arg_code = compile(env, arg[1])
    elseif #args > 1 and is_tree(arg) and arg.type == "Block" and #arg == 0 then
      -- An empty block is no code at all, which beside other arguments would
      -- leave a bare comma: `foo (:) 1` passes nil in its place. Alone it
      -- stays nothing, so `say (:)` is a call with no arguments.
      arg_code = LuaCode:from(arg.source, "nil")
    else
      arg_code = compile(env, arg)
    end
    if is_tree(arg) and arg.type == "Block" and #arg > 1 then
      arg_code = LuaCode:from(arg.source, "(function()\n    ", arg_code, "\nend)()")
    end
    if line.len + #arg_code > MAX_LINE then
      line:add(i == 1 and "\n    " or ",\n    ")
    elseif i > 1 then
      line:add(", ")
    end
    line:add(arg_code)
  end
end

local function call_form(env, source, name, args)
  local code = LuaCode:from(source, as_id(name), "(")
  add_call_args(env, code, args)
  code:add(")")
  return code
end

local function args_of(tree)
  local args = {}
  for _, child in ipairs(tree) do
    if type(child) ~= "string" then args[#args + 1] = child end
  end
  return args
end

local function stub_of(tree)
  local stub = tree.stub
  if type(stub) ~= "string" then stub = tree:get_stub() end
  return stub
end

---------------------------------------------------------------------------
-- Node compilers, by type
---------------------------------------------------------------------------

local compilers = {}
local consume, value_lua -- forward

-- The node compilers and their helpers are made by a function run once, not at the
-- module's top level: a closure made there reaches the module's locals through that
-- function's upvalues, instead of the VM searching every open upvalue of this long
-- module for each local it captures.
local function define_compilers()

compilers.Action = function(env, tree)
  local rules = env.COMPILE_RULES or {}
  local stub = stub_of(tree)
  local rule = rules[stub]
  if rule == nil then rule = operator_mix(rules, stub) end
  if rule == nil and is_arithmetic_stub(stub) then
    local code = LuaCode:from(tree.source)
    for i, child in ipairs(tree) do
      if i > 1 then code:add(" ") end
      if type(child) == "string" then
        code:add(child)
      elseif is_tree(child) and child.type == "Action" then
        code:add(parenthesized(child.source, compile(env, child)))
      elseif is_tree(child) and child.type == "Block" and #child == 0 then
        -- an empty block is no code; as an operand it is nil
        code:add("nil")
      else
        code:add(compile(env, child))
      end
    end
    return code
  end
  if rule == nil then
    local key = word_set_stub(stub)
    local candidate = rules[key]
    if candidate == nil then candidate = operator_mix(rules, key) end
    if candidate ~= nil and is_vararg(candidate) then rule, stub = candidate, key end
  end
  -- Up to four arguments (nearly every action) are passed on from locals, with no
  -- list made for them.
  local n, a, b, c, d = 0, nil, nil, nil, nil
  local i, child = 1, tree[1]
  while child ~= nil and n <= 4 do
    if type(child) ~= "string" then
      n = n + 1
      if n == 1 then a = child elseif n == 2 then b = child elseif n == 3 then c = child
      elseif n == 4 then d = child end
    end
    i = i + 1
    child = tree[i]
  end
  if child ~= nil then n = 5 end
  if n > 4 then
    local args = args_of(tree)
    local broken = first_error(args)
    if broken then compile(env, broken) end
    if rule ~= nil then
      local code = apply_rule(env, tree, rule, stub, "action", args)
      if code ~= nil then return code end
    else
      local instead = without_rule(env, rules, tree)
      if instead then return compile(env, instead) end
    end
    return call_form(env, tree.source, stub, args)
  end
  if n >= 1 and is_error(a) then compile(env, a) end
  if n >= 2 and is_error(b) then compile(env, b) end
  if n >= 3 and is_error(c) then compile(env, c) end
  if n == 4 and is_error(d) then compile(env, d) end
  if rule ~= nil then
    local code = apply_rule(env, tree, rule, stub, "action", nil, n, a, b, c, d)
    if code ~= nil then return code end
  else
    local instead = without_rule(env, rules, tree)
    if instead then return compile(env, instead) end
  end
  return call_form(env, tree.source, stub, {a, b, c, d})
end

-- One method applied to `target` (the "_self" parameter in the several-method form).
local function method_call(env, source, target, method)
  local code = LuaCode:from(source, target, ":", as_id(stub_of(method)), "(")
  add_call_args(env, code, args_of(method))
  code:add(")")
  return code
end

compilers.MethodCall = function(env, tree)
  if #tree < 2 or tree[TARGET] == nil then
    malformed(env, tree, "This method call has nothing to call. Hint: Write a target, "
      .. "a comma and a method, like ($list, add 5).")
  end
  local broken = first_error(tree)
  if broken then compile(env, broken) end
  for i = 2, #tree do
    if not (is_tree(tree[i]) and tree[i].type == "Action") then
      malformed(env, tree, "This is not a method. Hint: A method call is a target, a comma "
        .. "and an action, like ($list, add 5).")
    end
  end
  local stub, args = tree:get_stub(), tree:get_args()
  broken = first_error(args)
  if broken then compile(env, broken) end
  local rules = env.COMPILE_RULES or {}
  local rule = rules[stub]
  if rule ~= nil then
    local code = apply_rule(env, tree, rule, stub, "method", args)
    if code ~= nil then return code end
  else
    local instead = without_rule(env, rules, tree)
    if instead then return compile(env, instead) end
  end
  local target_tree = tree[TARGET]
  local target = compile(env, target_tree)
  if not (is_tree(target_tree) and target_tree.type == "IndexChain")
      and needs_parens(tostring(target)) then
    target = parenthesized(target_tree.source, target)
  end
  if #tree == 2 then return method_call(env, tree.source, target, tree[2]) end
  local code = LuaCode:from(tree.source, "(function(_self)\n    ")
  for i = 2, #tree do
    if i > 2 then code:add("\n    ") end
    if i == #tree then code:add("return ") end
    code:add(method_call(env, tree[i].source, "_self", tree[i]))
  end
  code:add("\nend)(", target, ")")
  return code
end

-- Keys of a node in a stable order: the children first, then the named fields
-- sorted, so escaped code compiles to the same text on every run. Attached
-- comments stay behind: they are layout for the formatter, and a list of texts
-- has no Lua form that reads back as texts.
local function sorted_fields(t)
  local n, named = #t, {}
  for k in next, t do
    if k ~= "comments" and not (type(k) == "number" and k >= 1 and k <= n and k % 1 == 0) then
      named[#named + 1] = k
    end
  end
  sort(named, function(a, b)
    local ta, tb = type(a), type(b)
    if ta ~= tb then return ta < tb end
    if ta == "string" or ta == "number" then return a < b end
    return tostring(a) < tostring(b)
  end)
  local keys = {}
  for i = 1, n do keys[i] = i end
  for _, k in ipairs(named) do keys[#keys + 1] = k end
  return keys
end

local tree_constructor -- forward

-- A literal text or number in escaped code stays the node it is: compiled as an
-- expression it would become a plain string, which a tree reads as a word, so
-- \(say "hi") would turn into the action (say hi).
local function is_literal(t)
  if t.type == "Number" then return true end
  if t.type ~= "Text" then return false end
  for _, child in ipairs(t) do
    if type(child) ~= "string" then return false end
  end
  return true
end

-- `quoting` is set inside a block of escaped code: a block is code to run later,
-- not a value, so its statements are rebuilt as nodes (only variables that have
-- a value are put in), where compiled as expressions they would run now or not
-- load at all.
local function escaped_value(env, value, quoting)
  if type(value) == "number" then return value_lua(value) end
  if is_tree(value) then
    -- Entries and keys of a dictionary are no expressions: they are rebuilt
    -- as nodes, and only the values inside them are computed.
    if is_literal(value) or value.type == "DictEntry" or value.type == "Index" then
      return tree_constructor(env, value, value.source, quoting)
    end
    if value.type == "Block" or (quoting and value.type ~= "Var") then
      return tree_constructor(env, value, value.source, true)
    end
    local code = compile(env, value)
    -- A variable with no value keeps its place as the variable node, so the
    -- tree has no hole: \(greet $who) with $who unset is a pattern for matching.
    if value.type == "Var" then
      return LuaCode:from(value.source, "(", code, " == nil and ",
        tree_constructor(env, value, value.source), " or ", code, ")")
    end
    return code
  end
  if Source:is_instance(value) then return tostring(value):as_lua() end
  return value:as_lua()
end

-- "SyntaxTree{...}" rebuilding the node whose fields are `fields`.
tree_constructor = function(env, fields, source, quoting)
  local code = LuaCode:from(source, "SyntaxTree{")
  local line = line_of(code)
  local position = 1
  for i, key in ipairs(sorted_fields(fields)) do
    local value = escaped_value(env, fields[key], quoting)
    local entry
    if key == position then
      entry = LuaCode(value)
      position = position + 1
    elseif type(key) == "string" and key:match("^[_a-zA-Z][_a-zA-Z0-9]*$") then
      entry = LuaCode(key, "= ", value)
    else
      entry = LuaCode("[", type(key) == "string" and key:as_lua() or tostring(key), "]= ", value)
    end
    if i > 1 then line:add(",") end
    if line.len + first_line_len(entry) > MAX_LINE then
      line:add("\n    ")
    elseif i > 1 then
      line:add(" ")
    end
    line:add(entry)
  end
  code:add("}")
  return code
end

compilers.EscapedOrvek = function(env, tree)
  local inner = tree[ESCAPED]
  if not is_tree(inner) then
    malformed(env, tree, "There is nothing here to escape. Hint: Write the code to quote "
      .. "right after the backslash, like \\(foo $x).")
  end
  local fields = inner
  if inner.type == "EscapedOrvek" then fields = tree end
  return tree_constructor(env, fields, tree.source, inner.type == "Block")
end

-- The first or last n bytes of code as its bits hold them, read without building
-- its text. The text differs only by the indentation it puts after line breaks, and
-- no question asked here tells such spaces from the line break before them.
local walk_bufs, walk_at = {}, {}

local function stored_end(code, n, from_start)
  if type(code) ~= "table" or code.bits == nil then
    local text = tostring(code)
    return from_start and text:sub(1, n) or text:sub(-n)
  end
  -- Most often the end piece alone holds the bytes asked for.
  local bits = code.bits
  local edge = bits[from_start and 1 or #bits]
  if type(edge) == "string" and #edge >= n then
    return from_start and edge:sub(1, n) or edge:sub(-n)
  end
  local out, top = "", 1
  walk_bufs[1], walk_at[1] = code, from_start and 1 or #code.bits
  while top > 0 and #out < n do
    local buf, i = walk_bufs[top], walk_at[top]
    local b = buf.bits[i]
    if b == nil then
      walk_bufs[top] = nil
      top = top - 1
    else
      walk_at[top] = from_start and i + 1 or i - 1
      local piece = b
      if type(b) ~= "string" then piece = rawget(b, "_text") end
      if piece == nil then
        top = top + 1
        walk_bufs[top], walk_at[top] = b, from_start and 1 or #b.bits
      else
        local need = n - #out
        if from_start then
          out = out .. piece:sub(1, need)
        else
          out = piece:sub(-need) .. out
        end
      end
    end
  end
  for i = top, 1, -1 do walk_bufs[i] = nil end
  return out
end

-- Statement code that already closes itself needs no ";".
local function ends_statement(code)
  local last = stored_end(code, 4, false)
  local n = #last
  local c = last:byte(n)
  if c == 59 then return true end -- ;
  -- "end" after a byte that cannot be part of a name
  if n ~= 4 or c ~= 100 or last:byte(3) ~= 110 or last:byte(2) ~= 101 then return false end
  c = last:byte(1)
  return not (c == 95 or (c >= 48 and c <= 57) or (c >= 65 and c <= 90) or (c >= 97 and c <= 122))
end

-- Blocks whose statements nobody reads once they are compiled: the chunks of a
-- program parsed only to be compiled. Each statement is let go as soon as its code
-- is made, and that code is sealed into its text (with what line maps and locals
-- need), so a large program keeps neither its tree nor its code buffers alive.
local consumed = setmetatable({}, {__mode = "k"})
function consume(tree)
  if is_tree(tree) and tree.type == "Block" then consumed[tree] = true end
  return tree
end

-- A consumed block of at least this many statements is a large program: while it
-- compiles, the collector is paused and a full collection runs whenever the heap
-- has grown past a limit. Its tree is let go and its code sealed as it goes, so
-- what is alive keeps shrinking; the collector left to itself would begin a cycle
-- as soon as parsing is over and walk the whole tree again and again. What a
-- collection costs is mostly freeing what died since the one before, and garbage
-- made after the last one is never freed at all (the process ends first), so
-- there are as few as the peak allows: the first comes once compiling has added
-- FIRST_HEADROOM to the heap parsing left (garbage included: collecting that at
-- once would walk the whole tree for little), and after each the heap may grow by
-- MIN_HEADROOM past what is alive, or up to the limit before it when that is
-- higher. A program of 3,000 actions collects once and peaks near 90 MiB.
local LARGE_BLOCK = 1000
local FIRST_HEADROOM = 18 * 1024 -- KiB
local MIN_HEADROOM = 26 * 1024 -- KiB

local collectgarbage = collectgarbage

-- Set while a large block compiles with the collector paused.
local paused_collector = false

-- Lets the collector run again, its next cycle due once the heap has grown by the
-- usual pause past what it holds now, as after a cycle of its own.
local function resume_collector()
  paused_collector = false
  collectgarbage("restart", -1)
end

compilers.Block = function(env, tree)
  local broken = first_error(tree)
  if broken then return compile(env, broken) end
  local code = LuaCode:from(tree.source)
  local drop = consumed[tree]
  if drop then consumed[tree] = nil end
  local n = #tree
  local limit
  if drop then
    -- A large block whose compiling failed left the collector paused.
    if paused_collector then resume_collector() end
    if n >= LARGE_BLOCK and collectgarbage("isrunning") then
      limit = collectgarbage("count") + FIRST_HEADROOM
      -- Only the collections below run meanwhile: a cycle of the collector's own
      -- (one begins as soon as parsing is over) would walk the tree once more.
      collectgarbage("stop")
      paused_collector = true
    end
  end
  for i = 1, n do
    local statement = tree[i]
    if statement == nil then break end
    if i > 1 then code:add("\n") end
    local statement_code = compile(env, statement)
    code:add(statement_code)
    if not ends_statement(statement_code) then code:add(";") end
    if drop then
      tree[i] = false
      if getmetatable(statement_code) == LuaCode and type(tree.source) == "table" then
        statement_code:seal(tree.source.filename)
      end
    end
    if limit and collectgarbage("count") > limit then
      collectgarbage()
      -- (a full collection sets the collector going again)
      collectgarbage("stop")
      limit = math.max(limit, collectgarbage("count") + MIN_HEADROOM)
    end
  end
  if limit then resume_collector() end
  return code
end

local TEXT_PIECE = 80

-- Adds a piece to a Text( call being laid out on `line`, after the `emitted`
-- pieces so far; gives the new count. (Plain functions rather than closures made
-- for every text: the JIT compiles neither the making of a closure nor the code
-- around it.)
local function emit_piece(line, emitted, piece)
  if emitted > 0 then
    line:add(line.len + #piece > MAX_LINE and ",\n  " or ", ")
  end
  line:add(piece)
  return emitted + 1
end

-- Adds the literal texts tree[first..last] as quoted pieces of at most TEXT_PIECE
-- bytes each.
local function emit_literal(line, emitted, tree, first, last)
  if first > last then return emitted end
  local text = first == last and tree[first] or concat(tree, "", first, last)
  for i = 1, #text, TEXT_PIECE do
    emitted = emit_piece(line, emitted, text:sub(i, i + TEXT_PIECE - 1):as_lua())
  end
  return emitted
end

compilers.Text = through_block_scope(function(env, tree)
  local n = #tree
  if n == 0 then return LuaCode:from(tree.source, '""') end
  if n == 1 and type(tree[1]) == "string" then
    return LuaCode:from(tree.source, tree[1]:as_lua())
  end
  local code = LuaCode:from(tree.source, "Text(")
  local line = line_of(code)
  local emitted = 0
  local run_start = 1
  local i = 1
  local child = tree[1]
  while child ~= nil do
    if type(child) ~= "string" then
      emitted = emit_literal(line, emitted, tree, run_start, i - 1)
      run_start = i + 1
      if is_tree(child) and child.type == "Block" then
        emitted = emit_piece(line, emitted, LuaCode:from(child.source, "a_List(function(add)",
          "\n    ", compile(env, child), "\nend):joined()"))
      else
        emitted = emit_piece(line, emitted, compile(env, child))
      end
    end
    i = i + 1
    child = tree[i]
  end
  emitted = emit_literal(line, emitted, tree, run_start, i - 1)
  if emitted == 0 then return LuaCode:from(tree.source, '""') end
  code:add(")")
  return code
end)

-- A constructor whose items (bits[3..n] of the buffer they were laid out in) take
-- more than one line: they get a buffer of their own, indented under the brace.
local function multiline_chunk(source, constructor, bits, n)
  local body = LuaCode()
  for i = 3, n do body:add(bits[i]) end
  return LuaCode:from(source, constructor, "{\n    ", body, "\n}")
end

-- An item chunk of a List or Dict literal: a run of plain items, the children
-- first..last of `tree`, in one constructor.
-- The items are laid out straight into the constructor's buffer, after its
-- opening brace, as they would be in a buffer of their own (the line is counted
-- from the first item); only items that take more than one line are moved into
-- such a buffer, which the text then indents.
local function item_chunk(env, constructor, tree, first, last, is_dict)
  local source = is_tree(tree[first]) and tree[first].source or nil
  local code = LuaCode:from(source, constructor, "{")
  local line = setmetatable({code = code, len = 0, indent = 0, last = ""}, Line)
  local after_comment = false
  for i = first, last do
    local item = tree[i]
    if i > first and not after_comment then
      local ends_semicolon = line.last == ";"
      if line.len > MAX_LINE then
        line:add(ends_semicolon and "\n    " or ",\n    ")
      else
        line:add(ends_semicolon and " " or ", ")
      end
    end
    local item_code
    if is_tree(item) and item.type == "DictEntry" then
      item_code = entry_code(env, item, true)
    else
      item_code = compile(env, item)
      if stored_end(item_code, 2, true):match("^%.[_a-zA-Z]") then
        item_code = LuaCode:from(item_code.source or item.source, tostring(item_code):sub(2))
      end
    end
    line:add(item_code)
    if is_dict and is_tree(item) and item.type == "Index" then line:add("=true") end
    after_comment = is_tree(item) and item.type == "Comment"
    if after_comment then line:add("\n") end
  end
  local bits = code.bits
  local n = #bits
  for i = 3, n do
    local b = bits[i]
    if type(b) == "string" then
      if b:find("\n", 1, true) then return multiline_chunk(source, constructor, bits, n) end
    elseif b:is_multiline() then
      return multiline_chunk(source, constructor, bits, n)
    end
  end
  code:add("}")
  return code
end

-- Adds one constructor chunk to a collection's code, after `chunks` others.
local function add_chunk(code, chunks, chunk)
  if chunks > 0 then code:add(" + ") end
  code:add(chunk)
  return chunks + 1
end

local function collection(constructor, builder_params, is_dict)
  return function(env, tree)
    if #tree == 0 then return LuaCode:from(tree.source, constructor, "{}") end
    local broken = first_error(tree)
    if broken then compile(env, broken) end
    local code = LuaCode:from(tree.source)
    local chunks = 0
    -- the plain items since the last block: tree[run_start .. i - 1]
    local run_start = 1
    local i = 1
    local child = tree[1]
    while child ~= nil do
      if is_tree(child) and child.type == "Block" then
        if run_start < i then
          chunks = add_chunk(code, chunks,
            item_chunk(env, constructor, tree, run_start, i - 1, is_dict))
        end
        run_start = i + 1
        local block = compile(env, child)
        block:declare_locals()
        chunks = add_chunk(code, chunks, LuaCode:from(child.source, constructor, "(function(",
          builder_params, ")", "\n    ", block, "\nend)"))
      end
      i = i + 1
      child = tree[i]
    end
    if run_start < i then
      add_chunk(code, chunks, item_chunk(env, constructor, tree, run_start, i - 1, is_dict))
    end
    return code
  end
end

compilers.List = through_block_scope(collection("a_List", "add", false))
compilers.Dict = through_block_scope(collection("a_Dict", "add, " .. ("add 1 ="):as_lua_id(), true))

-- The name that a key written as a literal text is, when it is a Lua name
-- ($p.name, {.size = 1}): such a key compiles to ".name" and needs neither its own
-- code nor a look at that code's text.
local function literal_name(key_tree)
  if not is_tree(key_tree) or key_tree.type ~= "Text" or #key_tree ~= 1
      or key_tree.version ~= nil then
    return nil
  end
  local s = key_tree[1]
  if type(s) == "string" and s:find("^[_a-zA-Z][_a-zA-Z0-9]*$") and s:is_lua_id() then
    return s
  end
  return nil
end

compilers.Index = function(env, tree)
  local key_tree = tree[INDEX_KEY]
  if key_tree == nil then malformed(env, tree, "This index has no key.") end
  local name = literal_name(key_tree)
  if name then return LuaCode:from(tree.source, ".", name) end
  local key = compile(env, key_tree)
  local text = tostring(key)
  name = text:match('^"([_a-zA-Z][_a-zA-Z0-9]*)"$')
  if name and name:is_lua_id() then return LuaCode:from(tree.source, ".", name) end
  return LuaCode:from(tree.source, text:sub(1, 1) == "[" and "[ " or "[", key, "]")
end

local function as_index(element)
  if is_tree(element) and element.type == "Index" then return element end
  return SyntaxTree{type = "Index", source = is_tree(element) and element.source or nil, element}
end

-- `bare_names` drops the "." of an identifier key, as table constructors want.
entry_code = function(env, tree, bare_names)
  local key_tree, value_tree = tree[ENTRY_KEY], tree[ENTRY_VALUE]
  if key_tree == nil then malformed(env, tree, "This dictionary entry has no key.") end
  local key
  local name
  if bare_names then
    if not (is_tree(key_tree) and key_tree.type == "Index") then
      name = literal_name(key_tree)
    elseif key_tree.version == nil then
      name = literal_name(key_tree[INDEX_KEY])
    end
  end
  if name then
    key = name
  else
    key = compile(env, as_index(key_tree))
    if bare_names and stored_end(key, 2, true):match("^%.[_a-zA-Z]") then
      key = tostring(key):sub(2)
    end
  end
  local code = LuaCode:from(tree.source, key, "=")
  if value_tree == nil then
    code:add("true")
  elseif is_tree(value_tree) and value_tree.type == "Block" and #value_tree == 0 then
    -- An empty block is no code: "x=" would not load.
    code:add("nil")
  else
    code:add(compile(env, value_tree))
  end
  return code
end

compilers.DictEntry = function(env, tree) return entry_code(env, tree, false) end

-- Targets whose code cannot be indexed as it stands: literals ending in a quote or
-- a closing brace or long bracket, numbers ("5.x" would read as a number) and
-- operator expressions (indexing would bind to the last operand only), and the
-- value words ("nil.x" does not load; "(nil).x" reads a field of nil).
local function chain_target_needs_parens(env, target_tree, text)
  if text:match('["\'}]$') or text:match("%]=*%]$") or VALUE_WORDS[text] then return true end
  if not is_tree(target_tree) then return false end
  if target_tree.type == "Number" then return true end
  if target_tree.type == "Action" then
    local stub = target_tree.stub
    return (env.COMPILE_RULES or {})[stub] == nil and is_arithmetic_stub(stub)
  end
  return false
end

compilers.IndexChain = function(env, tree)
  local target_tree = tree[CHAIN_TARGET]
  if target_tree == nil then malformed(env, tree, "This index chain has nothing to index.") end
  local broken = first_error(tree)
  if broken then compile(env, broken) end
  local target = compile(env, target_tree)
  local text = tostring(target)
  if text == "..." and tree[2] ~= nil then
    local element = tree[2]
    local key = is_tree(element) and element.type == "Index" and element[INDEX_KEY] or element
    return LuaCode:from(tree.source, "select(", compile(env, key), ", ...)")
  end
  if chain_target_needs_parens(env, target_tree, text) then
    target = parenthesized(target_tree.source, target)
  end
  local code = LuaCode:from(tree.source, target)
  for i = 2, #tree do code:add(compile(env, as_index(tree[i]))) end
  return code
end

compilers.Number = function(env, tree)
  local value = tree[NUMBER_VALUE]
  if value == nil then malformed(env, tree, "This number has no digits.") end
  local digits = tostring(value)
  if digits:find("_", 1, true) then digits = digits:gsub("_", "") end
  return LuaCode:from(tree.source, digits)
end

compilers.Var = function(env, tree)
  local name = tree[VAR_NAME]
  if is_tree(name) and name.type == "MethodCall" then
    local method = name[2]
    if not (is_tree(method) and method.type == "Action") then
      malformed(env, name, "This variable names no field. Hint: Write the target, a comma "
        .. "and the field's name, like $(obj, field).")
    end
    return LuaCode:from(tree.source, compile(env, name[TARGET]), ".", as_id(stub_of(method)))
  end
  if type(name) == "string" then return LuaCode:from(tree.source, as_id(name)) end
  if is_tree(name) and name.type == "Action" then
    return LuaCode:from(tree.source, as_id(stub_of(name)))
  end
  if is_tree(name) and name.type == "Error" then return compile(env, name) end
  fail_at(tree, "Compile error: This is not a variable name. Hint: A variable is a "
    .. "name or an action after \"$\", like $x or $(double).")
end

compilers.Comment = function(_, tree)
  local text = tostring(tree[COMMENT_TEXT] or "")
  -- The VM ends a line at a carriage return as well: one left in the comment (a
  -- file with stray or doubled CRs) would turn the rest of its line into code and
  -- shift every line after it away from the line map.
  text = text:gsub("\r", "")
  return LuaCode:from(tree.source, "-- ", (text:gsub("\n", "\n-- ")))
end

compilers.FileChunks = function()
  error("Can't convert FileChunks to a single block of lua, since each chunk's "
    .. "compilation depends on the earlier chunks")
end

compilers.Error = function(_, tree)
  local source = tree.source
  local message = tostring(tree.error or "Syntax error")
  local file = source and tree:get_source_file()
  if not file then
    error("Parse error: " .. message .. (source and (" at " .. tostring(source)) or ""), 0)
  end
  local start = source.start or 1
  if start < 1 then start = 1 elseif start > #file + 1 then start = #file + 1 end
  error(box{
    title = "Parse error", error = message, hint = tree.hint, source = file,
    start = start, stop = source.stop or (start + 1), filename = source.filename,
  }, 1)
end

end
define_compilers()

---------------------------------------------------------------------------
-- Entry
---------------------------------------------------------------------------

-- Lexicographic List order on version numbers: a prefix is the smaller one.
local function version_less(a, b)
  local n = #a
  for i = 1, n do
    local x, y = a[i], b[i]
    if not y then return false end
    if x ~= y then return x < y end
  end
  return false
end

local function cut(list, n)
  local out = {}
  for i = 1, n do out[i] = list[i] end
  return out
end

-- Escaped code holds the value of a variable that had one ($x = 3, then
-- \(foo $x)) instead of a node: such a value stands for itself.
-- Lists and dictionaries are written item by item, so that texts in them keep
-- their quotes. Nil for a value that has no Lua form here.
value_lua = function(v)
  local kind = type(v)
  if kind == "number" then
    if v ~= v then return "(0/0)" end
    if v == math.huge then return "(1/0)" elseif v == -math.huge then return "(-1/0)" end
    -- as briefly as it reads back exactly
    local short = tostring(v)
    if tonumber(short) == v then return short end
    for digits = 15, 16 do
      short = string.format("%." .. digits .. "g", v)
      if tonumber(short) == v then return short end
    end
    return string.format("%.17g", v)
  elseif kind == "boolean" then
    return tostring(v)
  elseif kind == "string" then
    return v:as_lua()
  end
  local mt = getmetatable(v)
  local name = type(mt) == "table" and mt.__type
  if name == "a List" then
    local parts = {}
    for i = 1, #v do
      parts[i] = value_lua(v[i])
      if not parts[i] then return nil end
    end
    return "a_List{" .. concat(parts, ", ") .. "}"
  elseif name == "a Dict" then
    local parts = {}
    for k, x in next, v do
      local key, value = value_lua(k), value_lua(x)
      if not (key and value) then return nil end
      parts[#parts + 1] = "[" .. key .. "]=" .. value
    end
    table.sort(parts)
    return "a_Dict{" .. concat(parts, ", ") .. "}"
  end
  return nil
end

local function plain_value(tree)
  if type(tree) == "string" then return nil end
  local lua = value_lua(tree)
  return lua and LuaCode(lua)
end

compile = function(env, tree)
  if tree == nil then error("No tree was passed in.") end
  if type(tree) ~= "table" then
    return plain_value(tree) or error("Unknown type: " .. type(tree))
  end
  local version = tree.version
  if version and env._1_upgraded_from_2_to then
    local current = env.ORVEK_VERSION
    if current and version_less(version, cut(current, #version)) then
      tree = env._1_upgraded_from_2_to(tree, version, current) or tree
    end
  end
  local kind = tree.type
  local compiler = compilers[kind]
  if compiler == nil then
    return (kind == nil and plain_value(tree)) or error("Unknown type: " .. tostring(kind))
  end
  return compiler(env, tree)
end

return {
  compile = compile, fail_at = fail_at, MAX_LINE = MAX_LINE,
  -- for the bootstrap rules, which lay out and group code the same way
  needs_parens = needs_parens, first_line_len = first_line_len,
  consume = consume,
}
