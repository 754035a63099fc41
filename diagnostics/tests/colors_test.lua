-- The colour function as the VM sees it: coloured or pass-through, decided once
-- from COLOR_ENABLED at the first load.
local T = require "testing"

-- Runs `code` in a fresh VM and gives its standard output.
local child = require("child_process").lua_output

COLOR_ENABLED = true -- luacheck: ignore
local C = require "colors"
local E = "\027"
T.cases("colours on", {
  {"bold red", "x", E .. "[1;31mx" .. E .. "[22;39m"},
  {"black on white", "", E .. "[30;47m" .. E .. "[39;49m"},
  {"reset", nil, E .. "[0m"},
  {"1;31", "x", E .. "[1;31mx" .. E .. "[22;39m"},
  {"purple", "x", E .. "[purplemx" .. E .. "[purplem"},
  {"on purple", nil, E .. "[on;purplem"},
}, function(row) return C(row[1], row[2]), row[3] end)
T.raises("a specification must be a text", function() C(nil, "x") end, "bad argument #1")

COLOR_ENABLED = false -- luacheck: ignore
package.loaded.colors = nil
T.ok("the choice is kept after COLOR_ENABLED changes", rawequal(require "colors", C))
T.eq("and it still colours", C("dim", "x"), E .. "[2mx" .. E .. "[22m")

T.eq("colours off", child([[
COLOR_ENABLED = false
local C = require "colors"
local t = {}
io.write(C("bold red", "x"), "|", C("reset"), "|", tostring(C("red", t) == t))
COLOR_ENABLED = true
package.loaded.colors = nil
io.write("|", require "colors" ("bold red", "y"))
]]), "x||true|y")

T.done()
