// The images built into an executable: the grammar image (compiled LPeg patterns,
// written at build time by launcher/host/grammar_image.lua) and the module image
// (the precompiled library as bytecode, by launcher/host/module_image.lua). An
// executable without them links grammar_image_none.cpp, whose images are empty.
#pragma once

#include <cstddef>

namespace orvek {

extern const char *const kGrammarImage;
extern const std::size_t kGrammarImageSize;
extern const char *const kModuleImage;
extern const std::size_t kModuleImageSize;

}  // namespace orvek
