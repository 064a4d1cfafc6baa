// A separate program over the heartbeat store, for tests that need a fresh process:
//   heartbeat_probe log <id> <agent> <seconds since 1970>
// records the heartbeat of that moment and exits once it is on disk.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app-configuration/heartbeats/HeartbeatController.h"
#include "platform/dispatch/Simulation.h"

int main(int argc, char** argv) {
  if (argc != 5 || std::string(argv[1]) != "log") {
    std::fprintf(stderr, "usage: heartbeat_probe log <id> <agent> <seconds since 1970>\n");
    return 2;
  }
  platform::dispatch::Simulation simulation(std::strtod(argv[4], nullptr));
  DazozovaCoreInternal::HeartbeatController controller(argv[2]);
  controller.log(argv[3]);
  simulation.runUntilIdle();
  return 0;
}
