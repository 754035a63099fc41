-- The compile rules that exist before any program has run: embedding Lua text,
-- compiling trees at run time, loading files, recording tests and a few runtime
-- names. Every environment's COMPILE_RULES starts from this table.

require "text"
local code_obj = require "code_obj"
local SyntaxTree = require "syntax_tree"
local compiler = require "orvek_compiler"

local LuaCode = code_obj.LuaCode
local compile, fail_at, MAX_LINE = compiler.compile, compiler.fail_at, compiler.MAX_LINE
local needs_parens, first_line_len = compiler.needs_parens, compiler.first_line_len
local type, tostring, ipairs, select = type, tostring, ipairs, select
local concat = table.concat

local function is_tree(x) return SyntaxTree:is_instance(x) end
local function is_a(x, kind) return is_tree(x) and x.type == kind end

-- The Lua literal of a node's location, the key by which generated code names it.
local function source_literal(tree)
  return tostring(tree.source):as_lua()
end

local rules = {}

-- A rule of one argument given none fails at the action rather than deep inside.
local function need(tree, arg, what)
  if arg == nil then
    fail_at(tree, "Compile error: This needs " .. what .. ". Hint: Put it right after the "
      .. "action's words.")
  end
  return arg
end

-- Rules that name a runtime value, all of the same shape.
local function names(lua_name)
  return function() return LuaCode(lua_name) end
end
rules["is jit"] = names("jit")
rules["orvek environment"] = names("_ENV")
rules["orvek environment name"] = names('"_ENV"')
rules["Lua version"] = names("LUA_API")
rules["this file was run directly"] = names("WAS_RUN_DIRECTLY")
rules["the command line arguments"] = names("COMMAND_LINE_ARGS")

-- An action made only of arguments calls its first one with the others. The rule is
-- variadic, so the same rule serves every number of arguments.
rules[""] = function(env, tree, fn, ...)
  if fn == nil then
    fail_at(tree, "Compile error: There is nothing here to call. Hint: Write the "
      .. "action to call first, then its arguments, like ($f 1 2).")
  end
  local fn_code = compile(env, fn)
  if needs_parens(tostring(fn_code)) then fn_code = LuaCode("(", fn_code, ")") end
  local code = LuaCode(fn_code, "(")
  local n = select("#", ...)
  for i = 1, n do
    if i > 1 then code:add(", ") end
    local arg = select(i, ...)
    -- An empty block beside other arguments passes nil, as in any call.
    if n > 1 and is_a(arg, "Block") and #arg == 0 then
      code:add("nil")
    else
      code:add(compile(env, arg))
    end
  end
  code:add(")")
  return code
end

-- The block-builder text: the block's statements run with `add` and `join_with`
-- bound to a buffer, and the expression's value is that buffer.
local function block_builder(env, block)
  return LuaCode:from(block.source,
    "(function()\n",
    "    local _lua = LuaCode:from(", source_literal(block), ")\n",
    "    local function add(...) _lua:add(...) end\n",
    "    local function join_with(glue)\n",
    "        local old_bits = _lua.bits\n",
    "        _lua = LuaCode:from(_lua.source)\n",
    "        _lua:concat_add(old_bits, glue)\n",
    "    end\n    ", compile(env, block), "\n",
    "    return _lua\n",
    "end)()")
end

-- A Text compiled to an expression that builds a LuaCode buffer from its pieces
-- when it runs: the way rules written in the language produce code.
local function code_builder(env, text)
  local code = LuaCode:from(text.source, "LuaCode:from(", source_literal(text))
  local line, indent = #tostring(code), 0
  for _, child in ipairs(text) do
    local piece
    if type(child) == "string" then
      piece = child:as_lua()
    elseif is_a(child, "Text") then
      piece = code_builder(env, child)
    elseif is_a(child, "Block") then
      piece = block_builder(env, child)
    else
      piece = compile(env, child)
    end
    -- The running line length is kept here: asking the buffer after every piece
    -- would rebuild its text each time.
    if line + first_line_len(piece) > MAX_LINE then
      code:add(",\n    ")
      line, indent = 4, 4
    else
      code:add(", ")
      line = line + 2
    end
    code:add(piece)
    local piece_text = tostring(piece)
    local last_nl = piece_text:match(".*()\n")
    line = last_nl and (indent + #piece_text - last_nl) or (line + #piece_text)
  end
  code:add(")")
  return code
end

rules["Lua"] = function(env, _, arg)
  if arg == nil then return LuaCode("LuaCode()") end
  if is_a(arg, "Text") then return code_builder(env, arg) end
  return LuaCode("LuaCode:from(", source_literal(arg), ", ", compile(env, arg), ")")
end

-- A Text whose strings are Lua source, spliced in verbatim.
local function splice(env, text)
  local code = LuaCode:from(text.source)
  for _, child in ipairs(text) do
    if type(child) == "string" then
      code:add(child)
    elseif is_a(child, "Text") then
      code:add(splice(env, child))
    else
      code:add(compile(env, child))
    end
  end
  return code
end

rules["lua >"] = function(env, tree, arg)
  need(tree, arg, "Lua text")
  if is_a(arg, "Text") then return splice(env, arg) end
  return arg
end

rules["= lua"] = function(env, tree, arg)
  need(tree, arg, "Lua text")
  return compile(env, SyntaxTree{type = "Action", "lua", ">", arg})
end

rules["1 as lua"] = function(env, _, arg)
  return LuaCode("_ENV:compile(", compile(env, arg), ")")
end

-- Loading rules take the argument's code as flat text.
local function env_method(name, what)
  return function(env, tree, arg)
    need(tree, arg, what)
    return LuaCode("_ENV:" .. name .. "(", tostring(compile(env, arg)), ")")
  end
end
rules["use"] = env_method("use", "a file or module name")
rules["export"] = env_method("export", "a file or module name")
rules["run"] = env_method("run", "code to run")

-- A test is recorded as its source text, keyed by its location; the test tool
-- compiles and runs it later in the file's environment.
rules["test"] = function(env, tree, body)
  if not is_a(body, "Block") then
    fail_at(body or tree, "Compile error: This should be a Block")
  end
  local text = body:get_source_code()
  local after_colon = text:match("^%s*:[ ]*(.*)$")
  if after_colon then text = after_colon end
  local indent = text:match("\n( *)")
  if indent and indent ~= "" then
    local lines, start = {}, 1
    -- Plain find: the indentation is only spaces, but a plain search keeps it obvious.
    while true do
      local at = text:find("\n" .. indent, start, true)
      if not at then break end
      lines[#lines + 1] = text:sub(start, at)
      start = at + 1 + #indent
    end
    lines[#lines + 1] = text:sub(start)
    text = concat(lines)
  end
  local recorded = compile(env, SyntaxTree{type = "Text", source = body.source, text})
  return LuaCode("TESTS[", source_literal(body), "] = ", recorded)
end

return rules
