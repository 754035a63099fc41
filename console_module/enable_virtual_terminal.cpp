// Switching the console to ANSI escape processing, in the fixed order output, input.
#include "console_api.hpp"

namespace orvek::console {

bool enable_virtual_terminal(ConsoleApi &api) {
  Handle out = api.get_std_handle(StdHandle::output);
  if (out == kInvalidHandle) return false;
  std::uint32_t out_mode = 0;
  if (!api.get_console_mode(out, out_mode)) return false;  // redirected to a file or pipe
  if (!api.set_console_mode(out,
                            out_mode | kVirtualTerminalProcessing | kDisableNewlineAutoReturn) &&
      !api.set_console_mode(out, out_mode | kVirtualTerminalProcessing)) {
    return false;
  }

  Handle in = api.get_std_handle(StdHandle::input);
  if (in == kInvalidHandle) return false;
  std::uint32_t in_mode = 0;
  if (!api.get_console_mode(in, in_mode)) return false;
  return api.set_console_mode(in, in_mode | kVirtualTerminalInput);
}

}  // namespace orvek::console
