// The module bundle: Lua modules embedded as source text at build time, and the
// native modules that are registered as loader functions under the same names.
#pragma once

#include <cstddef>

extern "C" {
#include <lua.h>
}

namespace orvek {

struct BundleSource {
  const char *name;
  const char *bytes;
  std::size_t size;
};

struct BundleNative {
  const char *name;
  lua_CFunction open;
};

// Generated from the module sources (see launcher/host/embed_bundle.cpp).
extern const BundleSource kBundleSources[];
extern const std::size_t kBundleSourceCount;

// Listed in natives.cpp.
extern const BundleNative kBundleNatives[];
extern const std::size_t kBundleNativeCount;

}  // namespace orvek
