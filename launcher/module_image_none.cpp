// The empty module image, for executables that load the precompiled library from its
// text (the test harness, the build's first stage, cross builds).
#include "grammar_image.hpp"

namespace orvek {

const char *const kModuleImage = "";
const std::size_t kModuleImageSize = 0;

}  // namespace orvek
