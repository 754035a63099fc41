-- Deliberately not valid Lua: the searcher must report it.
local = 1
