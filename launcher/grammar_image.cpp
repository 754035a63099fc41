// The native module `grammar_image`: copies a compiled LPeg pattern out as bytes and
// builds an equal pattern back from them, so the grammar compiled at build time is
// not compiled again by every start-up. The byte layout mirrors LPeg 1.0's pattern
// userdata; the Lua side (grammar_cache) records that layout and the LPeg version
// with each image and only restores an image made by the same LPeg build. The module
// also hands out the module image (the precompiled library as bytecode).
#include <cstddef>
#include <cstring>

#include "grammar_image.hpp"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace orvek {
namespace {

// LPeg's own declarations, reproduced field for field: a tree node, one VM
// instruction, and the userdata that holds the code pointer, its length and the
// tree (the tree runs to the end of the userdata).
struct LpegNode {
  unsigned char tag;
  unsigned char cap;
  unsigned short key;
  int ps;
};

union LpegInstruction {
  struct {
    unsigned char code;
    unsigned char aux;
    short key;
  } i;
  int offset;
  unsigned char buff[1];
};

struct LpegPattern {
  LpegInstruction *code;
  int codesize;
  LpegNode tree[1];
};

constexpr const char *kPatternMetatable = "lpeg-pattern";
constexpr std::size_t kTreeOffset = offsetof(LpegPattern, tree);

// grammar_image.layout() -> text naming the sizes the byte images depend on.
int layout(lua_State *L) {
  lua_pushfstring(L, "tree@%d node%d instruction%d pattern%d", static_cast<int>(kTreeOffset),
                  static_cast<int>(sizeof(LpegNode)), static_cast<int>(sizeof(LpegInstruction)),
                  static_cast<int>(sizeof(LpegPattern)));
  return 1;
}

// grammar_image.dump(pattern) -> tree bytes, code bytes. The pattern must have been
// matched once, which is when LPeg generates its code.
int dump(lua_State *L) {
  auto *pattern = static_cast<LpegPattern *>(luaL_checkudata(L, 1, kPatternMetatable));
  std::size_t size = lua_objlen(L, 1);
  if (size <= kTreeOffset)
    return luaL_error(L, "grammar_image.dump: the pattern's userdata is too small");
  if (pattern->code == nullptr || pattern->codesize <= 0) {
    return luaL_error(L, "grammar_image.dump: the pattern has no code yet (match it once first)");
  }
  lua_pushlstring(L, reinterpret_cast<const char *>(pattern) + kTreeOffset, size - kTreeOffset);
  lua_pushlstring(L, reinterpret_cast<const char *>(pattern->code),
                  static_cast<std::size_t>(pattern->codesize) * sizeof(LpegInstruction));
  return 2;
}

// grammar_image.restore(tree bytes, code bytes, ktable) -> pattern.
int restore(lua_State *L) {
  std::size_t tree_size = 0;
  std::size_t code_size = 0;
  const char *tree = luaL_checklstring(L, 1, &tree_size);
  const char *code = luaL_checklstring(L, 2, &code_size);
  luaL_checktype(L, 3, LUA_TTABLE);
  if (tree_size < sizeof(LpegNode) || code_size == 0 || code_size % sizeof(LpegInstruction) != 0) {
    return luaL_error(L, "grammar_image.restore: malformed image");
  }
  luaL_getmetatable(L, kPatternMetatable);
  if (!lua_istable(L, -1)) return luaL_error(L, "grammar_image.restore: LPeg is not loaded");
  int metatable = lua_gettop(L);

  auto *pattern = static_cast<LpegPattern *>(lua_newuserdata(L, kTreeOffset + tree_size));
  pattern->code = nullptr;
  pattern->codesize = 0;
  std::memcpy(reinterpret_cast<char *>(pattern) + kTreeOffset, tree, tree_size);
  // The metatable goes on before the code exists, so LPeg's __gc frees the code
  // block whatever happens next.
  lua_pushvalue(L, metatable);
  lua_setmetatable(L, -2);
  lua_pushvalue(L, 3);
  lua_setfenv(L, -2);

  // LPeg frees and resizes the code block through the state's allocator.
  void *ud = nullptr;
  lua_Alloc alloc = lua_getallocf(L, &ud);
  void *block = alloc(ud, nullptr, 0, code_size);
  if (block == nullptr) return luaL_error(L, "grammar_image.restore: not enough memory");
  std::memcpy(block, code, code_size);
  pattern->code = static_cast<LpegInstruction *>(block);
  pattern->codesize = static_cast<int>(code_size / sizeof(LpegInstruction));
  return 1;
}

// grammar_image.embedded() -> the image built into this executable, or nil.
int embedded(lua_State *L) {
  if (kGrammarImageSize == 0) return 0;
  lua_pushlstring(L, kGrammarImage, kGrammarImageSize);
  return 1;
}

// grammar_image.modules() -> the module image built into this executable, or nil.
int modules(lua_State *L) {
  if (kModuleImageSize == 0) return 0;
  lua_pushlstring(L, kModuleImage, kModuleImageSize);
  return 1;
}

// clang-format off
const luaL_Reg kFunctions[] = {
    {"layout",   layout},
    {"dump",     dump},
    {"restore",  restore},
    {"embedded", embedded},
    {"modules",  modules},
    {nullptr,    nullptr},
};
// clang-format on

}  // namespace
}  // namespace orvek

extern "C" int luaopen_grammar_image(lua_State *L) {
  lua_newtable(L);
  luaL_register(L, nullptr, orvek::kFunctions);
  return 1;
}
