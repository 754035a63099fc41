-- luacheck configuration for the Lua modules, tests and benchmarks.
std = "luajit"
-- Globals the system itself sets (and only these).
globals = {"ORVEK_VERSION", "COLOR_ENABLED", "SOURCE_MAP", "lpeg", "re", "arg",
  package = {fields = {"orvekpath", "orvekloaded", "orvek_starting"}}}
read_globals = {"rawlen", table = {fields = {"pack", "unpack"}}, "getfenv", "setfenv"}
max_line_length = 120
ignore = {"212/self", "212/_.*", "213/_.*"}
files["*/tests/*.lua"] = {max_line_length = false, ignore = {"121", "122", "211", "212", "213", "311", "411", "421", "431", "432"}}
files["tests/**/*.lua"] = {max_line_length = false}
-- Reference programs in bench/ stand in for generated code, which uses globals.
files["bench/**/*.lua"] = {max_line_length = false, ignore = {"111", "112", "113"}}
-- Deliberately invalid: the launcher test checks how a broken module is reported,
-- and a golden case how a syntax check reports broken Lua.
exclude_files = {"launcher/tests/bundle/broken.lua", "tests/cli/programs14/syntax_check_lua_file_with_error/prog.lua",
  "build/**", "build-*/**"}
files["launcher/tests/bundle/*.lua"] = {globals = {"debug"}}
files["windows/**/*.lua"] = {max_line_length = false}
