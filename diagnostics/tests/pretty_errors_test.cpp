// Error-box layout, byte for byte, with colours off and on. Messages here are short
// enough that wrapping leaves them alone; wrapping itself is tested through the VM.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "colors.hpp"
#include "pretty_errors.hpp"

namespace {

using orvek::pretty::ErrorRecord;
using orvek::pretty::Painter;

// Builds the callbacks that format_error draws with. A null text asks for the bare escape of a
// colour word, so with colours off it yields an empty string, while real text comes back
// unchanged. The lambda captures the flag by value and so stays usable after this function
// returns.
Painter painter(bool on) {
  Painter p;
  p.colors_on = on;
  p.color = [on](std::string_view spec, const std::string *text) -> std::string {
    if (!on) return text ? *text : std::string();
    return text ? orvek::colors::colored(spec, *text) : orvek::colors::escape(spec);
  };
  p.wrap = [](const std::string &text) { return text; };
  return p;
}

// Positions are 1-based bytes and stop is exclusive: in "abcd", start 2 and stop 4 cover "bc".
// Title, hint and context keep the defaults of ErrorRecord unless a caller sets them.
ErrorRecord record(std::string source, long long start, long long stop, std::string error = "Bad") {
  ErrorRecord r;
  r.source = std::move(source);
  r.start = start;
  r.stop = stop;
  r.error = std::move(error);
  r.filename = "f.ovk";
  return r;
}

std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "x" + std::to_string(i) + "\n";
  return s;
}

// Pairs one record with both of its expected boxes, so the two byte-for-byte tests run over the
// same inputs.
struct Case {
  const char *name;
  ErrorRecord record;
  std::string off;
  std::string on;
};

// Escapes of the colour words the layout uses.
#define BOLD_RED "\x1b[1;31m"
// Each END_ escape undoes just what its opener set: 22 ends bold or dim, 23 italics, 39 the
// foreground and 49 the background. RESET clears everything. They are macros rather than constants
// so that they join with the neighbouring string literals.
#define END_BOLD_RED "\x1b[22;39m"
#define RED "\x1b[31m"
#define END_RED "\x1b[39m"
#define DIM "\x1b[2m"
#define END_DIM "\x1b[22m"
#define BOR "\x1b[30;41m"
#define BOW "\x1b[30;47m"
#define IBOW "\x1b[3;30;47m"
#define END_BG "\x1b[39;49m"
#define END_IBOW "\x1b[23;39;49m"
#define RESET "\x1b[0m"

// The first line fills bytes 1 to 8, so 5 to 9 covers the four bytes of the quoted word. The
// fourth line lies beyond the two following lines that the box shows.
ErrorRecord first_line() {
  ErrorRecord r = record("say \"hi\"\nnext line\nthird\nfourth\n", 5, 9);
  r.filename = "test.ovk";
  return r;
}

// The text has 18 bytes and "four" starts at 15, so stop 19 is one past the end. With no line
// after it, the box ends with the message.
ErrorRecord last_line() {
  ErrorRecord r = record("one\ntwo\nthree\nfour", 15, 19, "Oops");
  r.title = "Parse error";
  r.filename.clear();
  return r;
}

ErrorRecord defaults(ErrorRecord r) {
  r.filename = "???";  // what the binding fills in when the record has none
  return r;
}

ErrorRecord with_hint() {
  ErrorRecord r = record(numbered(1, 12), 23, 24);  // line 8 starts at 22
  r.hint = "Try this";
  return r;
}

