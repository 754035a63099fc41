-- Formatting throughput on a large generated file: tree_to_orvek and
-- tree_to_inline_orvek against a bare Lua walk that only concatenates the words
-- of the same tree (the least work any renderer must do).
-- Run: build/orvek-lua bench/format_bench.lua [statements]
local SyntaxTree = require "syntax_tree"
local fmt = require "orvek_decompiler"

local count = tonumber(arg and arg[1]) or 2000

local function node(ty, ...) return SyntaxTree({type = ty, source = "@bench[1:2]"}, ...) end
local function var(n) return node("Var", n) end
local function num(n) return node("Number", n) end
local function text(...) return node("Text", ...) end
local function action(...) return node("Action", ...) end
local function block(...) return node("Block", ...) end

-- One statement of a mix that looks like ordinary programs.
local function statement(i)
  local k = i % 6
  if k == 0 then
    return action(action("greet", var("name" .. i)), "means", block(
      action("say", text("Hello, ", var("name" .. i), "! You are number " .. i .. ".")),
      action("if", action(var("name" .. i), "==", text("world")), block(action("say", text("again"))),
        "else", block(action("say", text("bye, ", var("name" .. i)))))))
  elseif k == 1 then
    return action(var("evens" .. i), "=", node("List", block(action("for", var("i"), "in", num(1), "to",
      num(i), block(action("if", action(var("i"), "is", "even"), block(action("add", var("i")))))))))
  elseif k == 2 then
    return action(var("d" .. i), "=", node("Dict",
      node("DictEntry", node("Index", text("alice")), num(31)),
      node("DictEntry", node("Index", text("bob")), num(27)),
      node("DictEntry", node("Index", text("two words")), text(("long text "):rep(6)))))
  elseif k == 3 then
    return node("MethodCall", var("list" .. i), action("add", num(i)), action("add", num(i + 1)))
  elseif k == 4 then
    return node("Comment", " A comment about statement " .. i)
  end
  return action("say", text(("Some words that run on and on "):rep(5), var("x"), "\n", "end"))
end

local chunks = {}
for c = 1, 4 do
  local stmts = {}
  for i = 1, count / 4 do stmts[i] = statement(c * count + i) end
  chunks[c] = block(unpack(stmts))
end
local file = node("FileChunks", unpack(chunks))

-- Reference: a bare walk emitting each word and leaf once.
local function bare(t, out)
  for i = 1, #t do
    local e = t[i]
    if type(e) == "table" then bare(e, out) else out[#out + 1] = tostring(e) end
  end
  return out
end

local function time(fn, reps)
  collectgarbage()
  local start = os.clock()
  local result
  for _ = 1, reps do result = fn() end
  return (os.clock() - start) / reps, result
end

local reps = 3
local t_ref = time(function() return table.concat(bare(file, {}), " ") end, reps)
local t_layout, laid_out = time(function() return fmt.tree_to_orvek(file):text() end, reps)
local t_inline = time(function()
  local n = 0
  for c = 1, #file do
    for s = 1, #file[c] do n = n + #fmt.tree_to_inline_orvek(file[c][s]):text() end
  end
  return n
end, reps)

print(string.format("statements: %d, laid-out text: %d bytes", count, #laid_out))
print(string.format("%-24s %10s %10s %12s", "run", "seconds", "ratio", "KB/s"))
local function row(name, t)
  print(string.format("%-24s %10.4f %10.1f %12.0f", name, t, t / t_ref, #laid_out / 1024 / t))
end
row("bare walk (reference)", t_ref)
row("tree_to_inline_orvek", t_inline)
row("tree_to_orvek", t_layout)
