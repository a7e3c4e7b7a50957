// The heap of one long browse under a flood: every datagram a malformed one
// or an answer naming a new instance that never completes. The counters
// show the heap in use before and after; it stays flat.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mdns/message.h"

namespace {

void putName(std::vector<uint8_t>& out, const std::vector<std::string>& labels) {
  for (const auto& l : labels) {
    out.push_back(static_cast<uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
}

// "_kvn._tcp.local. PTR <instance>._kvn._tcp.local." as a response.
std::vector<uint8_t> ptrAnswer(const std::string& instance) {
  std::vector<uint8_t> w = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  putName(w, {"_kvn", "_tcp", "local"});
  std::vector<uint8_t> target;
  putName(target, {instance, "_kvn", "_tcp", "local"});
  const uint8_t fixed[] = {0, 12, 0, 1, 0, 0, 0, 120, 0, static_cast<uint8_t>(target.size())};
  w.insert(w.end(), fixed, fixed + sizeof fixed);
  w.insert(w.end(), target.begin(), target.end());
  return w;
}

size_t heapInUse() {
  return mallinfo2().uordblks;
}

void BM_LongBrowseUnderAFlood(benchmark::State& state) {
  kvn::mdns::browseState browse(std::chrono::seconds(1));
  kvn::Clock::TimePoint now{};
  std::uint32_t seed = 1;
  std::uint64_t n = 0;
  // Past the entry cap first, so what follows is the steady state.
  auto step = [&] {
    std::vector<uint8_t> w = ptrAnswer("flood-" + std::to_string(n++));
    if (n % 2) {
      // Broken frames of every kind: a cut, a byte changed, both.
      seed = seed * 1664525u + 1013904223u;
      w[12 + seed % (w.size() - 12)] = static_cast<uint8_t>(seed >> 24);
      if (seed & 0x100) w.resize(12 + (seed >> 9) % (w.size() - 12));
    }
    if (auto msg = kvn::mdns::decodeMessage(w.data(), w.size())) browse.onMessage(*msg, now);
    now += std::chrono::microseconds(50);
  };
  for (int i = 0; i < 5000; ++i) step();
  const size_t before = heapInUse();
  for (auto _ : state) step();
  state.counters["heap_before_kB"] = static_cast<double>(before) / 1024;
  state.counters["heap_after_kB"] = static_cast<double>(heapInUse()) / 1024;
  state.counters["entries"] = static_cast<double>(browse.entries().byName.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LongBrowseUnderAFlood)->Iterations(200000);

}  // namespace

BENCHMARK_MAIN();
