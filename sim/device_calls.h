#pragma once
// The calls a simulated device keeps and sends as "calllog" messages when a
// client connects. All call content of the simulator lives here.
#include <cstdint>
#include <string>
#include <vector>

namespace kvn::sim {

struct SimCall {
  std::string id;
  uint32_t ts = 0;         // last update, Unix seconds
  uint32_t startedTs = 0;  // start, Unix seconds
  std::string dst, src;
  uint32_t entryType = 0;   // the call-entry bit field
  float duration = 0;       // seconds
  float ber = 0, loss = 0;  // percent
  int64_t rssi = 0;         // dBm
};

// A few ended calls of the recent past, oldest first, relative to now.
std::vector<SimCall> storedCalls(uint32_t now);

// {"type":"calllog",...} for the call.
std::string callLogJson(const SimCall& call);

}  // namespace kvn::sim
