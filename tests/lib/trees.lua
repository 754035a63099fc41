-- Syntax trees for tests: the node maker the parser is handed (the same one the
-- environment hands it), parsers of the grammar files in lib/, and short node
-- builders for trees written out by hand.
local SyntaxTree = require "syntax_tree"
local make_parser = require "parser"
local Files = require "files"

local M = {}

M.make_tree = SyntaxTree.make_tree

-- The parse function of a grammar file (lib/orvek.7.peg unless another is named,
-- relative to the repository root where tests run), and the grammar's text.
function M.parser(path)
  path = path or "lib/orvek.7.peg"
  local grammar = assert(Files.read(path), path .. " is missing")
  return make_parser(grammar, M.make_tree), grammar
end

M.NODE_TYPES = {"FileChunks", "Block", "Action", "MethodCall", "EscapedOrvek", "Text", "List",
  "Dict", "DictEntry", "Index", "IndexChain", "Number", "Var", "Comment", "Error"}

-- One builder for each node type, N.Action("foo", N.Var("x")) and so on; every node
-- gets the location `source` (text such as "@t.ovk[1:2]").
function M.builders(source)
  local N = {}
  for _, node_type in ipairs(M.NODE_TYPES) do
    N[node_type] = function(...)
      return SyntaxTree({type = node_type, source = source}, ...)
    end
  end
  return N
end

return M
