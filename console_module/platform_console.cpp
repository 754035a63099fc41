// The platform's console behind the seam: kernel32 on Windows, and elsewhere a
// console without standard handles (the module has no use there).
#include "console_api.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace orvek::console {
namespace {

#ifdef _WIN32
// Handles cross the seam as plain integers: the HANDLE's bits are cast to Handle on the way out
// and back again for each mode call, so no handle state is kept here.
class WindowsConsole final : public ConsoleApi {
 public:
  Handle get_std_handle(StdHandle which) override {
    HANDLE h = GetStdHandle(which == StdHandle::output ? STD_OUTPUT_HANDLE : STD_INPUT_HANDLE);
    if (h == INVALID_HANDLE_VALUE) return kInvalidHandle;
    return reinterpret_cast<Handle>(h);
  }
  bool get_console_mode(Handle h, std::uint32_t &mode) override {
    // The caller's mode is written only after the call succeeds; on failure it keeps the value it
    // had.
    DWORD m = 0;
    if (!GetConsoleMode(reinterpret_cast<HANDLE>(h), &m)) return false;
    mode = static_cast<std::uint32_t>(m);
    return true;
  }
  bool set_console_mode(Handle h, std::uint32_t mode) override {
    return SetConsoleMode(reinterpret_cast<HANDLE>(h), static_cast<DWORD>(mode)) != 0;
  }
};
using PlatformConsole = WindowsConsole;
#else
class NoConsole final : public ConsoleApi {
 public:
  Handle get_std_handle(StdHandle) override { return kInvalidHandle; }
  bool get_console_mode(Handle, std::uint32_t &) override { return false; }
  bool set_console_mode(Handle, std::uint32_t) override { return false; }
};
using PlatformConsole = NoConsole;
#endif

PlatformConsole platform;
// Never null: it starts at the platform's console, and replace_console turns nullptr into that
// same address, so current_console can dereference it unchecked.
ConsoleApi *current = &platform;

}  // namespace

ConsoleApi &current_console() {
  return *current;
}

// The pointer is stored, not owned, so the console passed in must live until another one replaces
// it.
ConsoleApi *replace_console(ConsoleApi *api) {
  ConsoleApi *previous = current;
  current = api ? api : &platform;
  return previous;
}

}  // namespace orvek::console
