// The console module's seam: the three Windows console calls it needs, behind an
// interface so the enabling logic runs against a fake console on any system, and
// the logic itself (switch the console to ANSI escape processing).
#pragma once

#include <cstdint>

namespace orvek::console {

enum class StdHandle { output, input };

using Handle = std::uintptr_t;
constexpr Handle kInvalidHandle = ~Handle{0};  // INVALID_HANDLE_VALUE

// Console mode bits.
constexpr std::uint32_t kVirtualTerminalProcessing = 0x0004;  // output
constexpr std::uint32_t kDisableNewlineAutoReturn = 0x0008;   // output
constexpr std::uint32_t kVirtualTerminalInput = 0x0200;       // input

class ConsoleApi {
 public:
  virtual ~ConsoleApi() = default;
  virtual Handle get_std_handle(StdHandle which) = 0;                // GetStdHandle
  virtual bool get_console_mode(Handle h, std::uint32_t &mode) = 0;  // GetConsoleMode
  virtual bool set_console_mode(Handle h, std::uint32_t mode) = 0;   // SetConsoleMode
};

// Output first, then input: virtual terminal processing (with, or failing that
// without, DISABLE_NEWLINE_AUTO_RETURN) on standard output, virtual terminal input on
// standard input. False at the first failure; what was switched on stays on.
bool enable_virtual_terminal(ConsoleApi &api);

// The console the module talks to: the real one on Windows; elsewhere one with no
// standard handles, so enabling always fails.
ConsoleApi &current_console();

// Makes `api` the current console (nullptr restores the platform's) and returns the
// one it replaces; for tests.
ConsoleApi *replace_console(ConsoleApi *api);

}  // namespace orvek::console
