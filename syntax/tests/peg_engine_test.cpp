// The matcher core: the notation it reads, what it matches, the capture events it
// records, its limits and the grammars it leaves to the other matcher.
#include "peg_engine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orvek::peg;

namespace {

std::shared_ptr<const Program> must_compile(const std::string &g) {
  std::string why;
  auto p = compile(g, &why);
  EXPECT_TRUE(p) << g << ": " << why;
  return p;
}

// How far the grammar matches the subject: -1 when it fails.
long matched(const std::string &g, const std::string &subject) {
  auto p = must_compile(g);
  if (!p) return -2;
  MatchResult r = match(*p, subject);
  if (r.status == Status::Failed) return -1;
  EXPECT_EQ(r.status, Status::Matched) << r.message;
  return static_cast<long>(r.end);
}

// A grammar matched on a subject, with the events and the substitution buffer the
// match must give.
struct EventCase {
  const char *grammar, *subject;
  std::vector<std::int32_t> events;
  const char *buffer;
};

void expect_events(const std::vector<EventCase> &cases) {
  for (const EventCase &c : cases) {
    auto p = must_compile(c.grammar);
    ASSERT_TRUE(p);
    MatchResult r = match(*p, c.subject);
    ASSERT_EQ(r.status, Status::Matched) << c.grammar << ": " << r.message;
    EXPECT_EQ(r.events, c.events) << c.grammar;
    EXPECT_EQ(r.buffer, c.buffer) << c.grammar;
  }
}

}  // namespace

TEST(PegEngine, Matching) {
  struct Case {
    const char *grammar, *subject;
    long end;
  };
  const Case cases[] = {
      {"'ab' 'c'", "abcd", 3},
      {"'ab' / 'a'", "ac", 1},
      {"[a-c]+", "abcz", 3},
      {"[^a-c]*", "xyza", 3},
      {"[]x]*", "]x]a", 3},
      {"[a-]*", "a-a+", 3},
      {".^2", "abc", 2},
      {"'a'^-2", "aaaa", 2},
      {"'a'^+2", "a", -1},
      {"'a'^+2", "aaa", 3},
      {"&'a' .", "ab", 1},
      {"!'a' .", "ab", -1},
      {"s <- 'x' s / 'y'", "xxy", 3},
      {"s <- a b\na <- 'a'\nb <- <a> -- a comment\n", "aab", 2},
      {"%nl %nl", "\r\n\n", 3},
      {"[^%nl]*", "ab\r\n", 2},
      {"[^%nl]*", "a\rb\n", 3},
      {"[^%nl]*", "a\r\rb\r\n", 4},
      {"[^%nl]*", "ab\r", 3},
      {"[^\r%nl]*", "a\rb", 1},
      {"[^x%nl]*", "ab\rxb", 3},
      {"%utf8_char+",
       "\xc3\xa9\xe2\x89\xa4"
       "x",
       5},
      {"%operator_char+",
       "+\xe2\x89\xa4"
       "a",
       4},
      {"'a' %at_break 'b'", "ab", -1},
      {"' ' %at_break 'b'", " b", 2},
      {"%at_break 'b'", "b", 1},
      // Loops over a choice whose first alternatives each take one byte.
      {"([ab] / 'c' / 'xy')*", "abcxyxz", 5},
      {"([^x%nl] / 'x' 'y')*", "a\rxyb\n", 5},
      {"s <- ([^x%nl] / 'x' s)*", "ax\rb\n", 4},
      // Alternatives with the same first byte, told apart by their leading text.
      // Choices ending other choices and loop bodies, then backtracking past them.
      {"((('a' 'x' / 'b' 'y') / 'c' 'w') / 'd') 'z'", "byz", 3},
      {"((('a' 'x' / 'b' 'y') / 'c' 'w') / 'd') 'z'", "cwz", 3},
      {"(('a' 'x' / 'a' 'y'))* 'a' 'q'", "axayaq", 6},
      {"(('a' 'x' / 'a' 'y') 'b' / 'a' 'x')* 'a' 'q'", "axbaxaq", 7},
      {"{'ab'} / {'ac'} / 'a' 'd' / 'a'", "ac", 2},
      {"{'ab'} / {'ac'} / 'a' 'd' / 'a'", "ad", 2},
      {"{'ab'} / {'ac'} / 'a' 'd' / 'a'", "ax", 1},
      {"({'\\n'} -> 'N' / {'\\t'} / '\\' .) 'z'", "\\tz", 3},
      {"({'\\n'} -> 'N' / {'\\t'} / '\\' .) 'z'", "\\qz", 3},
      {"s <- (t / 'a' 'bc') 'q'\nt <- 'ab' 'd'", "abcq", 4},
      // Predicates on a byte, a set or a text.
      {"&'ab' .", "ab", 1},
      {"&'ab' .", "ac", -1},
      {"!'ab' .", "ac", 1},
      {"!'ab' .", "ab", -1},
      {"![ab] .", "c", 1},
      {"![ab] .", "b", -1},
      {"&[ab] . !.", "b", 1},
      {"{'ab'} / {[a-c] 'x'} / 'z'", "ax", 2},
      {"{'ab'} / {[a-c] 'x'} / 'z'", "az", -1},
      {"{'ab'} / {[b-c] 'x'} / {'a' 'c'}", "ac", 2},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(matched(c.grammar, c.subject), c.end) << c.grammar << " on " << c.subject;
  }
}

