// Entry point of `orvek-lua FILE.lua...`: the test harness that runs Lua files in a VM
// set up exactly as `orvek` sets it up (same build, bundle searcher, `arg`).
#include "launcher.hpp"

int main(int argc, char **argv) {
  return orvek::launch(argc, argv, orvek::LaunchMode::LuaFiles);
}
