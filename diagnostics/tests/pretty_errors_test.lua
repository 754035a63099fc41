-- format_error inside the VM: colours through the colour module, wrapping through
-- the text method wrapped_to, and records that lack what the box needs.
local T = require "testing"
require "text"

-- Runs `code` in a fresh VM and gives its standard output.
local child = require("child_process").lua_output

COLOR_ENABLED = true -- luacheck: ignore
local format_error = require "pretty_errors"
local E = "\027"

T.eq("colours on: the colour module's escapes", format_error {
  error = "Bad", source = "ab\ncd\n", start = 4, stop = 5, filename = "f.ovk",
}, E .. "[1;31mError" .. E .. "[22;39m" .. E .. "[31m at f.ovk:2,1" .. E .. "[39m"
  .. "\n" .. E .. "[2m 1|" .. E .. "[22mab"
  .. "\n" .. E .. "[2m 2|" .. E .. "[22m" .. E .. "[30;41mc" .. E .. "[39;49md"
  .. "\n   ^"
  .. "\n " .. E .. "[30;47m Bad" .. E .. "[39;49m " .. E .. "[0m"
  .. "\n" .. E .. "[2m 3|" .. E .. "[22m")

-- A message of 100 bytes with a space every 10: the first cut is after the space at
-- byte 60. The hint is wrapped together with its " Suggestion: " lead, so its cut
-- falls after byte 55. Every box line is filled to the widest one (61).
local long = ("abcdefghi "):rep(10)
T.eq("long messages and hints are wrapped by wrapped_to", child([[
require "text"
COLOR_ENABLED = false
local format_error = require "pretty_errors"
io.write(format_error {error = ]] .. string.format("%q", long) .. [[, hint = ]]
  .. string.format("%q", ("xy "):rep(30)) .. [[, source = "x", start = 1, stop = 2})
]]), "Error at ???:1,1\n"
  .. "\n 1|x"
  .. "\n   ^"
  .. "\n  " .. long:sub(1, 60) .. " "
  .. "\n  " .. long:sub(61) .. (" "):rep(20) .. " "
  .. "\n  Suggestion: " .. ("xy "):rep(14) .. (" "):rep(6) .. " "
  .. "\n  " .. ("xy "):rep(16) .. (" "):rep(61 - 49) .. " "
  .. "\n\n")

T.eq("title, hint and numbers as texts", child([[
require "text"
local format_error = require "pretty_errors"
io.write(format_error {title = "Parse error", error = 42, hint = "try", source = "a",
  start = 2, stop = 2, filename = "x.ovk", context = 0})
]]), "Parse error at x.ovk:1,2\n\n 1|a \n    \n  42" .. (" "):rep(14) .. "\n  Suggestion: try \n\n")

T.cases("records without what the box needs", {
  {name = "no source", {error = "e", start = 1}, "'source'"},
  {name = "no error", {source = "x", start = 1}, "'error'"},
  {name = "no start", {source = "x", error = "e"}, "'start'"},
  {name = "start past the end", {source = "x", error = "e", start = 3}, "outside the source text"},
  {name = "start not a number", {source = "x", error = "e", start = "one"}, "must be a number"},
  {name = "context not a number", {source = "x", error = "e", start = 1, context = 0 / 0},
    "must be a number"},
}, function(row)
  local ok, message = pcall(format_error, row[1])
  return {ok, message and message:find(row[2], 1, true) ~= nil}, {false, true}
end)
-- A context far beyond the text shows every line it has, and the box is still made
-- at once: only lines that exist are walked.
T.cases("contexts larger than the text", {
  {name = "huge", 1e18}, {name = "infinite", math.huge}, {name = "negative", -math.huge},
}, function(row)
  local box = format_error {error = "e", source = "a\nb\nc", start = 3, stop = 4, context = row[1]}
  local shown = row[1] > 0
  return {box:find(" 1|", 1, true) ~= nil, box:find(" 2|", 1, true) ~= nil,
    box:find(" 3|", 1, true) ~= nil}, {shown, true, shown}
end)
T.raises("the record must be a table", function() format_error("x") end, "table expected")

package.loaded.colors = function() error("colour failure", 0) end
T.raises("an error inside the colour function reaches the caller",
  function() format_error {error = "e", source = "x", start = 1} end, "colour failure")

T.done()
