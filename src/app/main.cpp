#include <string>
#include <vector>

#include "app/cli.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  // Stop signals are taken by a watcher thread, never by whichever thread runs.
  dv::platform::BlockStopSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  return dv::app::Dispatch(args);
}
