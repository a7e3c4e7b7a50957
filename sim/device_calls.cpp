/*
 * Builds the simulator's call content: a fixed station table, ended calls placed relative to a
 * given time, the JSON writers for each device message, and CallTraffic, which plays a fixed list
 * of call scripts one step at a time. Each step either starts a call, sends its notes and counter
 * updates, or ends it and moves on to the next script, wrapping after the last. Calls stay in a
 * deque capped at ten, which calls() copies out.
 */
#include "sim/device_calls.h"

#include <charconv>

#include "platform/json.h"

namespace kvn::sim {
namespace {

using namespace callbits;

// The shortest text that reads back as the same 32-bit float ("12.3").
std::string floatText(float f) {
  // std::to_chars with no format or precision writes the shortest digits that parse back to the
  // same float, so 12.3f becomes 12.3; callLogJson inserts the text unquoted through raw().
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

// Linear search; null when no station has the ID, and step() then announces nothing for it.
const SimStation* stationById(int64_t id) {
  for (const auto& s : simStations())
    if (s.id == id) return &s;
  return nullptr;
}

// The cap on made_: starting an eleventh call drops the oldest.
constexpr size_t keptCalls = 10;
// Sent as tomodemmode by the one script that passes its call on in another mode.
constexpr int64_t modeDstar = 2;

}  // namespace

// Built on first use and never destroyed, so the reference stays valid for the whole process,
// static destruction included.
const std::vector<SimStation>& simStations() {
  // IDs are unique across kinds, so a script can name a station by its ID.
  static const auto* g = new std::vector<SimStation>{
      {"dmr", 3160101, "KV1ABC", "Ada Brink", true, false},
      {"dmr", 3160102, "KV2DEF", "Bo Castel", true, false},
      {"dmr", 3160103, "KV3GHI", "Cyra Dunn", true, false},
      {"dmr", 3160104, "KV6PQR", "Dario Eske", false, true},  // only the device knows it
      {"dmr", 3160105, "KV7STU", "Edda Fole", true, true},
      {"", 3160106, "KV4JKL", "Fenna Gorse", true, false},  // D-STAR
      {"", 3160107, "KV5MNO", "Gil Harte", true, false},    // D-STAR
      {"", 3160108, "KV8VWX", "Hale Ivers", true, false},   // C4FM
      {"nxdn", 12001, "KV9YZA", "Iona Jessup", true, true},
      {"nxdn", 12002, "KV0BCD", "Jory Kell", true, false},
      {"p25", 1310001, "KV1EFG", "Kit Lund", true, false},
      {"p25", 1310002, "KV2HIJ", "Lena Moss", true, true},
      {"dmrtg", 91, "", "Worldwide", true, false},
      {"dmrtg", 3100, "", "Kvn National", true, false},
      {"dmrtg", 2620, "", "Kvn Regional", true, false},
      {"dmrtg", 310, "", "Tac 310", true, false},
      {"dmrtg", 9, "", "Local", false, true},  // the device's own talkgroup name
  };
  return *g;
}

// Each call starts agoS seconds before now, and its ts is the duration, truncated to whole
// seconds, after that: for c1, started is now-3600 and ts is now-3588. The calls run oldest first
// because agoS shrinks down the list.
std::vector<SimCall> storedCalls(uint32_t now) {
  auto call = [&](const char* id, uint32_t agoS, float duration, const char* dst, const char* src,
                  uint32_t type, float ber, float loss, int64_t rssi) {
    uint32_t started = now - agoS;
    return SimCall{id,  started + uint32_t(duration), started, dst, src, type, duration, ber, loss,
                   rssi};
  };
  return {
      call("c1", 3600, 12.3f, "91/3100", "3160101", dmr, 0.4f, 0.0f, -87),
      call("c2", 2400, 4.5f, "2620", "3160102", dmr | fromModem, 0.0f, 0.0f, -61),
      call("c3", 1800, 7.0f, "*****/7", "KV8VWX", c4fm | fromModem, 1.2f, 0.5f, -95),
      call("c4", 1200, 2.0f, "CQCQCQ", "KV5MNO", dstar, 0.0f, 1.5f, 0),
      call("c5", 600, 9.5f, "65000", "12002", nxdn | fromModem, 0.2f, 0.0f, -90),
      call("c6", 300, 3.0f, "10200", "1310001", p25, 0.0f, 0.3f, 0),
      call("c7", 60, 1.5f, "3160101", "3160103", dmr | privateCall, 0.1f, 0.0f, -70),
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

std::string callUpdateJson(const std::string& id, int64_t bitErrors, int64_t lost, int64_t rssi) {
  JsonWriter w;
  w.beginObject()
      .field("type", "callupdate")
      .field("id", id)
      .field("bit_errors", bitErrors)
      .field("lost", lost)
      .field("rssi", rssi)
      .endObject();
  return w.take();
}

std::string dstarMsgJson(const std::string& id, const std::string& msg) {
  JsonWriter w;
  w.beginObject().field("type", "dstarmsg").field("id", id).field("msg", msg).endObject();
  return w.take();
}

std::string talkerAliasJson(const std::string& id, const std::string& ta) {
  JsonWriter w;
  w.beginObject().field("type", "ta").field("id", id).field("ta", ta).endObject();
  return w.take();
}

std::string crossModeJson(const std::string& id, const std::string& dst, const std::string& src,
                          bool isPrivate, int64_t toModemMode) {
  JsonWriter w;
  w.beginObject()
      .field("type", "crossmodecallinfo")
      .field("id", id)
      .field("dst", dst)
      .field("src", src)
      .field("isprivate", isPrivate ? 1 : 0)
      .field("tomodemmode", toModemMode)
      .endObject();
  return w.take();
}

std::string csdJson(const SimStation& s) {
  JsonWriter w;
  w.beginObject()
      .field("type", "csd")
      .field("id_type", s.idType)
      .field("id", s.id)
      .field("callsign", s.callsign)
      .field("name", s.name)
      .endObject();
  return w.take();
}

namespace {

// One call of the traffic loop. Fields left at their defaults ("" and 0) mean no talker alias,
// D-STAR text or cross-mode note.
struct CallScript {
  const char* dst;
  const char* src;
  uint32_t type;  // without the ongoing bit
  int updates;    // "callupdate" steps
  float ber, loss;
  int64_t rssi;
  std::vector<int64_t> announce;  // stations announced at the start
  const char* ta = "";
  const char* dstarMsg = "";
  const char* crossDst = "";  // "": not passed on in another mode
  const char* crossSrc = "";
  int64_t crossMode = 0;
};

// Nine scripts, played in order. Positional initialisers follow CallScript's field order, which is
// why the cross-mode entry spells out every field up to crossMode.
const std::vector<CallScript>& scripts() {
  using S = CallScript;
  static const auto* g = new std::vector<S>{
      S{"3100", "3160101", dmr | fromModem, 3, 0.3f, 0.0f, -79, {}, "KV1ABC Ada"},
      S{"CQCQCQ", "KV4JKL", dstar | fromModem, 2, 0.0f, 0.0f, -83, {}, "", "Fenna on the hill"},
      S{"9", "3160104", dmr, 2, 0.0f, 0.4f, 0, {3160104, 9}},
      S{"*****/12", "KV8VWX", c4fm | fromModem, 2, 0.8f, 0.0f, -91, {}},
      S{"65000", "12001", nxdn, 2, 0.0f, 0.0f, 0, {12001}},
      S{"3160102",
        "3160105",
        dmr | privateCall,
        2,
        0.1f,
        0.0f,
        -72,
        {3160105},
        "",
        "",
        "KV4JKL",
        "KV7STU",
        modeDstar},
      S{"10200", "1310002", p25 | fromModem, 2, 0.0f, 0.2f, -88, {1310002}},
      S{"91/310", "3169999", dmr | lateEntry, 1, 2.5f, 1.0f, 0, {}},
      S{"FFFFF31608/3", "KV8VWX", c4fm, 1, 0.0f, 0.0f, 0, {}},
  };
  return *g;
}

}  // namespace

CallTraffic::CallTraffic(std::chrono::milliseconds period) : period_(period) {}

// stepInCall_ counts the steps of the current call: 0 starts it, 1 to updates send callupdate
// counters, and the next step ends it and resets the counter to -1, so a call with u updates takes
// u+2 steps.
std::vector<std::string> CallTraffic::step(uint32_t now) {
  std::vector<std::string> out;
  const CallScript& s = scripts()[script_];
  ++stepInCall_;
  // The new call carries the ongoing bit and the ids t1, t2 and so on; its stations are announced
  // before its first calllog.
  if (stepInCall_ == 0) {
    made_.push_back(SimCall{"t" + std::to_string(++serial_), now, now, s.dst, s.src,
                            s.type | ongoing, 0, 0, 0, 0});
    if (made_.size() > keptCalls) made_.pop_front();
    for (int64_t id : s.announce)
      if (const SimStation* st = stationById(id)) out.push_back(csdJson(*st));
    out.push_back(callLogJson(current()));
    return out;
  }
  SimCall& c = current();
  if (stepInCall_ <= s.updates) {
    // The talker alias, D-STAR text and cross-mode note go out once, with the first update.
    if (stepInCall_ == 1) {
      if (*s.ta) out.push_back(talkerAliasJson(c.id, s.ta));
      if (*s.dstarMsg) out.push_back(dstarMsgJson(c.id, s.dstarMsg));
      if (*s.crossDst)
        out.push_back(
            crossModeJson(c.id, s.crossDst, s.crossSrc, s.type & privateCall, s.crossMode));
    }
    // For the first script (ber 0.3, no loss, rssi -79), steps 1 to 3 send bit_errors 3, 6, 9,
    // lost 0 and rssi -80, -81, -82. With loss set, lost is n/2: 0, then 1. An rssi of 0 stays 0.
    int n = stepInCall_;
    out.push_back(
        callUpdateJson(c.id, 3 * n * (s.ber > 0), n / 2 * (s.loss > 0), s.rssi ? s.rssi - n : 0));
    return out;
  }
  // entryType drops the ongoing bit, and the duration counts nominal periods, not elapsed time:
  // 1500 ms over 4 steps gives 6.0 s.
  c.ts = now;
  c.entryType = s.type;
  c.duration = float(std::chrono::duration<double>(period_).count() * stepInCall_);
  c.ber = s.ber;
  c.loss = s.loss;
  c.rssi = s.rssi;
  out.push_back(callLogJson(c));
  stepInCall_ = -1;
  script_ = (script_ + 1) % scripts().size();
  return out;
}

// Oldest first; the last entry may still be ongoing.
std::vector<SimCall> CallTraffic::calls() const {
  return {made_.begin(), made_.end()};
}

}  // namespace kvn::sim
