// The console module against a fake console: the order of the console calls, the
// fallback without DISABLE_NEWLINE_AUTO_RETURN, every failure, and the Lua face of
// the module (a function that returns true or raises the one message).
#include <gtest/gtest.h>

#include <string>

#include "console_api.hpp"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
// Declared by hand with C linkage, to match the extern "C" definition, so the fixture can load the
// module without `require`.
int luaopen_tintara(lua_State *L);
}

namespace {

using namespace orvek::console;

// The two values only have to differ from each other and from kInvalidHandle, because the fake
// tells the streams apart by comparing with kOut.
constexpr Handle kOut = 11;
constexpr Handle kIn = 10;
// Neither old mode contains a bit that enabling adds, so each change shows in the number: 3 |
// 0x000C is 15, 3 | 0x0004 is 7, and 0x01f7 (503) | 0x0200 is 1015.
constexpr std::uint32_t kOldOut = 0x0003;
constexpr std::uint32_t kOldIn = 0x01f7;

// A console whose refusals are set per test. A redirected stream has a handle but
// no console mode, as on Windows.
struct FakeConsole final : ConsoleApi {
  bool output_handle = true, input_handle = true;
  bool output_redirected = false, input_redirected = false;
  bool accepts_virtual_terminal = true, accepts_disable_newline = true;
  std::uint32_t out_mode = kOldOut, in_mode = kOldIn;
  // One entry per call, each ending in a space. Entries are added before a call is refused, so
  // failed attempts appear too.
  std::string log;

