// The grammar image built into an executable: bytes written at build time by
// launcher/host/grammar_image.lua. An executable without one links
// grammar_image_none.cpp, whose image is empty.
#pragma once

#include <cstddef>

namespace orvek {

extern const char *const kGrammarImage;
extern const std::size_t kGrammarImageSize;

}  // namespace orvek
