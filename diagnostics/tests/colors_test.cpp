// Colour specifications to escapes and resets.
#include <gtest/gtest.h>

#include <string>

#include "colors.hpp"

namespace {

struct Case {
  const char *spec;
  const char *escape;  // without the leading ESC
  const char *reset;   // without the leading ESC
};

TEST(Colors, SpecificationsGiveEscapesAndResets) {
  const Case cases[] = {
      {"bold red", "[1;31m", "[22;39m"},
      {"black on white", "[30;47m", "[39;49m"},
      {"italic black on white", "[3;30;47m", "[23;39;49m"},
      {"black on red", "[30;41m", "[39;49m"},
      {"dim", "[2m", "[22m"},
      {"reset", "[0m", "[0m"},
      {"normal", "[0m", "[0m"},
      {"bright red", "[1;31m", "[22;39m"},
      {"bright blue", "[1;34m", "[22;39m"},
      {"green", "[32m", "[39m"},
      {"underscore", "[4m", "[24m"},
      {"slow blink", "[5m", "[25m"},
      {"fast blink red", "[6;31m", "[25;39m"},
      {"inverted hidden strikethrough", "[7;8;9m", "[27;28;29m"},
      {"cyan on magenta", "[36;45m", "[39;49m"},
      // Numbers pass through; 38 and 48 have resets though no name gives them.
      {"1;31", "[1;31m", "[22;39m"},
      {"38;5;208", "[38;5;208m", "[39;25;208m"},
      {"48", "[48m", "[49m"},
      // Unknown words pass through unchanged, and have no reset.
      {"purple", "[purplem", "[purplem"},
      {"on purple", "[on;purplem", "[on;purplem"},
      {"blink", "[blinkm", "[blinkm"},
      {"", "[m", "[m"},
  };
  for (const auto &c : cases) {
    std::string esc = orvek::colors::escape(c.spec);
    EXPECT_EQ(esc, std::string("\x1b") + c.escape) << "spec: " << c.spec;
    EXPECT_EQ(orvek::colors::reset_of(esc), std::string("\x1b") + c.reset) << "spec: " << c.spec;
  }
}

TEST(Colors, ColoredWrapsTheTextEvenWhenEmpty) {
  EXPECT_EQ(orvek::colors::colored("bold red", "x"), "\x1b[1;31mx\x1b[22;39m");
  EXPECT_EQ(orvek::colors::colored("dim", ""), "\x1b[2m\x1b[22m");
}

}  // namespace
