-- Shared helpers for the formatter tests: tree builders.

local SyntaxTree = require "syntax_tree"

-- Tree builders: N.Action("foo", N.Var("x")) and so on.
local N = require("trees").builders("@test[1:2]")
-- A Number with its hex flag set.
function N.Hex(v)
  local t = N.Number(v)
  t.hex = true
  return t
end
-- Identifier key, as the parser builds it.
function N.Key(name) return N.Index(N.Text(name)) end

return {N = N, SyntaxTree = SyntaxTree}
