-- The formatter: renders syntax trees back into Orvek source text, either on one
-- line (`tree_to_inline_orvek`) or laid out over lines within MAX_LINE columns
-- (`tree_to_orvek`). Also owns the two text escapers used by both forms.
--
-- Every rendering is an OrvekCode buffer. Inner renderings are placed into outer
-- buffers as nested buffers, so the buffer's own indentation rule puts their later
-- lines at the right depth; the layout only ever measures the buffer it is building.
-- Walks over subtrees run in coroutines (SyntaxTree:with is given coroutine.yield),
-- so nothing here may put a C function between `with` and the yield.

local lpeg = require "lpeg"
local code_obj = require "code_obj"

local OrvekCode = code_obj.OrvekCode

local type, tostring, tonumber, error, next = type, tostring, tonumber, error, next
local getmetatable, rawget = getmetatable, rawget
local floor, max = math.floor, math.max
local format, rep = string.format, string.rep
local cowrap, yield = coroutine.wrap, coroutine.yield

local MAX_LINE = 80
local GOLDEN_RATIO = (math.sqrt(5) - 1) / 2
-- Words ending an action and lines of a text's block form may run this far.
local TEXT_LINE = MAX_LINE + 8
-- Inline forms this short are always accepted, wherever they stand.
local TINY = 8

-------------------------------------------------------------------------------
-- Character classes and predicates
-------------------------------------------------------------------------------

local P, R, S, Cs = lpeg.P, lpeg.R, lpeg.S, lpeg.Cs
local cont = R("\128\191")
local utf8_char = R("\194\223") * cont
  + R("\224\239") * cont * cont
  + R("\240\244") * cont * cont * cont
local operator_char = S("#'`~@^&*+=<>?/%!|\\-")
  + P("\226") * (R("\136\139") + R("\168\171")) * cont
local identifier_char = R("az", "AZ", "09") + P("_") + (utf8_char - operator_char)

local operator_word = operator_char ^ 1 * -1
local identifier_word = identifier_char ^ 1 * -1

local function is_operator(s)
  return type(s) == "string" and operator_word:match(s) ~= nil
end

local function is_identifier(s)
  return type(s) == "string" and identifier_word:match(s) ~= nil
end

local function is_node(x)
  return type(x) == "table" and type(x.type) == "string"
end

