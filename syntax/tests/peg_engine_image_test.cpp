// Compiled programs as bytes: a program read back matches exactly as the one that was
// written, and bytes that are not a whole program of this build are refused.
#include "peg_engine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orvek::peg;

namespace {

// Uses every table a program has: rules, byte sets, literals, functions, group
// names, constants of each kind, a choice among many alternatives (jump table),
// back references, substitutions and folds.
const char *const kGrammar = R"(
  top <- {| {:kind: %true :} item* {:count: {} :} |} !.
  item <- (word / number / quoted / punct / ref / sub) %s*
  word <- ({[a-z]+} {}) -> Tree
  number <- ({[0-9]+} -> tonumber %number_7 %nil) -> foldr
  quoted <- {:q: ['"] :} {(!=q .)*} =q
  punct <- ';' -> 'semicolon' / ',' -> 'comma' / '(' -> 'open' / ')' -> 'close'
    / '[' -> 'open list' / ']' -> 'close list' / '{' -> 'open dict' / '}' -> 'close dict'
    / '+' / '-' / '*' / '/' / '<' / '>' / '='
  ref <- {:r: '#' [a-z] :} =r
  sub <- {~ '%' ('x' -> 'ex')+ ~}
)";

std::shared_ptr<const Program> compiled() {
  std::string why;
  auto p = compile(kGrammar, &why);
  EXPECT_TRUE(p) << why;
  return p;
}

std::shared_ptr<const Program> restored(const std::string &bytes) {
  std::string why;
  auto p = restore(bytes, &why);
  EXPECT_TRUE(p) << why;
  return p;
}

}  // namespace

TEST(PegEngineImage, ARestoredProgramMatchesAsTheOriginal) {
  auto original = compiled();
  ASSERT_TRUE(original);
  auto copy = restored(dump(*original));
  ASSERT_TRUE(copy);
  EXPECT_EQ(function_names(*copy), function_names(*original));
  EXPECT_EQ(field_names(*copy), field_names(*original));
  ASSERT_EQ(constants(*copy).size(), constants(*original).size());
  for (std::size_t i = 0; i < constants(*copy).size(); ++i) {
    const Constant &a = constants(*copy)[i];
    const Constant &b = constants(*original)[i];
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.boolean, b.boolean);
    EXPECT_EQ(a.number, b.number);
    EXPECT_EQ(a.text, b.text);
  }
  const char *subjects[] = {
      "abc 12 'q\"q' ; , ( ) [ ] { } + - * / < > = #a#a %xx",
      "",
      "word 42",
      "\"unclosed",
      "#a#b",
      "; ; ; ;;;; 7 7 7 zz",
  };
  EXPECT_EQ(match(*original, subjects[0]).status, Status::Matched);
  for (const char *s : subjects) {
    MatchResult a = match(*original, s);
    MatchResult b = match(*copy, s);
    EXPECT_EQ(b.status, a.status) << s;
    EXPECT_EQ(b.end, a.end) << s;
    EXPECT_EQ(b.events, a.events) << s;
    EXPECT_EQ(b.buffer, a.buffer) << s;
  }
  // Written again, the copy gives the same bytes.
  EXPECT_EQ(dump(*copy), dump(*original));
}

TEST(PegEngineImage, BytesThatAreNoWholeProgramAreRefused) {
  auto original = compiled();
  ASSERT_TRUE(original);
  const std::string bytes = dump(*original);
  std::string flipped = bytes;
  flipped[bytes.size() / 2] = static_cast<char>(flipped[bytes.size() / 2] ^ 0x40);
  std::string longer = bytes;
  longer.insert(bytes.size() - 8, "x");
  const std::string cases[] = {
      "",      "orvek", bytes.substr(0, bytes.size() - 1), bytes.substr(0, bytes.size() / 2),
      flipped, longer,  std::string(bytes.size(), '\0'),
  };
  for (const auto &c : cases) {
    std::string why;
    EXPECT_FALSE(restore(c, &why)) << c.size() << " bytes";
    EXPECT_FALSE(why.empty());
  }
}