TEST(PegEngine, SubjectEndsWhereItsViewEnds) {
  // Zero bytes inside the subject are bytes like any other; a subject that is a
  // view into a longer text ends where the view does.
  struct Case {
    const char *grammar;
    std::string text;
    std::size_t view;
    long end;
  };
  const Case cases[] = {
      {"[^x]* !.", std::string("ab\0c", 4), 4, 4},
      {"[ab]+ !.", std::string("ab\0", 3), 3, -1},
      {"[ab]+ . !.", std::string("ab\0", 3), 3, 3},
      {"'a'*", "aaaa", 2, 2},
      {"[a-z]+ !.", "abc", 2, 2},
      {"([a-c] / 'q')* !.", "abcq", 3, 3},
      {"'a' 'b'", "abc", 1, -1},
      {"&[a-z] .", "ab", 0, -1},
      {"'b'? [^q]", std::string("\0", 1), 1, 1},
  };
  for (const Case &c : cases) {
    auto p = must_compile(c.grammar);
    ASSERT_TRUE(p);
    MatchResult r = match(*p, std::string_view(c.text).substr(0, c.view));
    long end = r.status == Status::Failed ? -1 : static_cast<long>(r.end);
    EXPECT_EQ(end, c.end) << c.grammar << " on " << c.view << " bytes";
  }
}

TEST(PegEngine, BackReferencesSeeEarlierGroupsOnly) {
  // The group being defined is not visible inside itself; a closed anonymous group
  // hides the groups inside it.
  EXPECT_EQ(matched("{:i: {'ab'} :} {:i: {=i 'c'} :} =i", "ababcabc"), 8);
  EXPECT_EQ(matched("{:i: {'a'} :} {: {:i: {'b'} :} :} =i", "aba"), 3);
  EXPECT_EQ(matched("{:i: {'a'} :} {: {:i: {'b'} :} :} =i", "abb"), -1);
  // Indentation of the current line as a group value.
  EXPECT_EQ(matched("(!%nl .)* %nl '  ' {:i: %indentation :} 'x' %nl =i 'y'", "q\n  x\n  y"), 9);
}

TEST(PegEngine, IndentationGroups) {
  // A group holding only the line's indentation is matched again by a back
  // reference, hidden by a closed group around it, a field inside a table, and
  // takes no bytes of a substitution where it stands.
  EXPECT_EQ(matched("'  ' {:i: %indentation :} 'x' %nl =i 'y' !.", "  x\n  y"), 7);
  EXPECT_EQ(matched("'  ' {:i: %indentation :} 'x' %nl =i 'y' !.", "  x\n y"), -1);
  EXPECT_EQ(matched("{:i: {' '} :} ' ' {: {:i: %indentation :} :} 'x' %nl =i 'y' !.", "  x\n y"),
            6);
  expect_events({
      {"{| '  ' {:i: %indentation :} 'x' |}",
       "  x",
       {kTableOpen, kOpen, kStr, 1, 2, kField, 1, kTableClose, 0, 1},
       ""},
      {"'  ' {~ 'a' {:i: %indentation :} 'b' -> 'c' ~}", "  ab", {kBuf, 1, 2, 0, 1}, "ac"},
      {"'  ' {~ {:i: %indentation :} 'a' =i ~}", "  a  ", {kBuf, 1, 3, 0, 1}, "a  "},
  });
}