-- Escaped code holds the value of a variable that had one ($x = 3 then \(foo $x)),
-- not a node for it: such a value is written in its source form.
-- Lists and dictionaries are written item by item, so that texts in them keep
-- their quotes (their own renderers leave them out).
local function value_source(v)
  if type(v) == "string" then return v:as_lua() end
  if v == true then return "yes" elseif v == false then return "no" end
  local mt = getmetatable(v)
  local kind = type(mt) == "table" and mt.__type
  if kind == "a List" then
    local parts = {}
    for i = 1, #v do parts[i] = value_source(v[i]) end
    return "[" .. table.concat(parts, ", ") .. "]"
  elseif kind == "a Dict" then
    local parts, key = {}, nil
    repeat
      local pair
      key, pair = mt.__inext(v, key)
      if key ~= nil then
        local k = pair.key
        local written
        if type(k) == "string" and is_identifier(k) and not k:find("^[0-9]") then
          written = "." .. k
        elseif type(k) == "number" and k >= 0 and k % 1 == 0 then
          written = "." .. format("%d", k)
        elseif type(k) == "string" then
          written = "." .. k:as_lua()
        else
          written = ".(" .. value_source(k) .. ")"
        end
        if pair.value ~= true then written = written .. " = " .. value_source(pair.value) end
        parts[#parts + 1] = written
      end
    until key == nil
    return "{" .. table.concat(parts, ", ") .. "}"
  end
  if type(mt) == "table" and rawget(mt, "as_orvek") then return tostring(mt.as_orvek(v)) end
  return tostring(v)
end

local function value_code(v)
  return OrvekCode(value_source(v))
end

local function can_be_unary(t)
  if not (is_node(t) and t.type == "Action" and #t == 2) then return false end
  local word, operand = t[1], t[2]
  if not is_operator(word) or not is_node(operand) or operand.type == "Block" then
    return false
  end
  if operand.type ~= "Number" then return true end
  -- "- 5" written together is the number -5, and "*-2" reads as the word "*-"
  -- followed by 2, so these keep their space.
  return word ~= "-" and tostring(operand[1]):sub(1, 1) ~= "-"
end

-- Whether the inline form of `t` ends in a block (an action whose last element is a
-- block, or a call of one such method): whatever follows it on the line, a "; " or a
-- ", ", would be read into that block.
local function ends_open(t)
  if not is_node(t) then return false end
  if t.type == "Action" then
    local last = t[#t]
    return #t > 1 and is_node(last) and last.type == "Block" and #last > 0
  end
  return t.type == "MethodCall" and #t == 2 and ends_open(t[2])
end

-- Whether a unary action's operand, written right after the operator, reads as part
-- of it: after "-" a form that starts with a digit is a negative number ("-5.x").
local function runs_into(word, form)
  return word == "-" and form:text():find("^%d") ~= nil
end

-------------------------------------------------------------------------------
-- Escapers
-------------------------------------------------------------------------------

local function decimal_escape(c)
  return format("\\%03d", c:byte())
end

local inline_escaper = Cs((utf8_char
  + P('"') / '\\"'
  + P("\n") / "\\n"
  + P("\t") / "\\t"
  + P("\b") / "\\b"
  + P("\a") / "\\a"
  + P("\v") / "\\v"
  + P("\f") / "\\f"
  + P("\r") / "\\r"
  + P("\\") / "\\\\"
  + (1 - R("\32\126")) / decimal_escape
  + 1) ^ 0)

local block_escaper = Cs((utf8_char
  + P("\\") / "\\\\"
  + S("\n\r\t") + R("\32\126")
  + P(1) / decimal_escape) ^ 0)

local function inline_escape(text)
  return inline_escaper:match(text)
end

local function escape(text)
  return block_escaper:match(text)
end

-------------------------------------------------------------------------------
-- Small helpers over buffers
-------------------------------------------------------------------------------

-- Byte length of a buffer's text (works with or without a __len-aware VM).
local function len(code)
  return #code:text()
end

local function paren(code)
  code:parenthesize()
  return code
end

local function first_line(s)
  return s:match("^[^\n]*")
end

local function last_line(s)
  return s:match("[^\n]*$")
end

-- A copy of `code` without source, with `indent` inserted after every newline.
local function reindented(code, indent)
  local s = code:text()
  if indent ~= "" then s = s:gsub("\n", "\n" .. indent) end
  return OrvekCode(s)
end

-- Lines of `s` that begin with four or more spaces and then something else: the
-- non-blank lines of nested material. For texts, a line holding only "\;" is blank.
local function indented_lines(s, is_text)
  local count, longest = 0, 0
  for line in (s .. "\n"):gmatch("([^\n]*)\n") do
    if line:find("^    +[^ ]") and not (is_text and line:find("^ *\\;$")) then
      count = count + 1
      if #line > longest then longest = #line end
    end
  end
  return count, longest
end

-- Interpolated `$var` runs on into a following name character unless the text
-- goes on with one of these (or with nothing).
local function var_needs_parens(text, i)
  local nxt = text[i + 1]
  while is_node(nxt) and nxt.type == "Text" do nxt = nxt[1] end
  if type(nxt) ~= "string" then return false end
  return not nxt:find("^[ \n\t,.:;#(){}%[%]]")
end

-- Every subtree of `t`, `t` included, enumerated by SyntaxTree:with.
local function subtrees(t)
  return cowrap(function() t:with(yield) end)
end

-------------------------------------------------------------------------------
-- Inline rendering
-------------------------------------------------------------------------------

local inline -- forward: tree_to_inline_orvek

local function hex_digits(n)
  if n % 1 ~= 0 or n >= 2 ^ 63 then return nil end
  if n < 2 ^ 31 then return format("%X", n) end
  local hi, lo = floor(n / 2 ^ 32), n % 2 ^ 32
  if hi == 0 then return format("%X", lo) end
  return format("%X%08X", hi, lo)
end

local function number_text(t)
  local v = t[1]
  local n = tostring(v)
  if n:find("^%-*0x") then
    return (n:upper():gsub("0X", "0x"))
  end
  if t.hex then
    local num = tonumber((n:gsub("_", "")))
    if num then
      if num < 0 then
        local digits = hex_digits(-num)
        if digits then return "-0x" .. digits end
      else
        local digits = hex_digits(num)
        if digits then return "0x" .. digits end
      end
    end
  end
  return n
end

local function error_box(t)
  local src = t.source
  local file = src and t.get_source_file and t:get_source_file()
  if type(file) ~= "string" then
    local msg = "Parse error: " .. tostring(t.error)
    if t.hint then msg = msg .. "\nSuggestion: " .. tostring(t.hint) end
    error(msg, 0)
  end
  local format_error = require "pretty_errors"
  error(format_error{
    title = "Parse error", error = t.error, hint = t.hint, source = file,
    start = src.start, stop = src.stop, filename = src.filename,
  }, 0)
end

local function is_whole_key(written)
  return written:match("^%-?%d[%d_]*$") ~= nil or written:match("^%-?0x[%dA-F_]+$") ~= nil
end

-- ".key": an identifier text is written bare, anything else by its inline form.
local function index_inline(key)
  local buf = OrvekCode:from(key.source, ".")
  if key.type == "Text" and #key == 1 and is_identifier(key[1]) then
    buf:add(key[1])
    return buf
  end
  local r = inline(key)
  local kt = key.type
  -- Only whole numbers read back as bare keys: ".1.5" is .1 then .5, and ".1e-3"
  -- does not read at all.
  if kt == "Block" or kt == "Action" or kt == "MethodCall" or kt == "IndexChain"
      or (kt == "Number" and not is_whole_key(r:text())) then
    paren(r)
  end
  buf:add(r)
  return buf
end

local function as_index_inline(e)
  if e.type == "Index" then return index_inline(e[1]) end
  return index_inline(e)
end

local function text_content_inline(t, buf)
  local n = #t
  for i = 1, n do
    local e = t[i]
    if type(e) == "string" then
      buf:add(inline_escape(e))
    elseif e.type == "Text" then
      text_content_inline(e, buf)
    else
      local r = inline(e)
      local et = e.type
      if et == "Var" then
        if type(e[1]) == "string" and i < n and var_needs_parens(t, i) then paren(r) end
      elseif et ~= "List" and et ~= "Dict" then
        paren(r)
      end
      buf:add("\\", r)
    end
  end
end

local inline_rules = {}

function inline_rules.Action(t)
  local buf = OrvekCode:from(t.source)
  if can_be_unary(t) then
    local operand = inline(t[2])
    if t[2].type == "Action" or t[2].type == "MethodCall" or runs_into(t[1], operand) then
      paren(operand)
    end
    buf:add(t[1], operand)
    return buf
  end
  local n = #t
  for i = 1, n do
    local e = t[i]
    if type(e) == "string" then
      if i > 1 then
        local prev = t[i - 1]
        local touches
        if type(prev) == "string" then
          touches = is_operator(prev) ~= is_operator(e)
        else
          touches = e == "'"
        end
        if not touches then buf:add(" ") end
      end
      buf:add(e)
    else
      local r = inline(e)
      -- A unary action runs on into what follows it: "'" would join its
      -- operand, and so would the "()" that calls it.
      if (t[i + 1] == "'" or n == 1) and can_be_unary(e) then paren(r) end
      if e.type == "Block" then
        -- An empty block reads back only in parentheses: a bare ":" that
        -- ends the action would be a colon with no block after it.
        if i < n or #e == 0 then
          paren(r)
          if i > 1 then buf:add(" ") end
        elseif #e > 1 and is_operator(t[i - 1]) then
          -- Its own parentheses right after an operator would read as a unary
          -- action on the block.
          buf:add(" ")
        end
      else
        if i > 1 then buf:add(" ") end
        if e.type == "MethodCall"
          or (e.type == "Action" and not can_be_unary(e)) then
          paren(r)
        end
      end
      buf:add(r)
    end
  end
  if n == 1 and type(t[1]) ~= "string" then buf:add("()") end
  return buf
end

function inline_rules.MethodCall(t)
  local buf = OrvekCode:from(t.source)
  local target = inline(t[1])
  -- A target ending in a block would take the ", method" into that block.
  if t[1].type == "Block" or ends_open(t[1]) then paren(target) end
  buf:add(target, ", ")
  if #t == 2 then
    buf:add(inline(t[2]))
  else
    buf:add("(")
    for i = 2, #t do
      if i > 2 then buf:add("; ") end
      local r = inline(t[i])
      if i < #t and ends_open(t[i]) then paren(r) end
      buf:add(r)
    end
    buf:add(")")
  end
  return buf
end

function inline_rules.EscapedOrvek(t)
  local r = inline(t[1])
  local et = t[1].type
  if et ~= "List" and et ~= "Dict" and et ~= "Var" then paren(r) end
  return OrvekCode:from(t.source, "\\", r)
end

function inline_rules.Block(t)
  local buf = OrvekCode:from(t.source, ":")
  for i = 1, #t do
    local r = inline(t[i])
    if i < #t and ends_open(t[i]) then paren(r) end
    buf:add(i == 1 and " " or "; ", r)
  end
  if #t > 1 then paren(buf) end
  return buf
end

function inline_rules.Text(t)
  local buf = OrvekCode:from(t.source, '"')
  text_content_inline(t, buf)
  buf:add('"')
  return buf
end

local function items_inline(t, open, close)
  local buf = OrvekCode:from(t.source, open)
  local n = #t
  for i = 1, n do
    local item = t[i]
    local r = inline(item)
    if item.type == "MethodCall" or (item.type == "Block" and i < n)
        or (i < n and ends_open(item)) then
      paren(r)
    end
    if i > 1 then buf:add(", ") end
    buf:add(r)
  end
  buf:add(close)
  return buf
end

function inline_rules.List(t) return items_inline(t, "[", "]") end
function inline_rules.Dict(t) return items_inline(t, "{", "}") end

function inline_rules.DictEntry(t)
  local buf = OrvekCode:from(t.source, as_index_inline(t[1]))
  local value = t[2]
  if value ~= nil then
    local r = inline(value)
    local vt = value.type
    if vt == "Block" or vt == "Action" or vt == "MethodCall" then paren(r) end
    buf:add(" = ", r)
  end
  return buf
end

function inline_rules.Index(t)
  return index_inline(t[1])
end

function inline_rules.IndexChain(t)
  local buf = OrvekCode:from(t.source)
  local target = t[1]
  local r = inline(target)
  local tt = target.type
  -- A chain written as the target of another ("($x.y).z") keeps its parentheses:
  -- without them the keys would read back as one flat chain, another tree. A block
  -- target needs them too, or its keys would read as part of its last statement.
  if tt == "Action" or tt == "MethodCall" or tt == "EscapedOrvek" or tt == "IndexChain"
    or tt == "Block"
    or (tt == "Number" and r:text():find(".", 1, true)) then
    paren(r)
  end
  buf:add(r)
  for i = 2, #t do buf:add(as_index_inline(t[i])) end
  return buf
end

function inline_rules.Number(t)
  return OrvekCode:from(t.source, number_text(t))
end

function inline_rules.Var(t)
  local name = t[1]
  if type(name) == "string" then return OrvekCode:from(t.source, "$", name) end
  return OrvekCode:from(t.source, "$(", inline(name), ")")
end

function inline_rules.Comment(t)
  return OrvekCode:from(t.source)
end

function inline_rules.FileChunks()
  error("Can't inline a FileChunks", 2)
end

inline_rules.Error = error_box

inline = function(t)
  if not is_node(t) then return value_code(t) end
  local rule = inline_rules[t.type]
  if not rule then error("Unknown type: " .. tostring(t.type), 2) end
  return rule(t)
end

-------------------------------------------------------------------------------
-- Block layout
-------------------------------------------------------------------------------

local tree_to_orvek -- forward

-- Whether `t` may be written on one line at all: not when it holds a comment, a
-- block of several statements, or a text that needs its multi-line form.
-- During one outermost layout the tree does not change, so the answer for each
-- node is kept until that layout ends.
local allowed_cache

local function inline_allowed_uncached(t)
  for node in subtrees(t) do
    local nt = node.type
    if nt == "Comment" then return false end
    if nt == "Block" and #node > 1 then return false end
    if nt == "Text" then
      local count, longest = indented_lines(tree_to_orvek(node):text(), true)
      if count > 1 or (count == 1 and longest > TEXT_LINE) then return false end
    end
  end
  return true
end

-- Whether `t` holds a comment, which its inline form would leave out; kept like the
-- answers above.
local comment_cache

local function holds_comment(t)
  if not is_node(t) then return false end
  local known = comment_cache[t]
  if known == nil then
    known = false
    for node in subtrees(t) do
      if node.type == "Comment" then
        known = true
        break
      end
    end
    comment_cache[t] = known
  end
  return known
end

local function inline_allowed(t)
  if not is_node(t) then return true end
  local known = allowed_cache[t]
  if known == nil then
    known = inline_allowed_uncached(t)
    allowed_cache[t] = known
  end
  return known
end

-- Lays out child `t`, to be placed at the end of `buf`, choosing between the inline
-- form and the block form. `argnum` is t's position among its action's elements.
local function recurse(buf, t, argnum)
  local space = MAX_LINE - buf:trailing_line_len()
  local tt = t.type
  local inline_form
  if inline_allowed(t) then
    inline_form = inline(t)
    if tt == "MethodCall" or (tt == "Action" and not can_be_unary(t)) then
      paren(inline_form)
    end
    if tt ~= "Text" then
      local n = len(inline_form)
      if n <= space or n <= TINY then return inline_form end
    end
  end
  local block_form = tree_to_orvek(t)
  if tt == "Action" or tt == "MethodCall" then
    if block_form:is_multiline() then
      if argnum == nil or argnum == 1 then
        return OrvekCode:from(t.source, "(\n    ", block_form, "\n)")
      end
      return OrvekCode:from(t.source, "\n    ", block_form)
    elseif argnum and argnum > 1 then
      return OrvekCode:from(t.source, "\n    ", block_form)
    end
    paren(block_form)
  end
  local count = indented_lines(block_form:text(), tt == "Text")
  if inline_form then
    local n = len(inline_form)
    if (n < MAX_LINE or n <= space) and count <= 1 then return inline_form end
  end
  return block_form
end

local layout = {}

-- The statements of a block, one per line, with blank lines around multi-line
-- material, starting at column 0 (the caller indents them).
local function block_statements(t)
  local stmts = OrvekCode()
  local prev, prev_pair = nil, false
  for i = 1, #t do
    local stmt = t[i]
    local r = tree_to_orvek(stmt)
    if i > 1 then
      stmts:add("\n")
      local after_comment = t[i - 1].type == "Comment"
      local pair = not after_comment and prev:is_multiline() and r:is_multiline()
      if not after_comment and (stmt.type == "Comment" or pair or prev_pair
          or last_line(prev:text()):find("^        ")) then
        stmts:add("\n")
      end
      prev_pair = pair
    end
    stmts:add(r)
    prev = r
  end
  return stmts
end

function layout.Block(t, buf)
  buf:add(":\n    ", block_statements(t))
end

function layout.FileChunks(t, buf)
  if t.shebang then
    -- The grammar may keep the shebang's line end; the layout writes its own.
    buf:add((tostring(t.shebang):gsub("\r?\n$", "")), "\n")
  end
  for i = 1, #t do
    local chunk = t[i]
    if i > 1 then buf:add("\n\n", rep("~", MAX_LINE), "\n\n") end
    local r = chunk.type == "Block" and block_statements(chunk) or tree_to_orvek(chunk)
    -- A file's first line opening with #! is its shebang: a first statement that
    -- is written so (an action named #!...) keeps a blank line above it, which
    -- makes it read back as that statement.
    if i == 1 and not t.shebang and r:text():sub(1, 2) == "#!" then buf:add("\n") end
    buf:add(r)
  end
end

local function is_call(t)
  return t.type == "Action" or t.type == "MethodCall"
end

function layout.Action(t, buf)
  if can_be_unary(t) and not can_be_unary(t[2]) then
    local r = recurse(buf, t[2])
    if not r:is_multiline() and runs_into(t[1], r) then paren(r) end
    buf:add(t[1], r)
    return
  end
  local next_space = ""
  local words, first_word = {}, nil
  local function flush(limit)
    if #words == 0 then return end
    local w = table.concat(words)
    if next_space == " " then
      local line = buf:trailing_line_len()
      if line + #w > limit and line > TINY then
        next_space = "\n.."
      elseif first_word == "'" then
        next_space = ""
      end
    end
    buf:add(next_space, w)
    words, first_word = {}, nil
    next_space = " "
  end
  local n = #t
  for i = 1, n do
    local e = t[i]
    if type(e) == "string" then
      local last = words[#words]
      if last ~= nil and is_operator(e) == is_operator(last) then words[#words + 1] = " " end
      words[#words + 1] = e
      first_word = first_word or e
    else
      flush(MAX_LINE)
      -- An empty block is written "(:)", like any short argument.
      local block = e.type == "Block" and #e > 0
      local b
      if e.type == "Block" and not block then
        b = paren(inline(e))
      else
        b = recurse(buf, e, i)
      end
      if (t[i + 1] == "'" or n == 1) and can_be_unary(e) and not b:is_multiline() then
        paren(b)
      end
      local line = buf:trailing_line_len()
      if block then
        local bn = len(b)
        if (not b:is_multiline() and bn > GOLDEN_RATIO * line and bn > TINY)
            or bn + line > MAX_LINE then
          b = tree_to_orvek(e)
        end
      elseif not b:is_multiline() and line + len(b) > MAX_LINE and line > TINY then
        if next_space == " " and len(b) < MAX_LINE then
          if i == n then
            b = inline(e)
            next_space = "\n    "
          elseif e.type == "List" or e.type == "Dict" then
            b = tree_to_orvek(e)
          else
            next_space = "\n.."
          end
        elseif is_call(e) then
          b = OrvekCode:from(e.source, "\n    ", tree_to_orvek(e))
        else
          b = tree_to_orvek(e)
        end
      end
      local bs = b:text()
      local lead = bs:sub(1, 1)
      -- After a block or a multi-line argument, an argument that starts on a line
      -- of its own still follows a ".." line: without it, the argument would read
      -- back as one more statement of the block before it.
      if not (next_space == " " and (lead == ":" or lead == "\n")) then buf:add(next_space) end
      buf:add(b)
      if block or (b:is_multiline() and last_line(bs):find("^    ")) then
        next_space = "\n.."
      else
        next_space = " "
      end
    end
  end
  flush(TEXT_LINE)
  if n == 1 and type(t[1]) ~= "string" then
    if next_space ~= " " then buf:add(next_space) end
    buf:add("()")
  end
end

function layout.MethodCall(t, buf)
  local r = recurse(buf, t[1])
  if t[1].type == "Block" then
    if r:is_multiline() then
      -- A block laid out bare before ", method" gives the method to its last
      -- statement: its lines go inside parentheses over lines of their own.
      r = OrvekCode:from(t[1].source, "(\n    ", r, "\n)")
    else
      paren(r)
    end
  elseif r:is_multiline() and t[1].type == "EscapedOrvek" and is_node(t[1][1])
      and t[1][1].type == "Block" then
    -- Escaped code of a block over lines ends in that block's last statement too.
    r = OrvekCode:from(t[1].source, "(\n    ", r, "\n)")
  end
  -- A target ending in a block (an action, or a call of such a method) comes back
  -- from `recurse` in parentheses already when it is one line, which keeps the
  -- method out of that block; a second pair would read back as another tree.
  buf:add(r, ", ")
  local methods = OrvekCode()
  for i = 2, #t do
    if i > 2 then methods:add("\n") end
    methods:add(tree_to_orvek(t[i]))
  end
  if #t == 2 and buf:trailing_line_len() + #first_line(methods:text()) < MAX_LINE then
    buf:add(methods)
  else
    buf:add("\n    ", methods)
  end
end

function layout.EscapedOrvek(t, buf)
  local r = recurse(buf, t[1])
  -- Only a variable, a list, a dictionary or a parenthesized form may follow the
  -- backslash bare; actions come back from `recurse` already parenthesized.
  local et = t[1].type
  if not r:is_multiline() and et ~= "Var" and et ~= "List" and et ~= "Dict"
      and not ((et == "Action" and not can_be_unary(t[1])) or et == "MethodCall") then
    paren(r)
  elseif r:is_multiline() and et == "IndexChain" then
    -- A chain over lines ends in keys after its target's closing bracket: the
    -- escape would take the target alone.
    r = OrvekCode:from(t[1].source, "(\n    ", r, "\n)")
  end
  buf:add("\\", r)
end

-- Positions just past the last byte of each escape in an escaped line, keyed by
-- the position of the escape's backslash.
local function escape_spans(line)
  local spans, i = nil, 1
  while true do
    local at = line:find("\\", i, true)
    if not at then return spans end
    local stop = line:find("^%d%d%d", at + 1) and at + 3 or at + 1
    spans = spans or {}
    spans[at] = stop
    i = stop + 1
  end
end

-- Where to cut a text line so that no escape is split: a cut after position `cut`
-- inside an escape (or right after its backslash) moves to before the backslash.
local function safe_cut(spans, cut)
  if not spans then return cut end
  for at, stop in next, spans do
    if at <= cut and cut < stop then return at - 1 end
  end
  return cut
end

-- A cut never falls inside a UTF-8 character: the escaped text keeps such
-- characters raw, and a line ending halfway through one is no longer valid UTF-8
-- for an editor. The cut moves back to the character's first byte, or past the
-- character when it begins the line.
local function utf8_cut(line, cut)
  if cut <= 0 or cut >= #line then return cut end
  local back = cut
  while back > 0 and back > cut - 3 do
    local b = line:byte(back + 1)
    if b < 0x80 or b > 0xBF then break end
    back = back - 1
  end
  local b = line:byte(back + 1)
  if b >= 0x80 and b <= 0xBF then return cut end
  if back > 0 then return back end
  local fwd = cut
  while fwd < #line do
    b = line:byte(fwd + 1)
    if b < 0x80 or b > 0xBF then break end
    fwd = fwd + 1
  end
  return fwd
end

local function add_text_line(content, line)
  local spans = escape_spans(line)
  local consumed = 0
  while #line > 0 do
    local space = TEXT_LINE - content:trailing_line_len()
    local split = line:find("[%p%s]", space)
    if not split or split > space + 16 then split = space + 16 end
    if #line - split < 16 then split = #line end
    local cut = split >= 0 and split or max(0, #line + split + 1)
    if cut > #line then cut = #line end
    if spans and cut < #line then
      cut = safe_cut(spans, cut + consumed) - consumed
      -- Never leave an empty continuation line: that would not make progress.
      if cut <= 0 and content:trailing_line_len() <= 2 then cut = #line end
    end
    cut = utf8_cut(line, cut)
    content:add(line:sub(1, cut))
    line = line:sub(cut + 1)
    consumed = consumed + cut
    if #line > 0 then content:add("\\\n..") end
  end
end

-- What an interpolation in a text's block form must wrap in parentheses. A bare
-- number after the backslash would read as a byte escape, a bare unary action as
-- an unknown escape.
local function needs_parens_after_backslash(e)
  local et = e.type
  return et == "EscapedOrvek" or et == "Block" or et == "IndexChain" or et == "Number"
    or can_be_unary(e)
end

local function text_content_layout(t, content, buf)
  local n = #t
  for i = 1, n do
    local e = t[i]
    if type(e) == "string" then
      -- A carriage return right before a line end would be read as part of it.
      local escaped = escape(e):gsub("\r\n", "\\r\n"):gsub("\r$", "\\r")
      local j = 0
      for line in (escaped .. "\n"):gmatch("([^\n]*)\n") do
        j = j + 1
        if j > 1 then
          if content:last(1) == " " then content:add("\\;") end
          content:add("\n")
        elseif #line > 10 and content:trailing_line_len() > TEXT_LINE then
          content:add("\\\n..")
        end
        add_text_line(content, line)
      end
    elseif e.type == "Text" then
      text_content_layout(e, content, buf)
    else
      content:add("\\")
      local r = recurse(content, e)
      local indent = last_line(content:text()):match("^ *")
      local et = e.type
      if r:is_multiline() then
        -- Escaped code begins with a backslash of its own, which would pair with
        -- the interpolation's into an escaped backslash; the keys of a chain over
        -- lines would be read as text after its target.
        if et == "EscapedOrvek" or et == "IndexChain" then r = OrvekCode("(\n    ", r, "\n)") end
        r = reindented(r, indent)
      else
        local space = TEXT_LINE - content:trailing_line_len()
        if et == "Var" then
          if var_needs_parens(t, i) then paren(r) end
        elseif len(r) > space then
          local r2
          if is_call(e) then
            r2 = OrvekCode("(\n    ", tree_to_orvek(e), "\n)")
          else
            r2 = tree_to_orvek(e)
          end
          local r2s = r2:text()
          local _, newlines = r2s:gsub("\n", "")
          if newlines + 1 > 3 or #r2s >= MAX_LINE * GOLDEN_RATIO then
            -- As above: what follows the backslash must read as one
            -- interpolation, the keys of a chain included.
            if newlines == 0 then
              if needs_parens_after_backslash(e) then paren(r2) end
            elseif et == "EscapedOrvek" or et == "IndexChain" then
              r2 = OrvekCode("(\n    ", r2, "\n)")
            end
            r = reindented(r2, indent)
          else
            content:add("\n..\\")
            if needs_parens_after_backslash(e) then paren(r) end
          end
        elseif needs_parens_after_backslash(e) then
          paren(r)
        end
      end
      content:add(r)
      if r:is_multiline() and et == "Block" then content:add("\n..") end
    end
  end
end

function layout.Text(t, buf)
  local content = OrvekCode()
  text_content_layout(t, content, buf)
  if content:last(1) == " " then content:add("\\;") end
  buf:add('("\n    ', content, '\n")')
end

local function items_layout(t, buf, open, close)
  local n = #t
  if n == 0 then
    buf:add(open, close)
    return
  end
  if n == 1 and t[1].type == "Block" then
    -- Measured before the bracket is written, as the block's own line.
    local r = recurse(buf, t[1])
    buf:add(open, r)
    if r:is_multiline() then buf:add("\n") end
    buf:add(close)
    return
  end
  local items = OrvekCode()
  local sep = ""
  local prev, prev_pair = nil, false
  for i = 1, n do
    local item = t[i]
    local it = item.type
    local r
    if it == "MethodCall" then
      r = recurse(items, item)
    elseif it == "Comment" then
      r = tree_to_orvek(item)
      if i > 1 then sep = "\n" end
    elseif it == "Block" and #item == 1 then
      local stmt = tree_to_orvek(item[1])
      if stmt:is_multiline() and (not ends_open(item[1]) or stmt:text():find("\n%.%.")) then
        -- After ": " the lines that go on with the statement would go on with the
        -- item instead (its '..' lines too, also when it ends in a block): the
        -- block is written over lines of its own.
        r = tree_to_orvek(item)
      else
        r = OrvekCode:from(item.source, ": ", stmt)
      end
      if i > 1 then sep = "\n" end
    else
      r = inline(item)
      -- An item holding a comment is laid out too: its inline form would lose the
      -- comment and not read back.
      if items:trailing_line_len() + len(r) > MAX_LINE or holds_comment(item) then
        if i > 1 then sep = "\n" end
        if it == "Action" then
          r = tree_to_orvek(item)
        else
          r = recurse(items, item)
        end
      end
    end
    items:add(sep)
    local pair = false
    if sep == "\n" and i > 1 and t[i - 1].type ~= "Comment" then
      pair = prev:is_multiline() and r:is_multiline()
      if it == "Comment" or pair or prev_pair or last_line(prev:text()):find("^        ") then
        items:add("\n")
      end
    end
    items:add(r)
    prev, prev_pair = r, pair
    -- (an item ending in a block would take a ", " and the next item into it)
    if r:is_multiline() or it == "Comment" or it == "Block" or ends_open(item)
        or items:trailing_line_len() + len(r) >= MAX_LINE then
      sep = "\n"
    else
      sep = ", "
    end
  end
  buf:add(open, "\n    ", items, "\n", close)
end

function layout.List(t, buf) items_layout(t, buf, "[", "]") end
function layout.Dict(t, buf) items_layout(t, buf, "{", "}") end

function layout.DictEntry(t, buf)
  buf:add(as_index_inline(t[1]))
  local value = t[2]
  if value ~= nil then
    local r = recurse(buf, value)
    -- A one-line block value reads back only in parentheses.
    if value.type == "Block" and not r:is_multiline() then paren(r) end
    buf:add(" = ", r)
  end
end

function layout.Comment(t, buf)
  buf:add("###", (tostring(t[1] or ""):gsub("\n", "\n    ")))
end

local function inline_layout(t, buf)
  buf:add(inline(t))
end
layout.Index = inline_layout

-- A chain is written inline, unless its target holds a comment, which the inline
-- form would leave out: such a target is laid out (in parentheses where it needs
-- them) and the keys follow its last line.
function layout.IndexChain(t, buf)
  local target = t[1]
  if not holds_comment(target) then
    buf:add(inline(t))
    return
  end
  local r = recurse(buf, target)
  local tt = target.type
  if r:is_multiline() and (tt == "Block" or tt == "EscapedOrvek" or tt == "IndexChain") then
    r = OrvekCode:from(target.source, "(\n    ", r, "\n)")
  end
  buf:add(r)
  for i = 2, #t do buf:add(as_index_inline(t[i])) end
end
layout.Number = inline_layout
layout.Var = inline_layout
layout.Error = inline_layout

local function lay_out(t)
  if not is_node(t) then return value_code(t) end
  local rule = layout[t.type]
  if not rule then error("Unknown type: " .. tostring(t.type), 3) end
  local buf = OrvekCode:from(t.source)
  rule(t, buf)
  return buf
end

-- Within one outermost layout a node's block form is the same wherever it is asked
-- for (it starts at column 0 of a buffer of its own), and the layout of an action
-- asks for its block arguments' form more than once: kept per node, so nesting
-- costs time in proportion to its depth instead of doubling with every level.
-- Callers change what they get (parentheses around it), so each gets a buffer of
-- its own around the one kept.
local layout_cache

tree_to_orvek = function(t)
  if allowed_cache then
    if not is_node(t) then return lay_out(t) end
    local known = layout_cache[t]
    if known == nil then
      known = lay_out(t)
      layout_cache[t] = known
    end
    return OrvekCode:from(t.source, known)
  end
  -- Programs ask ($x as orvek) of plain values too (a list, a number, a text):
  -- those are written in source form by their own renderer.
  local mt = getmetatable(t)
  if type(t) == "string" then return OrvekCode(t:as_orvek()) end
  if type(mt) == "table" and mt.__type ~= "a Syntax Tree" and rawget(mt, "as_orvek") then
    return OrvekCode(tostring(mt.as_orvek(t)))
  end
  allowed_cache = setmetatable({}, {__mode = "k"})
  layout_cache = setmetatable({}, {__mode = "k"})
  comment_cache = setmetatable({}, {__mode = "k"})
  local ok, result = pcall(lay_out, t)
  allowed_cache, layout_cache, comment_cache = nil, nil, nil
  if not ok then error(result, 0) end
  return result
end

return {
  tree_to_inline_orvek = inline,
  tree_to_orvek = tree_to_orvek,
  inline_escape = inline_escape,
  escape = escape,
  MAX_LINE = MAX_LINE,
  GOLDEN_RATIO = GOLDEN_RATIO,
  -- The predicates, for the tests and for tools that lay out code themselves.
  is_operator = is_operator,
  is_identifier = is_identifier,
  can_be_unary = can_be_unary,
}