std::vector<Case> cases() {
  return {
      {"span on the first line", first_line(),
       "Error at test.ovk:1,5\n"
       "\n 1|say \"hi\""
       "\n       ^^^^"
       "\n  Bad \n"
       "\n 2|next line"
       "\n 3|third\n",
       BOLD_RED "Error" END_BOLD_RED RED " at test.ovk:1,5" END_RED "\n" DIM " 1|" END_DIM
                "say " BOR "\"hi\"" END_BG "\n       ^^^^"
                "\n " BOW " Bad" END_BG " " RESET "\n" DIM " 2|" END_DIM "next line"
                "\n" DIM " 3|" END_DIM "third"},
      {"span on the last line, no line break after it", defaults(last_line()),
       "Parse error at ???:4,1\n"
       "\n 2|two"
       "\n 3|three"
       "\n 4|four"
       "\n   ^^^^"
       "\n  Oops \n\n",
       BOLD_RED "Parse error" END_BOLD_RED RED " at ???:4,1" END_RED "\n" DIM " 2|" END_DIM "two"
                "\n" DIM " 3|" END_DIM "three"
                "\n" DIM " 4|" END_DIM BOR "four" END_BG "\n   ^^^^"
                "\n " BOW " Oops" END_BG " " RESET},
      {"span at a line feed marks the line end, no caret", record("abc\ndef\n", 4, 4),
       "Error at f.ovk:1,4\n"
       "\n 1|abc "
       "\n      "
       "\n  Bad \n"
       "\n 2|def"
       "\n 3|\n",
       BOLD_RED "Error" END_BOLD_RED RED " at f.ovk:1,4" END_RED "\n" DIM " 1|" END_DIM "abc" BOR
                " " END_BG "\n      "
                "\n " BOW " Bad" END_BG " " RESET "\n" DIM " 2|" END_DIM "def"
                "\n" DIM " 3|" END_DIM},
      {"three-line span, two-line message",
       record("l1\nstart here\nmiddle\nend here\nafter\n", 10, 25, "first\nsecond"),
       "Error at f.ovk:2,7\n"
       "\n 1|l1"
       "\n 2|start here"
       "\n 3|middle"
       "\n 4|end here"
       "\n  first  "
       "\n  second \n"
       "\n 5|after"
       "\n 6|\n",
       BOLD_RED "Error" END_BOLD_RED RED " at f.ovk:2,7" END_RED "\n" DIM " 1|" END_DIM "l1"
                "\n" DIM " 2|" END_DIM "start " BOR "here" END_BG "\n" DIM " 3|" END_DIM BOR
                "middle" END_BG "\n" DIM " 4|" END_DIM BOR "end" END_BG " here"
                "\n " BOW " first  " RESET "\n " BOW " second" END_BG " " RESET "\n" DIM
                " 5|" END_DIM "after"
                "\n" DIM " 6|" END_DIM},
      {"twenty-line span shows seven lines after the first, then ...",
       record(numbered(1, 25), 4, 1 + 9 * 3 + 11 * 4 + 1),  // line 2 col 1 to line 21 col 2
       "Error at f.ovk:2,1\n"
       "\n 1|x1"
       "\n 2|x2"
       "\n 3|x3\n 4|x4\n 5|x5\n 6|x6\n 7|x7\n 8|x8\n 9|x9"
       "\n       ...\n"
       "\n  Bad \n"
       "\n 22|x22"
       "\n 23|x23\n",
       BOLD_RED "Error" END_BOLD_RED RED " at f.ovk:2,1" END_RED "\n" DIM " 1|" END_DIM "x1"
                "\n" DIM " 2|" END_DIM BOR "x2" END_BG "\n" DIM " 3|" END_DIM BOR "x3" END_BG
                "\n" DIM " 4|" END_DIM BOR "x4" END_BG "\n" DIM " 5|" END_DIM BOR "x5" END_BG
                "\n" DIM " 6|" END_DIM BOR "x6" END_BG "\n" DIM " 7|" END_DIM BOR "x7" END_BG
                "\n" DIM " 8|" END_DIM BOR "x8" END_BG "\n" DIM " 9|" END_DIM BOR "x9" END_BG
                "\n       ...\n"
                "\n " BOW " Bad" END_BG " " RESET "\n" DIM " 22|" END_DIM "x22"
                "\n" DIM " 23|" END_DIM "x23"},
      {"line 8: two-digit gutters, and a hint filled to one width", with_hint(),
       "Error at f.ovk:8,2\n"
       "\n  6|x6"
       "\n  7|x7"
       "\n  8|x8"
       "\n     ^"
       "\n  Bad                  "
       "\n  Suggestion: Try this \n"
       "\n  9|x9"
       "\n 10|x10\n",
       BOLD_RED "Error" END_BOLD_RED RED " at f.ovk:8,2" END_RED "\n" DIM "  6|" END_DIM "x6"
                "\n" DIM "  7|" END_DIM "x7"
                "\n" DIM "  8|" END_DIM "x" BOR "8" END_BG "\n     ^"
                "\n " BOW " Bad" END_BG "                  " RESET "\n " IBOW
                " Suggestion: Try this" END_IBOW " " RESET "\n" DIM "  9|" END_DIM "x9"
                "\n" DIM " 10|" END_DIM "x10"},
  };
}

