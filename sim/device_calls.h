#pragma once
// The calls a simulated device keeps and makes: the stored calls it sends
// as "calllog" messages when a client connects, and the call traffic that
// follows. The stations are invented, and the callsign-database service of
// the simulator knows the same ones. All call content of the simulator
// lives here.
#include <chrono>
#include <cstdint>
#include <deque>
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

// Call-entry bits.
namespace callbits {
inline constexpr uint32_t data = 0x1, fromModem = 0x2, privateCall = 0x4, ongoing = 0x8;
inline constexpr uint32_t lateEntry = 0x10, announcement = 0x80, echoReply = 0x100;
inline constexpr uint32_t dmr = 0x800, c4fm = 0x1000, dstar = 0x2000, nxdn = 0x4000, p25 = 0x8000;
}  // namespace callbits

// One invented station or talkgroup.
struct SimStation {
  std::string idType;  // "dmr", "dmrtg", "nxdn", "p25"; "" for a callsign alone
  int64_t id = 0;      // radio ID or talkgroup; for D-STAR and C4FM users their DMR ID
  std::string callsign, name;
  bool inService = true;   // the callsign-database service knows it
  bool announced = false;  // the device announces it with "csd"
};
const std::vector<SimStation>& simStations();

// A few ended calls of the recent past, oldest first, relative to now.
std::vector<SimCall> storedCalls(uint32_t now);

// The messages, as the device writes them.
std::string callLogJson(const SimCall& call);  // {"type":"calllog",...}
std::string callUpdateJson(const std::string& id, int64_t bitErrors, int64_t lost, int64_t rssi);
std::string dstarMsgJson(const std::string& id, const std::string& msg);
std::string talkerAliasJson(const std::string& id, const std::string& ta);
std::string crossModeJson(const std::string& id, const std::string& dst, const std::string& src,
                          bool isPrivate, int64_t toModemMode);
std::string csdJson(const SimStation& station);

// New calls over time, one step at a time: a call starts with "calllog"
// (ongoing) and the "csd" announcements of its stations, gets its talker
// alias, D-STAR text or cross-mode note, then "callupdate" counters, and
// ends with a last "calllog". It runs through DMR, D-STAR, C4FM, NXDN and
// P25 calls in turn. Not thread-safe.
class CallTraffic {
 public:
  // period: the nominal time between steps, which the calls' durations
  // count.
  explicit CallTraffic(std::chrono::milliseconds period = std::chrono::milliseconds(1500));
  // The messages of the next step at wall time now (Unix seconds), in order.
  std::vector<std::string> step(uint32_t now);
  // The calls made so far as they stand, oldest first, at most ten.
  std::vector<SimCall> calls() const;

 private:
  SimCall& current() { return made_.back(); }

  std::chrono::milliseconds period_;
  size_t script_ = 0;    // the script of the current call
  int stepInCall_ = -1;  // -1: no call under way
  uint64_t serial_ = 0;
  std::deque<SimCall> made_;
};

}  // namespace kvn::sim
