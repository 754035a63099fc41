// Search paths taken apart: templates cut at their "?"s with the directory each
// searches, and the grammar path derived from a module path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search_path.hpp"

namespace {

using orvek::search_path::grammar_path;
using orvek::search_path::templates;

// A template as one text: its pieces joined by "|", then "#dir#skip".
std::string shown(const orvek::search_path::Template &t) {
  // For the pieces "./lib/" and ".lua" with directory "./lib" and skip 6, the text is
  // "./lib/|.lua#./lib#6".
  std::string out;
  for (std::size_t i = 0; i < t.pieces.size(); ++i) {
    if (i > 0) out += "|";
    out += std::string(t.pieces[i]);
  }
  // In the cases below, skip counts the characters up to and including the slash that ends the
  // directory: 6 for "./lib/", 1 for the root, and 0 where no slash precedes the question mark and
  // the directory is ".".
  return out + "#" + std::string(t.dir) + "#" + std::to_string(t.skip);
}

// Keeps the order of the templates in the path, so a case checks their order as well as their
// text.
std::vector<std::string> shown_all(const std::string &path) {
  std::vector<std::string> out;
  for (const auto &t : templates(path)) out.push_back(shown(t));
  return out;
}

struct TemplatesCase {
  const char *name;
  // A std::string rather than a C string, so that a case can hold a NUL byte by giving its length.
  std::string path;
  std::vector<std::string> expected;
};

TEST(SearchPath, TemplatesAreCutAtEveryQuestionMark) {
  const std::vector<TemplatesCase> cases = {
      {"the driver's path",
       "./lib/?.lua;./lib/?/init.lua;/opt/orvek/?.ovk;./?.ovk",
       {"./lib/|.lua#./lib#6", "./lib/|/init.lua#./lib#6", "/opt/orvek/|.ovk#/opt/orvek#11",
        "./|.ovk#.#2"}},
      {"empty items are skipped", ";;a/?.peg;;", {"a/|.peg#a#2"}},
      {"nothing at all", "", {}},
      {"no question mark: the last slash of all", "a/b/c", {"a/b/c#a/b#4"}},
      {"no slash before the first question mark", "?.lua", {"|.lua#.#0"}},
      {"a slash only after it", "x?/y", {"x|/y#.#0"}},
      {"two question marks", "d/?-?.peg", {"d/|-|.peg#d#2"}},
      {"a root directory", "/?.peg", {"/|.peg#/#1"}},
      {"a NUL byte is kept", std::string("a\0b/?", 5), {std::string("a\0b/|#a\0b#4", 11)}},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the name tells which case failed.
  for (const auto &c : cases) EXPECT_EQ(shown_all(c.path), c.expected) << c.name;
}

struct GrammarCase {
  const char *name;
  std::string module_path;
  std::string expected;
};

TEST(SearchPath, GrammarPathFollowsTheModulePath) {
  // The expected text is the rewritten module path followed by one "?.peg" template per directory.
  // The directories come from the path before rewriting: "lib/?.ovklib/?.ovk" becomes
  // "?.peg?.peg", yet "lib/?.peg" is still appended.
  const std::vector<GrammarCase> cases = {
      {"the driver's path: lib templates become ?.peg, each directory once",
       "./lib/?.lua;./lib/?/init.lua;./lib/?.ovk;/opt/orvek/?.lua;./?.lua",
       "./?.peg;./lib/?/init.lua;./?.peg;/opt/orvek/?.lua;./?.lua;./lib/?.peg;/opt/orvek/?.peg;./"
       "?.peg"},
      {"a directory is the text before the slash nearest the question mark", "a/b?c/d;x?y/z?w",
       "a/b?c/d;x?y/z?w;a/?.peg;x?y/?.peg"},
      {"no question mark after a slash names no directory", "a/b;?x;/?.lua", "a/b;?x;/?.lua"},
      {"every lib/?.ovk is replaced", "lib/?.ovklib/?.ovk", "?.peg?.peg;lib/?.peg"},
      {"an empty path", "", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(grammar_path(c.module_path), c.expected) << c.name;
}

}  // namespace
