-- Build step, run by orvek-lua: compiles each grammar file as the parser does, and the
-- driver's command-line grammar, and writes the image of the compiled patterns that
-- `orvek` carries (see grammar_cache).
-- Environment: ORVEK_GRAMMAR_IMAGE (output file), ORVEK_GRAMMARS (files, '|'-separated).
local output = assert(os.getenv("ORVEK_GRAMMAR_IMAGE"), "ORVEK_GRAMMAR_IMAGE is not set")
local grammars = assert(os.getenv("ORVEK_GRAMMARS"), "ORVEK_GRAMMARS is not set")
local cache = require "grammar_cache"
cache.record()
local make_parser = require "parser"
for path in grammars:gmatch("[^|]+") do
  local file = assert(io.open(path, "rb"))
  make_parser(file:read("*a"))
  file:close()
end
local command_line = require "command_line"
local defs = command_line.defs(function(text) return text end)
cache.compiled(command_line.grammar, require("re").compile(command_line.grammar, defs), defs)
local out = assert(io.open(output, "wb"))
out:write(cache.image())
out:close()
