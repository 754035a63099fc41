// Line starts, line numbers and line texts over byte texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "line_table.hpp"

namespace {

using orvek::lines::line_number;
using orvek::lines::line_starts;
using orvek::lines::line_text;

// Table-driven checks of orvek::lines. line_starts turns a text into the 1-based byte positions
// where its lines begin, and line_number and line_text both work from that table, so the later
// tests build it afresh for each case.
struct StartsCase {
  std::string text;
  std::vector<std::size_t> starts;
};

TEST(LineStarts, OnlyLineFeedsBreakLines) {
  // A line feed at the end still opens a last, empty line: "a\n" has two bytes and yields a start
  // at 3, one past them.
  const StartsCase cases[] = {
      {"", {1}},
      {"a\nb", {1, 3}},
      {"a\n", {1, 3}},
      {"a\r\nb", {1, 4}},
      {"a\rb", {1}},
      {"\n\n", {1, 2, 3}},
      {std::string("a\0\nb", 4), {1, 4}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(line_starts(c.text), c.starts) << "text: " << testing::PrintToString(c.text);
  }
}

TEST(LineNumber, PositionsMapToTheLineThatHoldsThem) {
  struct Case {
    std::string text;
    double pos;
    std::size_t line;
  };
  const Case cases[] = {
      {"a\nb", 1, 1}, {"a\nb", 2, 1},  // the line feed belongs to the line it ends
      {"a\nb", 3, 2}, {"a\nb", 0, 0},      {"a\nb", -5, 0},     {"a\nb", 99, 2},       {"", 1, 1},
      {"a\n", 3, 2},  {"x\ny\nz\n", 4, 2}, {"x\ny\nz\n", 5, 3}, {"x\ny\nz\n", 2.5, 1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(line_number(line_starts(c.text), c.pos), c.line)
        << "text: " << testing::PrintToString(c.text) << " pos " << c.pos;
  }
}

TEST(LineText, EveryLineIncludingTheLastComesBackWithoutItsBreak) {
  struct Case {
    std::string text;
    long long n;
    const char *line;  // nullptr: no such line
  };
  const Case cases[] = {
      {"a\nb\n", 1, "a"},     {"a\nb\n", 2, "b"}, {"a\nb\n", 3, ""},
      {"a\nb\n", 4, nullptr}, {"a\nb", 2, "b"},  // the last line, without a break after it
      {"a\r\nb\n", 1, "a\r"}, {"", 1, ""},        {"abc", 0, nullptr},
      {"abc", -1, nullptr},   {"abc", 1, "abc"},
  };
  for (const auto &c : cases) {
    auto got = line_text(c.text, line_starts(c.text), c.n);
    if (c.line == nullptr) {
      EXPECT_FALSE(got.has_value()) << testing::PrintToString(c.text) << " line " << c.n;
    } else {
      // Must be an ASSERT, as the next line dereferences `got`.
      ASSERT_TRUE(got.has_value()) << testing::PrintToString(c.text) << " line " << c.n;
      EXPECT_EQ(std::string(*got), c.line) << testing::PrintToString(c.text) << " line " << c.n;
    }
  }
}

}  // namespace
