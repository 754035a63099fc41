// The colour-word tables and the rewriting of a specification into escape codes.
#include "colors.hpp"

#include <cctype>
#include <cstddef>

namespace orvek::colors {
namespace {

// Both views point at string literals, so pointers that `find` returns into these tables stay
// valid for the whole run.
struct Name {
  std::string_view word;
  std::string_view code;
};

constexpr Name kNames[] = {
    {"normal", "0"},  {"reset", "0"},    {"bright", "1"},     {"bold", "1"},
    {"dim", "2"},     {"italic", "3"},   {"underscore", "4"}, {"reverse", "7"},
    {"inverse", "7"}, {"inverted", "7"}, {"hidden", "8"},     {"strikethrough", "9"},
    {"black", "30"},  {"red", "31"},     {"green", "32"},     {"yellow", "33"},
    {"blue", "34"},   {"magenta", "35"}, {"cyan", "36"},      {"white", "37"},
};

constexpr Name kBackgrounds[] = {
    {"black", "40"}, {"red", "41"},     {"green", "42"}, {"yellow", "43"},
    {"blue", "44"},  {"magenta", "45"}, {"cyan", "46"},  {"white", "47"},
};

// Kept apart from kNames because replace_words looks up one letter run at a time and could never
// match a name containing a space.
constexpr Name kTwoWordNames[] = {{"slow blink", "5"}, {"fast blink", "6"}};

// Exact, case-sensitive match; the result points into the table and is null for an unknown word.
const std::string_view *find(const Name *begin, const Name *end, std::string_view word) {
  for (const Name *n = begin; n != end; ++n) {
    if (n->word == word) return &n->code;
  }
  return nullptr;
}

template <std::size_t N>
const std::string_view *find(const Name (&table)[N], std::string_view word) {
  return find(table, table + N, word);
}

// Plain ASCII ranges, independent of the locale; bytes of multi-byte characters are not letters
// and pass through.
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::size_t letters_from(std::string_view s, std::size_t i) {
  std::size_t j = i;
  while (j < s.size() && is_letter(s[j])) ++j;
  return j - i;
}

// Step 1: "on " + a letter run naming a colour becomes its background code. Like a
// pattern substitution, an unknown match is kept whole and scanning goes on after it.
std::string replace_backgrounds(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, 3, "on ") == 0) {
      std::size_t len = letters_from(s, i + 3);
      // With no letter after "on ", as in "on 1", nothing is consumed here and the characters are
      // copied one by one below.
      if (len > 0) {
        const std::string_view *code = find(kBackgrounds, s.substr(i + 3, len));
        if (code) {
          out += *code;
        } else {
          // "on purple" is copied whole; replace_words later makes it "on;purple".
          out += s.substr(i, 3 + len);
        }
        i += 3 + len;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

std::string replace_two_word_names(std::string s) {
  // Each name gets its own pass over the previous pass's result: "fast blink red" becomes "6 red"
  // here and "6;31" in the next step.
  for (const Name &n : kTwoWordNames) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = s.find(n.word, from)) != std::string::npos;
         from = at + n.word.size()) {
      out.append(s, from, at - from);
      out += n.code;
    }
    out.append(s, from, std::string::npos);
    s = std::move(out);
  }
  return s;
}

// Steps 2 and 3: remaining words by their codes, spaces as ";".
std::string replace_words(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = letters_from(s, i);
    if (len > 0) {
      std::string_view word = s.substr(i, len);
      const std::string_view *code = find(kNames, word);
      // The whole letter run has to match, so "redder" is not read as "red" and stays as it is.
      out += code ? *code : word;
      i += len;
    } else {
      out += s[i] == ' ' ? ';' : s[i];
      ++i;
    }
  }
  return out;
}

// The reset for one code, or nothing.
std::string_view reset_code(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // Leading zeros are gone by now, so "007" is judged as 7 and "000" as 0. Longer numbers such as
  // 208 have no reset, and leaving here also keeps the sum below from overflowing.
  if (digits.size() > 2) return {};
  int code = 0;
  for (char c : digits) code = code * 10 + (c - '0');
  if (code == 0) return "0";
  // Bold and dim share one reset: 22 returns to normal intensity.
  if (code == 1 || code == 2) return "22";
  if (code == 3) return "23";
  if (code == 4) return "24";
  if (code == 5 || code == 6) return "25";
  if (code == 7) return "27";
  if (code == 8) return "28";
  if (code == 9) return "29";
  if (code >= 30 && code <= 38) return "39";
  if (code >= 40 && code <= 48) return "49";
  return {};
}

}  // namespace

std::string codes(std::string_view spec) {
  // The order matters: replace_words turns colour words into foreground codes and spaces into ";",
  // after which neither "on red" nor "slow blink" could be recognised. "black on white" goes
  // through "black 47" to "30;47".
  return replace_words(replace_two_word_names(replace_backgrounds(spec)));
}

std::string escape(std::string_view spec) {
  return "\x1b[" + codes(spec) + "m";
}

std::string reset_of(std::string_view esc) {
  std::string out;
  std::size_t i = 0;
  while (i < esc.size()) {
    if (!is_digit(esc[i])) {
      out += esc[i++];
      continue;
    }
    std::size_t j = i;
    while (j < esc.size() && is_digit(esc[j])) ++j;
    // Each run of digits is judged alone, without regard to its neighbours: "38;5;208" gives
    // "39;25;208", where the 5 is treated as blink.
    std::string_view digits = esc.substr(i, j - i);
    std::string_view reset = reset_code(digits);
    out += reset.empty() ? digits : reset;
    i = j;
  }
  return out;
}

std::string colored(std::string_view spec, std::string_view text) {
  // The reset is derived from the escape only; escapes inside the text are neither read nor
  // undone.
  std::string esc = escape(spec);
  std::string out = esc;
  out += text;
  out += reset_of(esc);
  return out;
}

}  // namespace orvek::colors
