// libFuzzer target: arbitrary datagrams through the decoder and the merge,
// and the follow-up question each merge asks for.
#include <cstddef>
#include <cstdint>

#include "mdns/message.h"

using namespace kvn::mdns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = decodeMessage(data, size);
  if (!msg) return 0;
  // Feed the message twice, so merges into existing and complete entries run.
  browseState state(std::chrono::seconds(1));
  kvn::Clock::TimePoint t{};
  for (int round = 0; round < 2; round++) {
    browseAction act = state.onMessage(*msg, t);
    if (act.followUp) encodeQuestion(*act.followUp, false, 0);
    if (act.deliver && !act.deliver->complete()) __builtin_trap();
    t += std::chrono::seconds(2);
  }
  for (const auto& [name, e] : state.entries().byName) {
    if (e->Addr.size() != 0 && e->Addr.size() != 4 && e->Addr.size() != 16) __builtin_trap();
    if (e->Port < 0 || e->Port > 65535) __builtin_trap();
    encodeQuestion(name, true, 0);
  }
  return 0;
}
