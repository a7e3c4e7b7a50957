// kvn-sim: the devices and web services the app talks to, on loopback.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "sim/device_control.h"
#include "sim/devices.h"
#include "sim/options.h"
#include "sim/simulator.h"

namespace {

// Reads device commands from the FIFO at path, one a line, for as long as
// the program runs; each writer's lines are taken in turn.
void serveControlFifo(std::string path, kvn::sim::DeviceService* device) {
  for (;;) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
      std::fprintf(stderr, "kvn-sim: control: %s\n", std::strerror(errno));
      return;
    }
    // Lines of any length: "send" carries whole messages.
    char* line = nullptr;
    size_t capacity = 0;
    while (::getline(&line, &capacity, f) > 0) {
      std::string text(line);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (text.empty()) continue;
      kvn::sim::DeviceCommand c;
      std::string why = kvn::sim::parseDeviceCommand(text, c);
      if (why.empty()) kvn::sim::applyDeviceCommand(*device, c);
      std::fprintf(stderr, "kvn-sim: control: %s\n", why.empty() ? text.c_str() : why.c_str());
    }
    std::free(line);
    std::fclose(f);
  }
}

bool makeFifo(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISFIFO(st.st_mode);
  return ::mkfifo(path.c_str(), 0600) == 0;
}

}  // namespace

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
    // Never destroyed: the control thread may still hold its device.
    Simulator& sim = *new Simulator(options);
    for (const auto& line : sim.describe()) std::fprintf(stderr, "kvn-sim: %s\n", line.c_str());
    if (!options.deviceControl.empty()) {
      if (!sim.plusDevice() || !makeFifo(options.deviceControl)) {
        std::fprintf(stderr, "kvn-sim: can't take commands at %s\n", options.deviceControl.c_str());
        return 1;
      }
      // Left running: it may sit in open() until a writer comes.
      std::thread(serveControlFifo, options.deviceControl, &sim.plusDevice()->service()).detach();
      std::fprintf(stderr, "kvn-sim: device commands from %s\n", options.deviceControl.c_str());
    }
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
