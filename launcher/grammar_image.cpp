// The native module `grammar_image`: copies a compiled LPeg pattern out as bytes and
// builds an equal pattern back from them, so the grammar compiled at build time is
// not compiled again by every start-up (and restores the grammar engine's programs
// from the image in place). The byte layout mirrors LPeg 1.0's pattern
// userdata; the Lua side (grammar_cache) records that layout and the LPeg version
// with each image and only restores an image made by the same LPeg build. The module
// also hands out the module image (the precompiled library as bytecode).
//
// Both images are split: a small index (LuaJIT bytecode of a table) followed by a
// block of raw bytes that the index names by offset and length, so that a start-up
// compares a grammar or library text with its image in place and copies out only
// the parts it uses, instead of making a VM string of every text the image holds.
#include <cstddef>
#include <cstring>
#include <string_view>

#include "grammar_image.hpp"
#include "peg_engine_lua.hpp"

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
constexpr std::string_view kSplitMagic = "ORVEKIMG1 ";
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

// A split image: its index and the raw bytes after it.
struct SplitImage {
  std::string_view index;
  std::string_view bytes;
};

// The image argument at `idx`: the number 1 for the embedded grammar image, 2 for
// the embedded module image, or an image held in a string.
std::string_view image_argument(lua_State *L, int idx) {
  if (lua_type(L, idx) == LUA_TNUMBER) {
    lua_Integer which = lua_tointeger(L, idx);
    if (which == 1) return {kGrammarImage, kGrammarImageSize};
    if (which == 2) return {kModuleImage, kModuleImageSize};
    luaL_argerror(L, idx, "no such embedded image");
  }
  std::size_t size = 0;
  const char *bytes = luaL_checklstring(L, idx, &size);
  return {bytes, size};
}

// "ORVEKIMG1 <index length>\n<index><bytes>"; false for anything else.
bool split_image(std::string_view image, SplitImage &out) {
  if (image.substr(0, kSplitMagic.size()) != kSplitMagic) return false;
  std::size_t pos = kSplitMagic.size();
  std::size_t length = 0;
  std::size_t digits = 0;
  while (pos < image.size() && image[pos] >= '0' && image[pos] <= '9' && digits < 12) {
    length = length * 10 + static_cast<std::size_t>(image[pos] - '0');
    ++pos;
    ++digits;
  }
  if (digits == 0 || pos >= image.size() || image[pos] != '\n') return false;
  ++pos;
  if (length > image.size() - pos) return false;
  out.index = image.substr(pos, length);
  out.bytes = image.substr(pos + length);
  return true;
}

// The raw bytes at offset/length arguments `idx`, `idx + 1` of an image; false when
// they do not lie wholly inside it.
bool image_part(lua_State *L, std::string_view image, int idx, std::string_view &out) {
  SplitImage split;
  if (!split_image(image, split)) return false;
  lua_Number offset = luaL_checknumber(L, idx);
  lua_Number length = luaL_checknumber(L, idx + 1);
  auto size = static_cast<lua_Number>(split.bytes.size());
  if (!(offset >= 0 && length >= 0 && offset <= size && length <= size - offset)) return false;
  out = split.bytes.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  return true;
}

// grammar_image.index(image) -> the index bytes of a split image, or nil.
int image_index(lua_State *L) {
  SplitImage split;
  if (!split_image(image_argument(L, 1), split)) return 0;
  lua_pushlstring(L, split.index.data(), split.index.size());
  return 1;
}

// grammar_image.same(image, offset, length, text) -> whether those bytes are `text`.
int image_same(lua_State *L) {
  std::string_view image = image_argument(L, 1);
  std::size_t size = 0;
  const char *text = luaL_checklstring(L, 4, &size);
  std::string_view part;
  bool same = image_part(L, image, 2, part) && part.size() == size &&
              std::memcmp(part.data(), text, size) == 0;
  lua_pushboolean(L, same);
  return 1;
}

// grammar_image.slice(image, offset, length) -> those bytes, or nil.
int image_slice(lua_State *L) {
  std::string_view part;
  if (!image_part(L, image_argument(L, 1), 2, part)) return 0;
  lua_pushlstring(L, part.data(), part.size());
  return 1;
}

// grammar_image.load_part(image, offset, length, chunk name) -> the function those
// bytes (a dumped chunk) load as, or nil and a message. The bytes are read in place.
int image_load_part(lua_State *L) {
  std::string_view image = image_argument(L, 1);
  const char *name = luaL_checkstring(L, 4);
  std::string_view part;
  if (!image_part(L, image, 2, part)) {
    lua_pushnil(L);
    lua_pushliteral(L, "the part lies outside the image");
    return 2;
  }
  // Text is refused: only what the build dumped is loaded this way.
  if (part.empty() || part[0] != '\033') {
    lua_pushnil(L);
    lua_pushliteral(L, "the part is no dumped chunk");
    return 2;
  }
  if (luaL_loadbuffer(L, part.data(), part.size(), name) != 0) {
    lua_pushnil(L);
    lua_insert(L, -2);  // nil, message
    return 2;
  }
  return 1;
}

// A pattern with a copy of `tree` and `code` and the key table at index `ktable`.
int restore_pattern(lua_State *L, std::string_view tree_bytes, std::string_view code_bytes,
                    int ktable) {
  const char *tree = tree_bytes.data();
  const char *code = code_bytes.data();
  std::size_t tree_size = tree_bytes.size();
  std::size_t code_size = code_bytes.size();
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
  lua_pushvalue(L, ktable);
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

// grammar_image.restore(tree bytes, code bytes, ktable) -> pattern.
int restore(lua_State *L) {
  std::size_t tree_size = 0;
  std::size_t code_size = 0;
  const char *tree = luaL_checklstring(L, 1, &tree_size);
  const char *code = luaL_checklstring(L, 2, &code_size);
  luaL_checktype(L, 3, LUA_TTABLE);
  return restore_pattern(L, {tree, tree_size}, {code, code_size}, 3);
}

// grammar_image.restore_part(image, tree offset, tree length, code offset, code
// length, ktable) -> pattern, or nil when the parts lie outside the image.
int restore_part(lua_State *L) {
  std::string_view image = image_argument(L, 1);
  luaL_checktype(L, 6, LUA_TTABLE);
  std::string_view tree;
  std::string_view code;
  if (!image_part(L, image, 2, tree) || !image_part(L, image, 4, code)) return 0;
  return restore_pattern(L, tree, code, 6);
}

// grammar_image.restore_program(image, offset, length) -> the grammar engine's program
// those bytes hold, read in place, or nil and the reason.
int restore_program(lua_State *L) {
  std::string_view part;
  if (!image_part(L, image_argument(L, 1), 2, part)) {
    lua_pushnil(L);
    lua_pushliteral(L, "the part lies outside the image");
    return 2;
  }
  return peg::push_restored_program(L, part);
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
    {"index",    image_index},
    {"same",     image_same},
    {"slice",    image_slice},
    {"restore_part", restore_part},
    {"load_part", image_load_part},
    {"restore_program", restore_program},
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
