// kvn-sim: the devices and web services the app talks to, on loopback.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "sim/devices.h"
#include "sim/options.h"
#include "sim/simulator.h"

int main(int argc, char** argv) {
  using namespace kvn::sim;
  ParsedSimArgs parsed = parseSimArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "kvn-sim: %s\n%s", parsed.error.c_str(), simUsage().c_str());
    return 2;
  }
  const SimOptions& options = parsed.options;
  if (options.help) {
    std::fputs(simUsage().c_str(), stdout);
    return 0;
  }
  if (options.printSettings) {
    std::puts(settingsJsonFor(devicesFor(options)).c_str());
    return 0;
  }

  // Blocked before any thread starts, so only sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    Simulator sim(options);
    for (const auto& line : sim.describe()) std::fprintf(stderr, "kvn-sim: %s\n", line.c_str());
    std::fprintf(stderr, "kvn-sim: ready\n");
    std::fflush(stderr);
    int sig = 0;
    sigwait(&stopSignals, &sig);
    sim.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvn-sim: can't start: %s\n", e.what());
    return 1;
  }
  return 0;
}
