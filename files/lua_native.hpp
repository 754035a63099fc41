// Shared plumbing for the C++ native modules: running a C++ body so that any
// std::exception becomes a Lua error carrying what(), and reading text arguments.
#pragma once

#include <exception>
#include <string_view>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace orvek::native {

// Runs body() and returns its result count. A std::exception thrown by the body is
// turned into a Lua error keeping what(); the error is raised only after the catch
// block has ended, so no C++ object is alive while the VM unwinds. Lua errors raised
// inside the body (luaL_check*, allocation failures) pass through untouched.
template <class Body>
int guarded(lua_State *L, Body &&body) {
  try {
    return body();
  } catch (const std::exception &e) {
    lua_pushstring(L, e.what());  // [..., message]
  }
  return lua_error(L);
}

// Replaces the value at `idx` (a positive index) by its text form, as the VM's
// `tostring` gives it, and returns that text. Strings are returned as they are.
inline std::string_view to_text(lua_State *L, int idx) {
  if (lua_type(L, idx) != LUA_TSTRING) {
    lua_getglobal(L, "tostring");  // [..., tostring]
    lua_pushvalue(L, idx);         // [..., tostring, value]
    lua_call(L, 1, 1);             // [..., text]
    if (lua_type(L, -1) != LUA_TSTRING) {
      luaL_error(L, "'tostring' must return a string");
    }
    lua_replace(L, idx);  // [...]
  }
  std::size_t len = 0;
  const char *s = lua_tolstring(L, idx, &len);
  return {s, len};
}

}  // namespace orvek::native
