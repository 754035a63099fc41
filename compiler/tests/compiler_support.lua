-- Shared fixtures for the compiler tests: short node builders, a fresh environment
-- holding the bootstrap rules, compile-to-text and load checks, and a capture of the
-- records that reach the error-box maker.

local M = {}

-- Capture every record that reaches the box maker; the text is the real box.
local real_format = require "pretty_errors"
M.records = {}
package.loaded.pretty_errors = function(record)
  M.records[#M.records + 1] = record
  return real_format(record)
end
M.format_error = real_format

local code_obj = require "code_obj"
local SyntaxTree = require "syntax_tree"
local compiler = require "orvek_compiler"
local bootstrap = require "bootstrap"
local Files = require "files"
M.SyntaxTree, M.compiler, M.bootstrap, M.Files = SyntaxTree, compiler, bootstrap, Files
M.LuaCode, M.Source = code_obj.LuaCode, code_obj.Source

-- A fresh environment whose rules see the bootstrap rules through a fallback, so
-- a test may add rules without touching the shared table.
function M.env(extra_rules)
  local rules = setmetatable({}, {__index = bootstrap})
  for k, v in pairs(extra_rules or {}) do rules[k] = v end
  local env = {COMPILE_RULES = rules, compile = compiler.compile}
  return env
end

-- Node builders. Every node gets a source in the file "t.ovk" unless one is given.
local SRC = "@t.ovk[1:2]"
for kind, build in pairs(require("trees").builders(SRC)) do M[kind] = build end
function M.Error(message, hint, source)
  return SyntaxTree{type = "Error", source = source or SRC, error = message, hint = hint}
end
function M.at(source, tree)
  tree.source = M.Source:from_string(source)
  return tree
end

function M.compile(tree, env)
  return tostring(compiler.compile(env or M.env(), tree))
end

-- Generated code must load; an expression is tried as a returned value first.
function M.loads(text)
  if load("return " .. text, "=gen", "t") then return true end
  local fn, err = load(text, "=gen", "t")
  return fn ~= nil, err
end

-- Runs fn and returns the raised message (or nil) and the last box record made.
function M.failure(fn)
  M.records = {}
  local ok, err = pcall(fn)
  if ok then return nil end
  return tostring(err), M.records[#M.records]
end

return M
