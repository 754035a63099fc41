// Source-excerpt error boxes: a header naming the error and the place, numbered
// lines around the span with the span highlighted, and the message in a filled box.
// The layout is plain C++; colouring and wrapping come in through the Painter so
// that the one colour function and the language's own `wrapped_to` are used.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvek::pretty {

struct ErrorRecord {
  std::string title = "Error";
  std::string error;
  std::optional<std::string> hint;
  std::string source;   // the whole text of the file
  long long start = 1;  // first highlighted byte, 1-based; at most one past the end
  long long stop = 1;   // just after the last highlighted byte; may lie beyond the text
  std::string filename = "???";
  long long context = 2;  // plain lines shown before and after the span
};

struct Painter {
  // COLOR_ENABLED at the time of the call: with colours off the layout adds a few
  // line feeds of its own.
  bool colors_on = false;
  // The colour function C(spec, text); a null text asks for the bare escape.
  std::function<std::string(std::string_view spec, const std::string *text)> color;
  // The message wrapped to width 70 with margin 16.
  std::function<std::string(const std::string &text)> wrap;
};

// Thrown when the record's start lies outside the source text.
struct BadRecord : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

std::string format_error(const ErrorRecord &record, const Painter &painter);

// Length of `s` once colour escapes (ESC "[" digits and ";" "m") are removed.
std::size_t visible_width(std::string_view s);

}  // namespace orvek::pretty
