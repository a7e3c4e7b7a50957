#include "sim/device_calls.h"

#include <charconv>

#include "platform/json.h"

namespace kvn::sim {
namespace {

// Call-entry bits.
constexpr uint32_t fromModem = 0x2, privateCall = 0x4;
constexpr uint32_t dmr = 0x800, c4fm = 0x1000, dstar = 0x2000;

// The shortest text that reads back as the same 32-bit float ("12.3").
std::string floatText(float f) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

}  // namespace

std::vector<SimCall> storedCalls(uint32_t now) {
  auto call = [&](const char* id, uint32_t agoS, float duration, const char* dst, const char* src,
                  uint32_t type, float ber, float loss, int64_t rssi) {
    uint32_t started = now - agoS;
    return SimCall{id,  started + uint32_t(duration), started, dst, src, type, duration, ber, loss,
                   rssi};
  };
  return {
      call("c1", 3600, 12.3f, "91/3100", "KV1ABC", dmr, 0.4f, 0.0f, -87),
      call("c2", 1800, 4.5f, "2620", "KV2DEF", dmr | fromModem, 0.0f, 0.0f, -61),
      call("c3", 900, 7.0f, "*****/7", "KV3GHI", c4fm, 1.2f, 0.5f, -95),
      call("c4", 300, 2.0f, "KV4JKL", "KV5MNO", dstar, 0.0f, 1.5f, 0),
      call("c5", 60, 1.5f, "3100", "KV6PQR", dmr | privateCall, 0.1f, 0.0f, -70),
  };
}

std::string callLogJson(const SimCall& c) {
  JsonWriter w;
  w.beginObject()
      .field("type", "calllog")
      .field("id", c.id)
      .field("ts", c.ts)
      .field("started_ts", c.startedTs)
      .field("dst", c.dst)
      .field("src", c.src)
      .field("entrytype", c.entryType)
      .key("duration")
      .raw(floatText(c.duration))
      .key("ber")
      .raw(floatText(c.ber))
      .key("loss")
      .raw(floatText(c.loss))
      .field("rssi", c.rssi)
      .endObject();
  return w.take();
}

}  // namespace kvn::sim