TEST(PegEngine, FoldsOfOneValueGiveThatValue) {
  // A fold or `now` capture around one capture that gives one value gives that
  // value with no events of its own, however many such captures are nested; with
  // more values the fold steps are there, and a fold whose one capture gives no
  // value is left to the other matcher as before.
  expect_events({
      {"({'a'} ~> foldr) 'b'", "ab", {kStr, 1, 1, 0, 1}, ""},
      {"(({'a'} ~> foldr) ~> Tree) => now", "a", {kStr, 1, 1, 0, 1}, ""},
      {"(({'a'} -> Tree) ~> foldr) {'b'}",
       "ab",
       {kOpen, kStr, 1, 1, kCall, 1, kStr, 2, 2, 0, 2},
       ""},
      {"({'a'} {'b'}) ~> foldr",
       "ab",
       {kOpen, kStr, 1, 1, kFoldFirst, kOpen, kStr, 2, 2, kFoldStep, 1, 0, 1},
       ""},
      {"(({'a'} ~> foldr) {'b'}) ~> Tree",
       "ab",
       {kOpen, kStr, 1, 1, kFoldFirst, kOpen, kStr, 2, 2, kFoldStep, 2, 0, 1},
       ""},
      {"{~ 'x' (('a' -> 'y') ~> foldr) 'z' ~}", "xaz", {kBuf, 1, 3, 0, 1}, "xyz"},
  });
  // Back references still see the groups before such a fold.
  EXPECT_EQ(matched("{:i: {'a'} :} ({'b'} ~> foldr) =i !.", "aba"), 3);
  auto p = must_compile("({:n: {'a'} :}) ~> foldr");
  ASSERT_TRUE(p);
  EXPECT_EQ(match(*p, "a").status, Status::Unsupported);
}

TEST(PegEngine, Events) {
  auto p = must_compile("s <- ({} {'a'} %userdata) -> Tree_X");
  MatchResult r = match(*p, "a");
  ASSERT_EQ(r.status, Status::Matched);
  std::vector<std::int32_t> expected = {kOpen, kPos, 1, kStr, 1, 1, kArg, kCall, 1, 0, 1};
  EXPECT_EQ(r.events, expected);
  EXPECT_EQ(function_names(*p), std::vector<std::string>{"Tree_X"});
}

TEST(PegEngine, CapturesCloseAroundTheRightOpenOne) {
  // A capture closes around what was captured inside it, whether those captures
  // were leaves or had captures of their own, and captures undone by backtracking
  // leave nothing behind.
  struct Case {
    const char *grammar, *subject;
    std::vector<std::int32_t> events;
  };
  const Case cases[] = {
      {"{ {'a'} {'b'} 'c' }", "abc", {kStr, 1, 3, kStr, 1, 1, kStr, 2, 2, 0, 3}},
      {"{ { {'a'} 'b' } 'c' }", "abc", {kStr, 1, 3, kStr, 1, 2, kStr, 1, 1, 0, 3}},
      {"{ {'a'} {'b'} } 'x' / {'a'} ({'b'} 'y')", "aby", {kStr, 1, 1, kStr, 2, 2, 0, 2}},
      {"{ ({'a'} 'x' / {'a'} {'b'}) }", "ab", {kStr, 1, 2, kStr, 1, 1, kStr, 2, 2, 0, 3}},
  };
  for (const Case &c : cases) {
    auto p = must_compile(c.grammar);
    ASSERT_TRUE(p);
    MatchResult r = match(*p, c.subject);
    ASSERT_EQ(r.status, Status::Matched) << c.grammar;
    EXPECT_EQ(r.events, c.events) << c.grammar;
  }
}

