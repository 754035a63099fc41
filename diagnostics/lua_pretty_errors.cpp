// The `pretty_errors` native module: loading it gives format_error(record), which
// returns the finished error box as a text. Colours go through the `colors` module's
// function and wrapping through the text method `wrapped_to`, both called in the VM.
#include <stdexcept>
#include <string>

#include "lua_native.hpp"
#include "pretty_errors.hpp"

namespace {

using orvek::native::guarded;

// Calls the function at the top of the stack (below its `nargs` arguments) in
// protected mode, leaving one result; a Lua error becomes a C++ exception so the
// layout's own frames unwind normally.
void protected_call(lua_State *L, int nargs) {
  if (lua_pcall(L, nargs, 1, 0) != 0) {
    std::string message =
        lua_isstring(L, -1) ? lua_tostring(L, -1) : "(error object is not a string)";
    lua_pop(L, 1);
    throw std::runtime_error(message);
  }
}

// Pops the value at the top and returns it as text.
std::string pop_text(lua_State *L) {
  std::string s(orvek::native::to_text(L, lua_gettop(L)));
  lua_pop(L, 1);
  return s;
}

// wrapped_to(text, 70, 16): looked up on the text, so it is the method that the text
// module installed. Without that module the message stays unwrapped.
int call_wrapped_to(lua_State *L) {
  lua_getfield(L, 1, "wrapped_to");  // [text, wrapped_to?]
  if (!lua_isfunction(L, -1)) {
    lua_pushvalue(L, 1);  // [text, x, text]
    return 1;
  }
  lua_pushvalue(L, 1);     // [text, wrapped_to, text]
  lua_pushinteger(L, 70);  // [text, wrapped_to, text, 70]
  lua_pushinteger(L, 16);  // [text, wrapped_to, text, 70, 16]
  lua_call(L, 3, 1);       // [text, wrapped]
  return 1;
}

// Field `name` of the record at index 1 as text; nothing when nil (or false).
std::optional<std::string> text_field(lua_State *L, const char *name) {
  lua_getfield(L, 1, name);  // [..., value]
  if (lua_isnil(L, -1) || (lua_isboolean(L, -1) && !lua_toboolean(L, -1))) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  return pop_text(L);
}

std::optional<long long> number_field(lua_State *L, const char *name) {
  lua_getfield(L, 1, name);  // [..., value]
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  if (!lua_isnumber(L, -1)) {
    lua_pop(L, 1);
    throw orvek::pretty::BadRecord(std::string("error record: '") + name + "' must be a number");
  }
  lua_Number number = lua_tonumber(L, -1);
  lua_pop(L, 1);
  if (number != number) {
    throw orvek::pretty::BadRecord(std::string("error record: '") + name + "' must be a number");
  }
  // Positions and line counts beyond what a double holds exactly mean "past
  // everything"; clamping them keeps the conversion and the sums that follow defined.
  constexpr lua_Number kLimit = 9007199254740992.0;  // 2^53
  if (number > kLimit) number = kLimit;
  if (number < -kLimit) number = -kLimit;
  return static_cast<long long>(number);
}

int format_error(lua_State *L) {
  return guarded(L, [&] {
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_settop(L, 1);

    orvek::pretty::ErrorRecord record;
    auto error = text_field(L, "error");
    auto source = text_field(L, "source");
    auto start = number_field(L, "start");
    if (!error || !source || !start) {
      throw orvek::pretty::BadRecord("error record: 'error', 'source' and 'start' are required");
    }
    record.error = *error;
    record.source = *source;
    record.start = *start;
    record.stop = number_field(L, "stop").value_or(record.start);
    record.title = text_field(L, "title").value_or("Error");
    record.filename = text_field(L, "filename").value_or("???");
    record.hint = text_field(L, "hint");
    record.context = number_field(L, "context").value_or(2);

    lua_getglobal(L, "COLOR_ENABLED");  // [record, flag]
    bool colors_on = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);                 // [record]
    lua_getglobal(L, "require");   // [record, require]
    lua_pushliteral(L, "colors");  // [record, require, "colors"]
    protected_call(L, 1);          // [record, C]
    const int color_fn = lua_gettop(L);

    orvek::pretty::Painter painter;
    painter.colors_on = colors_on;
    painter.color = [L, color_fn](std::string_view spec, const std::string *text) {
      lua_checkstack(L, 4);
      lua_pushvalue(L, color_fn);                                // [..., C]
      lua_pushlstring(L, spec.data(), spec.size());              // [..., C, spec]
      if (text) lua_pushlstring(L, text->data(), text->size());  // [..., C, spec, text]
      protected_call(L, text ? 2 : 1);                           // [..., colored]
      return pop_text(L);                                        // [...]
    };
    painter.wrap = [L](const std::string &text) {
      lua_checkstack(L, 4);
      lua_pushcfunction(L, call_wrapped_to);         // [..., f]
      lua_pushlstring(L, text.data(), text.size());  // [..., f, text]
      protected_call(L, 1);                          // [..., wrapped]
      return pop_text(L);                            // [...]
    };

    std::string box = orvek::pretty::format_error(record, painter);
    lua_pushlstring(L, box.data(), box.size());  // [record, C, box]
    return 1;
  });
}

}  // namespace

extern "C" int luaopen_pretty_errors(lua_State *L) {
  lua_pushcfunction(L, format_error);  // [format_error]
  return 1;
}
