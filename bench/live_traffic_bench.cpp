// Live traffic in the real window (run it under Xvfb): a real session with
// the simulated device over a loopback WebSocket, one call going on, each
// tab of the connect page shown in turn for 10 s, once showing only the
// repainted part and once swapping the whole window. Prints what the process,
// the simulator's threads in it and its event loop's thread cost there, the
// frames drawn and the page faults per frame, beside a bare GLFW window that
// clears and swaps every 100 ms (bench/startup_tools' kvn_bare_window)
// measured over the same windows; then the frames per call for calls
// announced and ended 5 ms apart.
//
//   bench_live_traffic_bench [--bare=PATH] [--window=10]
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/calls_access.h"
#include "calls/call_log.h"
#include "support/live_session.h"
#include "ui/connect_page.h"
#include "ui/gui.h"
#include "ui/kit/controls.h"
#include "ui/kit/screen.h"
#include "ui/kit/tabs.h"
#include "ui/kit/text.h"
#include "ui/ongoing_call_panel.h"
#include "ui/theme.h"

namespace {

using namespace kvn;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Run time in ns from the scheduler: one thread, or all of a process's.
double threadRunNs(const std::string& task) {
  std::ifstream f(task + "/schedstat");
  double ns = 0;
  f >> ns;
  return ns;
}

// Of the threads whose name starts with `prefix` ("": all of them).
double processRunNs(pid_t pid, const std::string& prefix = "") {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double sum = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string task = dir + "/" + e->d_name;
      std::string name;
      std::getline(std::ifstream(task + "/comm"), name);
      if (name.rfind(prefix, 0) == 0) sum += threadRunNs(task);
    }
    closedir(d);
  }
  return sum;
}

long minorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

struct Loop {
  kit::Screen* s;
  void runUntil(const std::function<bool()>& done, Steady::duration limit = 60s) {
    const auto end = Steady::now() + limit;
    while (!done() && Steady::now() < end) s->processEvents(0.5);
  }
  void runFor(Steady::duration d) {
    const auto end = Steady::now() + d;
    runUntil([&] { return Steady::now() >= end; }, d + 1s);
  }
};

std::string callJson(int n, uint32_t now, bool ongoing) {
  // DMR (0x800) group calls from the network; 0x8: ongoing.
  return R"({"type":"calllog","id":"bench)" + std::to_string(n) + R"(","ts":)" +
         std::to_string(now) + R"(,"started_ts":)" + std::to_string(now) +
         R"(,"dst":"91","src":")" + std::to_string(3100100 + n) + R"(","entrytype":)" +
         (ongoing ? "2056" : "2048") + R"(,"duration":0,"ber":0,"loss":0,"rssi":0})";
}

pid_t startBare(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    execl(path.c_str(), path.c_str(), "--beat=100", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bare =
      (std::filesystem::path(argv[0]).parent_path() / "startup_tools/kvn_bare_window");
  int windowSeconds = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--bare=", 7) == 0) bare = argv[i] + 7;
    if (std::strncmp(argv[i], "--window=", 9) == 0) windowSeconds = std::atoi(argv[i] + 9);
  }
  kit::Screen* window = bench::openAppWindow();
  if (!window) {
    std::fputs("live_traffic_bench: no display (run it under Xvfb)\n", stderr);
    return 2;
  }
  Loop loop{window};
  bench::LiveSession session;
  loop.runUntil([&] {
    return gui().activePage.load() == gui().connectPage &&
           connectPage().deviceName->caption() == sim::plusName &&
           !callLogTestAccess::ids(callLog()).empty();
  });
  if (connectPage().deviceName->caption() != sim::plusName) {
    std::fputs("live_traffic_bench: the session did not start\n", stderr);
    return 1;
  }
  const pid_t ref = startBare(bare);
  session.device().service().sendMessage(callJson(0, uint32_t(std::time(nullptr)), true));
  loop.runUntil([] { return connectPage().callInfo->shownId() == "bench0"; });
  loop.runFor(1s);

  const std::string self = "/proc/self/task/" + std::to_string(gettid());
  std::printf("%-18s %9s %7s %9s %7s %7s %9s %9s %8s\n", "tab", "process", "sim", "reference",
              "main", "frames", "ms/frame", "main ms/f", "faults/f");
  // Each tab twice: showing the repainted part alone, then swapping the
  // whole window for every frame.
  for (int run = 0; run < 2 * connectPage().tabs->tabCount(); ++run) {
    const int tab = run / 2;
    const bool whole = run % 2 == 1;
    window->setPresentParts(!whole);
    connectPage().tabs->select(tab);
    loop.runFor(1s);
    const double p0 = processRunNs(getpid()), m0 = threadRunNs(self), r0 = processRunNs(ref);
    const double s0 = processRunNs(getpid(), "sim-");
    const long f0 = minorFaults();
    const int frames0 = window->framesDrawn();
    const auto t0 = Steady::now();
    loop.runFor(std::chrono::seconds(windowSeconds));
    const double wall = std::chrono::duration<double>(Steady::now() - t0).count() * 1e9;
    const double p = processRunNs(getpid()) - p0, m = threadRunNs(self) - m0;
    const double r = processRunNs(ref) - r0;
    const double sim = processRunNs(getpid(), "sim-") - s0;
    const long faults = minorFaults() - f0;
    const int frames = window->framesDrawn() - frames0;
    const char* labels[] = {"Active call", "Log", "Switch", "Settings"};
    const int per = frames > 0 ? frames : 1;
    const std::string label = std::string(labels[tab % 4]) + (whole ? ", whole" : "");
    std::printf("%-18s %8.2f%% %6.2f%% %8.2f%% %6.2f%% %7d %9.2f %9.2f %8.1f\n", label.c_str(),
                100 * p / wall, 100 * sim / wall, 100 * r / wall, 100 * m / wall, frames,
                p / per / 1e6, m / per / 1e6, double(faults) / per);
    std::fflush(stdout);
  }
  kill(ref, SIGTERM);
  waitpid(ref, nullptr, 0);

  // Calls announced and ended 5 ms apart, 300 ms from one to the next.
  window->setPresentParts(true);
  connectPage().tabs->select(0);
  loop.runFor(500ms);
  const int calls = 30;
  const int frames0 = window->framesDrawn();
  std::thread([&] {
    const auto start = Steady::now();
    for (int n = 1; n <= calls; ++n) {
      session.device().service().sendMessage(callJson(n, uint32_t(std::time(nullptr)), true));
      std::this_thread::sleep_for(5ms);
      session.device().service().sendMessage(callJson(n, uint32_t(std::time(nullptr)), false));
      std::this_thread::sleep_until(start + n * 300ms);
    }
  }).detach();
  loop.runFor(calls * 300ms + 500ms);
  // Each call: shown, then gone.
  std::printf("calls announced and ended 5 ms apart: %.2f frames per change (%d calls)\n",
              (window->framesDrawn() - frames0) / (2.0 * calls), calls);
  std::fflush(stdout);
  kit::exitProcess(0);
}