TEST(PegEngine, EventsPlacedByTheCallerAreThoseOfTheResult) {
  // Events handed to a caller's room are the same words the result would hold,
  // also when the conversion had to grow its storage (a long subject); a match
  // that fails or is left to the other matcher asks for no room.
  struct Case {
    std::string grammar, subject;
    Status status;
  };
  const Case cases[] = {
      {"s <- ({} {'a'} %userdata) -> Tree_X", "a", Status::Matched},
      {"s <- {| ({:k: {'a'} :} / {'b'} / ({'c'} 'd') -> Tree_F)* |}",
       std::string(300000, 'b') + "acd", Status::Matched},
      {"s <- {'a'} 'b'", "ac", Status::Failed},
      {"s <- {:i: ({'a'} -> Tree_F) :} =i", "aa", Status::Unsupported},
  };
  for (const Case &c : cases) {
    auto p = must_compile(c.grammar);
    ASSERT_TRUE(p);
    MatchResult plain = match(*p, c.subject);
    std::vector<std::int32_t> room;
    int asked = 0;
    MatchResult placed = match(*p, c.subject, [&](std::size_t words) {
      ++asked;
      room.assign(words, -7);
      return room.data();
    });
    EXPECT_EQ(placed.status, c.status) << c.grammar;
    EXPECT_EQ(plain.status, c.status) << c.grammar;
    EXPECT_TRUE(placed.events.empty()) << c.grammar;
    EXPECT_EQ(asked, c.status == Status::Matched ? 1 : 0) << c.grammar;
    EXPECT_EQ(room, plain.events) << c.grammar;
    EXPECT_EQ(placed.end, plain.end) << c.grammar;
    EXPECT_EQ(placed.buffer, plain.buffer) << c.grammar;
  }
}

TEST(PegEngine, NodeRulesCarryTheirPositionsInOneEvent) {
  // The shape typed rules are rewritten to: the context and both positions are
  // implied by the node event instead of recorded as captures.
  auto p = must_compile("s <- (%userdata {} ({'a'} 'b') {}) -> Node_X");
  MatchResult r = match(*p, "ab");
  ASSERT_EQ(r.status, Status::Matched);
  std::vector<std::int32_t> expected = {kNode, 1, 1, kStr, 1, 1, kNodeEnd, 3, 0, 1};
  EXPECT_EQ(r.events, expected);
}

TEST(PegEngine, SubstitutionsAndGroupsWithoutValues) {
  auto p = must_compile(
      "{~ ('x' -> 'y' / ('\\' ({[0-9]+} -> tonumber)) -> tochar / [^q])* ~} {: {:n: 'q' :} :}");
  MatchResult r = match(*p, "ax\\65bq");
  ASSERT_EQ(r.status, Status::Matched) << r.message;
  EXPECT_EQ(r.buffer, "ayAb");
  // The anonymous group holds only a named group: it yields the text it matched.
  std::vector<std::int32_t> expected = {kBuf, 1, 4, kStr, 7, 7, 0, 2};
  EXPECT_EQ(r.events, expected);
}

TEST(PegEngine, RejectsWhatItCannotDoExactly) {
  const char *grammars[] = {
      "s <- s 'a'",    // left recursive
      "s <- ('a'?)*",  // loop that may match nothing
      "s <- {| %indentation |} -> unpack",
      "s <- 'a' => other",
      "s <- %no_such_name",
      "s <- t",  // undefined rule
      "s <- 'a' -> '%1'",
      "s <- ('a'",
  };
  for (const char *g : grammars) {
    std::string why;
    EXPECT_FALSE(compile(g, &why)) << g;
    EXPECT_FALSE(why.empty()) << g;
  }
}

TEST(PegEngine, GrammarsTooDeepToCompileAreLeftAlone) {
  std::string long_sequence = "s <- ";
  for (int i = 0; i < 5000; ++i) long_sequence += "'a' ";
  std::string why;
  EXPECT_FALSE(compile(long_sequence, &why));
  EXPECT_NE(why.find("deeply"), std::string::npos);
  EXPECT_FALSE(compile("s <- " + std::string(100000, '!') + "'a'", &why));
  EXPECT_FALSE(compile("s <- " + std::string(100000, '(') + "'a'", &why));
}

TEST(PegEngine, DeepNestingFailsCleanly) {
  auto p = must_compile("s <- '(' s ')' / 'x'");
  std::string ok = std::string(500, '(') + "x" + std::string(500, ')');
  EXPECT_EQ(match(*p, ok).status, Status::Matched);
  std::string deep = std::string(100000, '(') + "x" + std::string(100000, ')');
  MatchResult r = match(*p, deep);
  EXPECT_EQ(r.status, Status::TooDeep);
  EXPECT_NE(r.message.find("stack"), std::string::npos);
}
