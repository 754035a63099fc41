// The `peg_engine` native module: compiling grammar text into a program userdata,
// matching subjects with it, and a program as bytes and back. A match hands back its
// events as a userdata of int32 words that the parser's replay loop reads through
// the FFI.
#include <cstring>
#include <memory>
#include <new>

#include "lua_native.hpp"
#include "peg_engine.hpp"
#include "peg_engine_lua.hpp"

namespace {

constexpr const char *kProgramType = "orvek.peg_program";

struct ProgramBox {
  std::shared_ptr<const orvek::peg::Program> program;
};

const orvek::peg::Program &check_program(lua_State *L, int idx) {
  auto *box = static_cast<ProgramBox *>(luaL_checkudata(L, idx, kProgramType));
  if (!box->program) luaL_error(L, "grammar program already released");
  return *box->program;
}

int program_gc(lua_State *L) {
  auto *box = static_cast<ProgramBox *>(luaL_checkudata(L, 1, kProgramType));
  box->~ProgramBox();
  return 0;
}

// compile(text) -> program | nil, why
int l_compile(lua_State *L) {
  std::size_t len = 0;
  const char *text = luaL_checklstring(L, 1, &len);
  return orvek::native::guarded(L, [&]() -> int {
    std::string why;
    auto program = orvek::peg::compile(std::string_view(text, len), &why);
    if (!program) {
      lua_pushnil(L);
      lua_pushlstring(L, why.data(), why.size());
      return 2;
    }
    void *mem = lua_newuserdata(L, sizeof(ProgramBox));
    new (mem) ProgramBox{std::move(program)};
    luaL_getmetatable(L, kProgramType);
    lua_setmetatable(L, -2);
    return 1;
  });
}

// The programs' metatable, made by whichever comes first: the module's opener or a
// program restored for another native module.
void push_program_metatable(lua_State *L) {
  if (luaL_newmetatable(L, kProgramType)) {
    lua_pushcfunction(L, program_gc);
    lua_setfield(L, -2, "__gc");
  }
}

void push_program(lua_State *L, std::shared_ptr<const orvek::peg::Program> program) {
  void *mem = lua_newuserdata(L, sizeof(ProgramBox));
  new (mem) ProgramBox{std::move(program)};
  push_program_metatable(L);
  lua_setmetatable(L, -2);
}

// dump(program) -> the program as bytes (see restore).
int l_dump(lua_State *L) {
  const auto &program = check_program(L, 1);
  return orvek::native::guarded(L, [&]() -> int {
    std::string bytes = orvek::peg::dump(program);
    lua_pushlstring(L, bytes.data(), bytes.size());
    return 1;
  });
}

// restore(bytes) -> program | nil, why: a program that dump wrote in this build.
int l_restore(lua_State *L) {
  std::size_t len = 0;
  const char *bytes = luaL_checklstring(L, 1, &len);
  return orvek::peg::push_restored_program(L, std::string_view(bytes, len));
}

void push_names(lua_State *L, const std::vector<std::string> &names) {
  lua_createtable(L, static_cast<int>(names.size()), 0);
  for (std::size_t i = 0; i < names.size(); ++i) {
    lua_pushlstring(L, names[i].data(), names[i].size());
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
}

// tables(program) -> function names, field names, constants (with n)
int l_tables(lua_State *L) {
  const auto &program = check_program(L, 1);
  return orvek::native::guarded(L, [&]() -> int {
    push_names(L, orvek::peg::function_names(program));
    push_names(L, orvek::peg::field_names(program));
    const auto &constants = orvek::peg::constants(program);
    lua_createtable(L, static_cast<int>(constants.size()), 1);
    for (std::size_t i = 0; i < constants.size(); ++i) {
      const auto &c = constants[i];
      switch (c.kind) {
        case orvek::peg::Constant::Nil:
          lua_pushnil(L);
          break;
        case orvek::peg::Constant::Boolean:
          lua_pushboolean(L, c.boolean);
          break;
        case orvek::peg::Constant::Number:
          lua_pushnumber(L, c.number);
          break;
        case orvek::peg::Constant::String:
          lua_pushlstring(L, c.text.data(), c.text.size());
          break;
      }
      lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    lua_pushinteger(L, static_cast<lua_Integer>(constants.size()));
    lua_setfield(L, -2, "n");
    return 3;
  });
}

// match(program, subject) ->
//   "matched", events userdata, event count, value count, buffer
// | "failed" | "too deep", message | "unsupported", message
int l_match(lua_State *L) {
  const auto &program = check_program(L, 1);
  std::size_t len = 0;
  const char *subject = luaL_checklstring(L, 2, &len);
  return orvek::native::guarded(L, [&]() -> int {
    // The events go straight into a userdata the replay reads through the FFI. The
    // last two words are the end marker and the number of values.
    std::int32_t *events = nullptr;
    std::size_t words = 0;
    orvek::peg::MatchResult r = orvek::peg::match(
        program, std::string_view(subject, len), [&](std::size_t n) -> std::int32_t * {
          words = n;
          events = static_cast<std::int32_t *>(lua_newuserdata(L, n * sizeof(std::int32_t)));
          return events;
        });
    switch (r.status) {
      case orvek::peg::Status::Matched: {
        lua_pushliteral(L, "matched");
        lua_insert(L, -2);
        lua_pushinteger(L, static_cast<lua_Integer>(words - 2));
        lua_pushinteger(L, events[words - 1]);
        lua_pushlstring(L, r.buffer.data(), r.buffer.size());
        lua_pushinteger(L, static_cast<lua_Integer>(r.end + 1));
        return 6;
      }
      case orvek::peg::Status::Failed:
        lua_pushliteral(L, "failed");
        return 1;
      case orvek::peg::Status::TooDeep:
        lua_pushliteral(L, "too deep");
        break;
      case orvek::peg::Status::Unsupported:
        lua_pushliteral(L, "unsupported");
        break;
    }
    lua_pushlstring(L, r.message.data(), r.message.size());
    return 2;
  });
}

}  // namespace

int orvek::peg::push_restored_program(lua_State *L, std::string_view bytes) {
  return orvek::native::guarded(L, [&]() -> int {
    std::string why;
    auto program = restore(bytes, &why);
    if (!program) {
      lua_pushnil(L);
      lua_pushlstring(L, why.data(), why.size());
      return 2;
    }
    push_program(L, std::move(program));
    return 1;
  });
}

extern "C" int luaopen_peg_engine(lua_State *L) {
  push_program_metatable(L);
  lua_pop(L, 1);
  lua_createtable(L, 0, 5);
  lua_pushcfunction(L, l_dump);
  lua_setfield(L, -2, "dump");
  lua_pushcfunction(L, l_restore);
  lua_setfield(L, -2, "restore");
  lua_pushcfunction(L, l_compile);
  lua_setfield(L, -2, "compile");
  lua_pushcfunction(L, l_tables);
  lua_setfield(L, -2, "tables");
  lua_pushcfunction(L, l_match);
  lua_setfield(L, -2, "match");
  return 1;
}
