// Line tables over byte texts: where each line starts, which line holds a byte
// position, and the bytes of one line. Used by the files module and the error boxes.
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace orvek::lines {

// The 1-based position at which every line begins: 1, and the position just after
// every "\n". A "\r\n" break ends at its "\n" and a lone "\r" is ordinary text, so
// "\n" alone decides. A text ending in a break has a last, empty line at size + 1.
inline std::vector<std::size_t> line_starts(std::string_view text) {
  std::vector<std::size_t> starts{1};
  const char *begin = text.data();
  const char *end = begin + text.size();
  for (const char *p = begin; p < end;) {
    const void *hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (hit == nullptr) break;
    p = static_cast<const char *>(hit) + 1;
    starts.push_back(static_cast<std::size_t>(p - begin) + 1);
  }
  return starts;
}

// Number of the last line whose start is at or before `pos` (0 when pos is before
// line 1); `start_of(i)` gives the start of line i for i in 1..count. A position on a
// line break belongs to the line that the break ends.
template <class StartOf>
std::size_t line_number(std::size_t count, double pos, StartOf &&start_of) {
  std::size_t low = 1;
  std::size_t high = count;
  while (low <= high) {
    std::size_t mid = low + (high - low) / 2;
    if (static_cast<double>(start_of(mid)) > pos) {
      high = mid - 1;  // mid >= 1, so high never wraps below 0
    } else {
      low = mid + 1;
    }
  }
  return high;
}

inline std::size_t line_number(const std::vector<std::size_t> &starts, double pos) {
  return line_number(starts.size(), pos, [&](std::size_t i) { return starts[i - 1]; });
}

// Where line n lies in a text of `size` bytes, as (0-based offset, length), without
// its final "\n" (a "\r" before it stays). The last line runs to the end of the text.
// Nothing when the text has no line n.
template <class StartOf>
std::optional<std::pair<std::size_t, std::size_t>> line_span(std::size_t count, long long n,
                                                             std::size_t size, StartOf &&start_of) {
  if (n < 1 || static_cast<unsigned long long>(n) > count) return std::nullopt;
  auto line = static_cast<std::size_t>(n);
  std::size_t first = start_of(line);
  std::size_t after = line < count ? start_of(line + 1) - 1 : size + 1;  // 1-based, exclusive
  if (first > after) return std::nullopt;  // a malformed table; never for our own
  return std::make_pair(first - 1, after - first);
}

inline std::optional<std::string_view> line_text(std::string_view text,
                                                 const std::vector<std::size_t> &starts,
                                                 long long n) {
  auto span =
      line_span(starts.size(), n, text.size(), [&](std::size_t i) { return starts[i - 1]; });
  if (!span) return std::nullopt;
  return text.substr(span->first, span->second);
}

}  // namespace orvek::lines
