// The `tintara` native module: `require "tintara"` gives the enabling function,
// which switches the console to ANSI colour processing and returns true, or raises.
#include "console_api.hpp"
#include "lua_native.hpp"

#ifdef _WIN32
#define ORVEK_EXPORT __declspec(dllexport)
#else
#define ORVEK_EXPORT __attribute__((visibility("default")))
#endif

namespace {

// Takes no arguments (any are ignored). Raised from a native function, the message
// carries no source position.
int luaopen_tintara_callback(lua_State *L) {
  bool enabled = false;
  orvek::native::guarded(L, [&] {
    enabled = orvek::console::enable_virtual_terminal(orvek::console::current_console());
    return 0;
  });
  if (!enabled) {
    return luaL_error(L, "Failed to initialize colors. Colors are not supported on your system.");
  }
  lua_pushboolean(L, 1);
  return 1;
}

}  // namespace

// Loading changes nothing in the console: it only hands out the enabling function.
extern "C" ORVEK_EXPORT int luaopen_tintara(lua_State *L) {
  lua_pushcclosure(L, luaopen_tintara_callback, 0);  // [enable]
  return 1;
}
