// The connect page under load, in the real window (run it under Xvfb): a
// real session with the simulated device over a loopback WebSocket gets
// 2,000 "state" messages in one burst, then 200 new calls 40 ms apart.
// Prints the longest time the event loop went without drawing during the
// burst, the frames drawn per new call, and what an idle page costs.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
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
#include "ui/kit/text.h"
#include "ui/ongoing_call_panel.h"
#include "ui/theme.h"

namespace {

using namespace kvn;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

double ms(Steady::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The loop, run by main until done(); the time of every frame it drew.
struct Loop {
  kit::Screen* s;
  std::vector<Steady::time_point> frames;
  // poll: the longest wait for events, as the app's loop waits without one.
  void runUntil(const std::function<bool()>& done, Steady::duration limit = 60s,
                double poll = 0.001) {
    const auto end = Steady::now() + limit;
    while (!done() && Steady::now() < end) {
      const int before = s->framesDrawn();
      s->processEvents(poll);
      if (s->framesDrawn() != before) frames.push_back(Steady::now());
    }
  }
  void runFor(Steady::duration d, double poll = 0.001) {
    const auto end = Steady::now() + d;
    runUntil([&] { return Steady::now() >= end; }, d + 1s, poll);
  }
  size_t framesIn(Steady::time_point from, Steady::time_point to) const {
    return std::count_if(frames.begin(), frames.end(),
                         [&](auto t) { return t >= from && t <= to; });
  }
  // The longest stretch without a frame between from and to.
  Steady::duration longestGap(Steady::time_point from, Steady::time_point to) const {
    Steady::duration gap{0};
    auto last = from;
    for (auto t : frames) {
      if (t < from || t > to) continue;
      gap = std::max(gap, t - last);
      last = t;
    }
    return std::max(gap, to - last);
  }
};

std::string callJson(int n, uint32_t now) {
  // Ongoing (0x8) DMR (0x800) group calls from the network.
  return R"({"type":"calllog","id":"bench)" + std::to_string(n) + R"(","ts":)" +
         std::to_string(now) + R"(,"started_ts":)" + std::to_string(now) +
         R"(,"dst":"91","src":")" + std::to_string(3100100 + n) +
         R"(","entrytype":2056,"duration":0,"ber":0,"loss":0,"rssi":0})";
}

}  // namespace

int main() {
  kit::Screen* window = bench::openAppWindow();
  if (!window) {
    std::fputs("connect_page_bench: no display (run it under Xvfb)\n", stderr);
    return 2;
  }
  Loop loop{window, {}};
  bench::LiveSession session;
  loop.runUntil([&] {
    return gui().activePage.load() == gui().connectPage &&
           connectPage().deviceName->caption() == sim::plusName &&
           !callLogTestAccess::ids(callLog()).empty();
  });
  loop.runFor(1s);
  if (connectPage().deviceName->caption() != sim::plusName) {
    std::fputs("connect_page_bench: the session did not start\n", stderr);
    return 1;
  }

  // 2,000 "state" messages, then one that marks the burst's end.
  const auto burst = Steady::now();
  std::thread([&] {
    for (int i = 0; i < 2000; ++i)
      session.device().service().sendMessage(R"({"type":"state","state":)" +
                                             std::to_string(1 + i % 15) + "}");
    session.device().service().sendMessage(R"({"type":"connectedto","to":"burst-done"})");
  }).detach();
  loop.runUntil(
      [] { return connectPage().deviceInfo.connectedTo->text() == "Connected to: burst-done"; });
  const auto burstEnd = loop.frames.back();  // the frame that showed it
  loop.runFor(50ms);

  // 200 new calls, 40 ms apart: each restarts the 100 ms beat, so every
  // frame here is one a call caused.
  const auto calls = Steady::now();
  std::thread([&] {
    for (int n = 0; n < 200; ++n) {
      session.device().service().sendMessage(callJson(n, uint32_t(std::time(nullptr))));
      std::this_thread::sleep_until(calls + (n + 1) * 40ms);
    }
  }).detach();
  loop.runUntil([] { return connectPage().callInfo->shownId() == "bench199"; });
  loop.runFor(50ms);
  const auto callsEnd = Steady::now();
  const size_t callFrames = loop.framesIn(calls, callsEnd);

  // One call going on: the beat every 100 ms.
  loop.runFor(500ms);
  const size_t callFrom = loop.frames.size();
  const double callCpu0 = cpuSeconds();
  loop.runFor(5s, 0.5);
  const double callCpu = cpuSeconds() - callCpu0;
  const size_t callBeatFrames = loop.frames.size() - callFrom;

  // The last call ends; then the page idles with no call.
  std::string end = callJson(199, uint32_t(std::time(nullptr)));
  end.replace(end.find("2056"), 4, "2048");
  session.device().service().sendMessage(end);
  loop.runUntil([] { return connectPage().callInfo->shownId().empty(); });
  loop.runFor(500ms);
  const size_t idleFrom = loop.frames.size();
  const double cpu0 = cpuSeconds();
  const auto idle = Steady::now();
  loop.runFor(5s, 0.5);
  const double idleCpu = cpuSeconds() - cpu0;
  const double idleWall = std::chrono::duration<double>(Steady::now() - idle).count();

  std::printf("status burst: 2000 messages shown in %.0f ms, %zu frames, longest gap %.1f ms\n",
              ms(burstEnd - burst), loop.framesIn(burst, burstEnd),
              ms(loop.longestGap(burst, burstEnd)));
  std::printf("new calls: 200 calls, %zu frames, %.2f frames per call, longest gap %.1f ms\n",
              callFrames, callFrames / 200.0, ms(loop.longestGap(calls, callsEnd)));
  std::printf("one call going on: %zu frames and %.1f ms CPU in 5.0 s\n", callBeatFrames,
              callCpu * 1000);
  std::printf(
      "idle page, no call: %zu frames and %.1f ms CPU in %.1f s (the process, with the "
      "simulator and its voice stream)\n",
      loop.frames.size() - idleFrom, idleCpu * 1000, idleWall);
  std::fflush(stdout);
  kit::exitProcess(0);
}
