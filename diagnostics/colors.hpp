// Terminal colours: colour specifications in plain words ("bold red", "black on
// white") turned into ANSI select-graphic-rendition escapes and their resets.
#pragma once

#include <string>
#include <string_view>

namespace orvek::colors {

// The code list of a specification: background names ("on red") and the two-word
// blinks first, then every other known word by its code, then spaces as ";".
// Unknown words and any other characters pass through, so "1;31" stays "1;31".
std::string codes(std::string_view spec);

// ESC "[" codes "m".
std::string escape(std::string_view spec);

// The escape with every run of digits replaced by the code that undoes it; a number
// without a reset stays as it is.
std::string reset_of(std::string_view escape);

// escape + text + reset.
std::string colored(std::string_view spec, std::string_view text);

}  // namespace orvek::colors
