// The `colors` native module: loading it gives the colour function C(colors, s).
// Whether it colours is decided once, from COLOR_ENABLED at the first load, and the
// same function is handed out for the rest of the VM's life.
#include "colors.hpp"
#include "lua_native.hpp"

namespace {

constexpr const char *kRegistryKey = "orvek.colors.C";

// C(colors, s) with colours on: the escape, s and the reset; the escape alone when
// s is nil.
int color_on(lua_State *L) {
  return orvek::native::guarded(L, [&] {
    std::size_t spec_len = 0;
    const char *spec = luaL_checklstring(L, 1, &spec_len);
    std::string esc = orvek::colors::escape({spec, spec_len});
    if (lua_isnoneornil(L, 2)) {
      lua_pushlstring(L, esc.data(), esc.size());
      return 1;
    }
    std::size_t len = 0;
    const char *s = luaL_checklstring(L, 2, &len);
    std::string out = esc;
    out.append(s, len);
    out += orvek::colors::reset_of(esc);
    lua_pushlstring(L, out.data(), out.size());
    return 1;
  });
}

// C(colors, s) with colours off: s as it is, or "" when s is nil.
int color_off(lua_State *L) {
  if (lua_isnoneornil(L, 2)) {
    lua_pushliteral(L, "");
  } else {
    lua_pushvalue(L, 2);
  }
  return 1;
}

}  // namespace

extern "C" int luaopen_colors(lua_State *L) {
  lua_getfield(L, LUA_REGISTRYINDEX, kRegistryKey);  // [C or nil]
  if (!lua_isnil(L, -1)) return 1;
  lua_pop(L, 1);                      // []
  lua_getglobal(L, "COLOR_ENABLED");  // [flag]
  bool enabled = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);                                         // []
  lua_pushcfunction(L, enabled ? color_on : color_off);  // [C]
  lua_pushvalue(L, -1);                                  // [C, C]
  lua_setfield(L, LUA_REGISTRYINDEX, kRegistryKey);      // [C]
  return 1;
}
