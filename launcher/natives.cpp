// The native modules of the bundle: each is registered under its module name as a
// loader function, so `require "files"` runs luaopen_files.
#include "bundle.hpp"

extern "C" {
int luaopen_files(lua_State *L);
int luaopen_colors(lua_State *L);
int luaopen_pretty_errors(lua_State *L);
int luaopen_grammar_image(lua_State *L);
int luaopen_peg_engine(lua_State *L);
}

namespace orvek {

const BundleNative kBundleNatives[] = {
    {"files", luaopen_files},
    {"colors", luaopen_colors},
    {"pretty_errors", luaopen_pretty_errors},
    {"grammar_image", luaopen_grammar_image},
    {"peg_engine", luaopen_peg_engine},
};
const std::size_t kBundleNativeCount = sizeof kBundleNatives / sizeof kBundleNatives[0];

}  // namespace orvek
