// Native entries of the launcher's test bundle: one loader function.
#include "bundle.hpp"

namespace {
int open_native_probe(lua_State *L) {
  lua_pushliteral(L, "native probe loaded");
  return 1;
}
}  // namespace

namespace orvek {
const BundleNative kBundleNatives[] = {{"native_probe", open_native_probe}};
const std::size_t kBundleNativeCount = 1;
}  // namespace orvek
