// Process entry shared by `orvek` and the `orvek-lua` test harness: one VM state,
// the global `arg`, the bundle searcher, and a protected run of the loader chunk.
#pragma once

namespace orvek {

enum class LaunchMode {
  MainModule,  // run the bundle's `orvek` module with the command-line arguments
  LuaFiles,    // run each command-line argument as a Lua file (the test harness)
};

// Runs the process and returns its exit status.
int launch(int argc, char **argv, LaunchMode mode);

}  // namespace orvek