  Handle get_std_handle(StdHandle which) override {
    bool out = which == StdHandle::output;
    log += out ? "H(out) " : "H(in) ";
    if (out ? !output_handle : !input_handle) return kInvalidHandle;
    return out ? kOut : kIn;
  }
  bool get_console_mode(Handle h, std::uint32_t &mode) override {
    log += h == kOut ? "G(out) " : "G(in) ";
    if (h == kOut ? output_redirected : input_redirected) return false;
    mode = h == kOut ? out_mode : in_mode;
    return true;
  }
  bool set_console_mode(Handle h, std::uint32_t mode) override {
    log += (h == kOut ? "S(out," : "S(in,") + std::to_string(mode) + ") ";
    if (h == kOut) {
      // Refusals come before the assignment, so a refused mode leaves out_mode as it was. Without
      // accepts_disable_newline, 15 is refused but 7 passes; without accepts_virtual_terminal,
      // both are.
      if ((mode & kVirtualTerminalProcessing) && !accepts_virtual_terminal) return false;
      if ((mode & kDisableNewlineAutoReturn) && !accepts_disable_newline) return false;
      out_mode = mode;
    } else {
      if (input_redirected) return false;
      in_mode = mode;
    }
    return true;
  }
};

// One scenario: what the console refuses, then the expected result, the modes left behind and the
// exact call log. `setup` is a plain function pointer, so its lambdas cannot capture anything.
struct Case {
  const char *name;
  void (*setup)(FakeConsole &);
  bool enabled;
  std::uint32_t out_mode, in_mode;
  const char *log;
};

// The failing rows also pin down where the sequence stops: with no input handle the log ends at
// "H(in) ", yet the output mode is already 15 and is not put back.
const Case kCases[] = {
    {"a console that takes everything", [](FakeConsole &) {}, true, kOldOut | 0x000C,
     kOldIn | 0x0200, "H(out) G(out) S(out,15) H(in) G(in) S(in,1015) "},
    {"output redirected to a file or pipe", [](FakeConsole &c) { c.output_redirected = true; },
     false, kOldOut, kOldIn, "H(out) G(out) "},
    {"no DISABLE_NEWLINE_AUTO_RETURN: the second attempt succeeds",
     [](FakeConsole &c) { c.accepts_disable_newline = false; }, true, kOldOut | 0x0004,
     kOldIn | 0x0200, "H(out) G(out) S(out,15) S(out,7) H(in) G(in) S(in,1015) "},
    {"no virtual terminal processing: both attempts fail",
     [](FakeConsole &c) { c.accepts_virtual_terminal = false; }, false, kOldOut, kOldIn,
     "H(out) G(out) S(out,15) S(out,7) "},
    {"input redirected: the output stays switched",
     [](FakeConsole &c) { c.input_redirected = true; }, false, kOldOut | 0x000C, kOldIn,
     "H(out) G(out) S(out,15) H(in) G(in) "},
    {"no output handle", [](FakeConsole &c) { c.output_handle = false; }, false, kOldOut, kOldIn,
     "H(out) "},
    {"no input handle", [](FakeConsole &c) { c.input_handle = false; }, false, kOldOut | 0x000C,
     kOldIn, "H(out) G(out) S(out,15) H(in) "},
};

TEST(EnableVirtualTerminal, FollowsTheConsoleStepByStep) {
  for (const Case &c : kCases) {
    // A fresh console for each row, since enabling changes its modes and appends to its log.
    FakeConsole console;
    c.setup(console);
    EXPECT_EQ(enable_virtual_terminal(console), c.enabled) << c.name;
    EXPECT_EQ(console.out_mode, c.out_mode) << c.name;
    EXPECT_EQ(console.in_mode, c.in_mode) << c.name;
    EXPECT_EQ(console.log, c.log) << c.name;
  }
}

// A VM with the module loaded as `require` would give it, and a fake console in place.
class TintaraModule : public testing::Test {
 protected:
  void SetUp() override {
    L_ = luaL_newstate();
    ASSERT_NE(L_, nullptr);
    luaL_openlibs(L_);
    // The loader runs in protected mode and leaves the enabling function on the stack, which then
    // becomes the global `enable` that the test scripts call.
    lua_pushcfunction(L_, luaopen_tintara);
    ASSERT_EQ(lua_pcall(L_, 0, 1, 0), 0);
    lua_setglobal(L_, "enable");
    // Installing the fake after loading is enough, because the module asks for current_console()
    // at each call and keeps no reference from load time.
    previous_ = replace_console(&console_);
  }
  void TearDown() override {
    // The fake is a member of the fixture, so it has to be uninstalled before the fixture is
    // destroyed; otherwise the current console would dangle.
    replace_console(previous_);
    lua_close(L_);
  }
  // Runs `code` and gives what it returns as text, or "error: " and the message.
  std::string run(const char *code) {
    // A compile error and a runtime error both leave their message on top of the stack, so one
    // branch serves both.
    if (luaL_loadstring(L_, code) != 0 || lua_pcall(L_, 0, 1, 0) != 0) {
      // The text is copied before the pop, since Lua owns the string and may collect it once it is
      // off the stack.
      std::string message = std::string("error: ") + lua_tostring(L_, -1);
      lua_pop(L_, 1);
      return message;
    }
    std::string result = luaL_typename(L_, -1);
    // Only booleans show their value; anything else comes back as its type name alone, such as
    // "function".
    if (lua_isboolean(L_, -1)) result += lua_toboolean(L_, -1) ? " true" : " false";
    lua_pop(L_, 1);
    return result;
  }
  lua_State *L_ = nullptr;
  FakeConsole console_;
  ConsoleApi *previous_ = nullptr;
};

TEST_F(TintaraModule, LoadingGivesTheFunctionAndTouchesNothing) {
  EXPECT_EQ(run("return enable"), "function");
  EXPECT_EQ(console_.log, "");
}

TEST_F(TintaraModule, EnablingReturnsTrueAndIgnoresArguments) {
  EXPECT_EQ(run("return enable(1, 'x', {})"), "boolean true");
  EXPECT_EQ(console_.out_mode, kOldOut | 0x000C);
}

TEST_F(TintaraModule, FailureRaisesTheMessageWithoutPosition) {
  console_.output_redirected = true;
  // luaL_error prefixes the position of the function that raised it, and a C function has none, so
  // the text must match from its first character.
  EXPECT_EQ(run("return enable()"),
            "error: Failed to initialize colors. Colors are not supported on your system.");
  // The error can be caught from Lua as well; the console is still redirected, so the second call
  // fails the same way.
  EXPECT_EQ(run("local ok, e = pcall(enable) return ok"), "boolean false");
}

TEST(PlatformConsole, WithoutWindowsThereIsNoConsoleToSwitch) {
#ifndef _WIN32
  // The fixture puts back the console it replaced, so this reaches the platform's own one, and
  // enabling stops at the invalid output handle.
  EXPECT_FALSE(enable_virtual_terminal(current_console()));
#endif
}

}  // namespace