TEST(PrettyErrors, BoxesByteForByteWithColoursOff) {
  for (const Case &c : cases()) {
    EXPECT_EQ(orvek::pretty::format_error(c.record, painter(false)), c.off) << c.name;
  }
}

TEST(PrettyErrors, BoxesByteForByteWithColoursOn) {
  for (const Case &c : cases()) {
    EXPECT_EQ(orvek::pretty::format_error(c.record, painter(true)), c.on) << c.name;
  }
}

// A stop that is out of range or before start is tolerated, unlike a bad start, which
// StartOutsideTheTextIsRefused covers.
TEST(PrettyErrors, SpanEdges) {
  struct Edge {
    const char *name;
    ErrorRecord record;
    // Holds the 3-byte gutter, then one space for each column before the span, then the carets.
    // Start 2 in "ab" gives 3 + 1 spaces and one caret; an empty span leaves spaces alone.
    std::string caret_line;  // the line after the highlighted one
  };
  const Edge edges[] = {
      // stop beyond the text: the span ends on its first line, up to the line's end
      {"stop beyond the text", record("ab\ncd", 2, 99), "\n    ^"},
      {"stop before start highlights nothing", record("abcd", 3, 1), "\n     "},
      {"start one past the end", record("ab", 3, 3), "\n     "},
      {"a context of 0 shows no neighbours",
       [] {
         ErrorRecord r = record("a\nb\nc\n", 3, 4);
         r.context = 0;
         return r;
       }(),
       "\n   ^"},
  };
  for (const Edge &e : edges) {
    std::string box = orvek::pretty::format_error(e.record, painter(false));
    // The leading line feed and the message after it pin both ends of the caret line, so one space
    // or caret too many fails the search.
    EXPECT_NE(box.find(e.caret_line + "\n  Bad"), std::string::npos) << e.name << "\n" << box;
  }
  // The search above would not notice neighbouring lines in the box, so the zero-context box is
  // also compared whole.
  ErrorRecord r = record("a\nb\nc\n", 3, 4);
  r.context = 0;
  EXPECT_EQ(orvek::pretty::format_error(r, painter(false)),
            "Error at f.ovk:2,1\n\n 2|b\n   ^\n  Bad \n\n");
}

TEST(PrettyErrors, StartOutsideTheTextIsRefused) {
  // For a text of 2 bytes the valid starts are 1 to 3, where 3 is one past the end; 0 and 4 are
  // the nearest values outside.
  for (long long start : {0LL, -3LL, 4LL, 100LL}) {
    EXPECT_THROW(orvek::pretty::format_error(record("ab", start, start), painter(false)),
                 orvek::pretty::BadRecord)
        << start;
  }
}

// An escape counts as zero width only when it is complete, with nothing but digits and semicolons,
// or nothing at all, before its "m". The unfinished one therefore counts all 4 of its bytes.
TEST(PrettyErrors, VisibleWidthIgnoresColourEscapes) {
  struct W {
    std::string text;
    std::size_t width;
  };
  const W cases[] = {
      {"plain", 5},   {"\x1b[30;47m ab\x1b[39;49m", 3},
      {"\x1b[m", 0},  {"\x1b[xm", 4},  // not a colour escape: every byte counts
      {"\x1b[31", 4},
  };
  for (const W &c : cases) {
    // PrintToString shows the escape bytes as text, so a failure message does not recolour the
    // terminal.
    EXPECT_EQ(orvek::pretty::visible_width(c.text), c.width) << testing::PrintToString(c.text);
  }
}

}  // namespace
