// For other native modules: the `peg_engine` module's program userdata made from a
// program's bytes, so that bytes carried in the executable are read in place.
#pragma once

#include <string_view>

extern "C" {
#include <lua.h>
}

namespace orvek::peg {

// Pushes the program restored from `bytes` (see restore in peg_engine.hpp) as the
// program userdata `peg_engine.match` takes, or nil and the reason; returns the
// number of values pushed. Raises only Lua errors (out of memory).
int push_restored_program(lua_State *L, std::string_view bytes);

}  // namespace orvek::peg
