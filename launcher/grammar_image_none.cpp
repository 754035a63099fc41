// The empty grammar image, for executables that compile their grammars at start-up
// (the test harness, the build's first stage, cross builds).
#include "grammar_image.hpp"

namespace orvek {

const char *const kGrammarImage = "";
const std::size_t kGrammarImageSize = 0;

}  // namespace orvek
