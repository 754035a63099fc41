-- Source text through the real grammar and the compiler: what trees the parser
-- really builds (spans of blocks, Error nodes) compile to the expected Lua or box.

package.path = (debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or ".") .. "/?.lua;"
  .. package.path
local T = require "testing"
local S = require "compiler_support"

local parse = require("trees").parser()

-- Compiles the first chunk of a snippet registered as the file "p.ovk".
local function compiled(text)
  S.Files.spoof("p.ovk", text)
  local tree = parse(text, "p.ovk")
  if tree.type == "FileChunks" then tree = tree[1] end
  return S.compile(tree)
end

local cases = {
  {"plain action", 'say "hi"\n', 'say("hi");'},
  {"operators keep grouping", "say ((1 + 2) * $y)\n", "say((1 + 2) * y);"},
  {"method call and dictionary", "$l, add 5\nf {.a = 1, .b, .$k = 3}\n",
    "l:add(5);\nf(a_Dict{a=1, b=true, [k]=3});"},
  {"calling a variable", "$f()\n$f 1 2\n", "f();\nf(1, 2);"},
  {"interpolation", 'say "a\\(1 + 2) b \\$x"\n', 'say(Text("a", 1 + 2, " b ", x));'},
  {"escaped code and an index chain", "foo \\(bar $x) $l.1.name\n",
    'foo(\n    SyntaxTree{"bar",\n'
      .. '        (x == nil and SyntaxTree{"x", source= "@p.ovk[11:13]", type= "Var"} or x),\n'
      .. '        source= "@p.ovk[7:13]", stub= "bar", type= "Action"}, l[1].name);'},
  {"raw Lua", 'lua> "x = 1"\n', "x = 1;"},
  {"inline test keeps a colon inside its body", 'test: say "a: b"\n',
    'TESTS["@p.ovk[5:17]"] = "say \\"a: b\\"";'},
  {"indented test loses one level of indentation",
    'test:\n    say "hi"\n    if yes:\n        say "x"\n',
    'TESTS["@p.ovk[5:47]"] = "\\nsay \\"hi\\"\\nif yes:\\n    say \\"x\\"";'},
}

T.cases("parsed and compiled", cases, function(row) return compiled(row[2]), row[3] end)

T.cases("parsed output loads", cases, function(row)
  local ok, err = S.loads(compiled(row[2]))
  return ok or err, true
end)

-- Syntax errors the grammar reports become boxes at the span it gave.
T.cases("parse errors", {
  {"unclosed parenthesis", "say (1 + \n"},
  {"error in a later statement", 'say "ok"\nsay (\n'},
  {"error inside a list", "say [1, (2\n"},
}, function(row)
  local msg, record = S.failure(function() compiled(row[2]) end)
  local box = record and S.format_error(record) or "?"
  return {record and record.title, msg ~= nil and msg:sub(-#box) == box},
    {"Parse error", true}
end)

T.done()
