// Entry point of the `orvek` executable.
#include "launcher.hpp"

int main(int argc, char **argv) {
  return orvek::launch(argc, argv, orvek::LaunchMode::MainModule);
}
