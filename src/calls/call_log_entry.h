#pragma once
// One radio call as the program keeps it, and the enumerations that describe
// it. Plain values: the call log hands out copies.
#include <chrono>
#include <cstdint>
#include <string>

namespace kvn {

// Each enumeration is a signed integer: any value the device sends can be
// held, and ToString gives the fall-back text for the unlisted ones.
enum CallType : std::int32_t { CallTypeVoice = 0, CallTypeData = 1 };
enum CallSource : std::int32_t { CallSourceNet = 0, CallSourceModem = 1, CallSourceDevice = 2 };
enum GroupOrPrivateCall : std::int32_t { GroupCall = 0, PrivateCall = 1 };
enum C4FMMode : std::int32_t {
  C4FMModeVD1 = 0,
  C4FMModeVD2 = 1,
  C4FMModeVW = 2,
  C4FMModeFRWiresX = 3,
  C4FMModeHR = 4,
};
enum ModemMode : std::int32_t {
  ModemModeIdle = 0,
  ModemModeDMR = 1,
  ModemModeDSTAR = 2,
  ModemModeC4FM = 3,
  ModemModeC4FMHalfDeviation = 4,
  ModemModeNXDN = 5,
  ModemModeP25 = 6,
  ModemModePOCSAG = 7,
};

const char* ToString(CallType v);            // "unknown" when unlisted
const char* ToString(CallSource v);          // "unknown"
const char* ToString(GroupOrPrivateCall v);  // "unknown"
const char* ToString(C4FMMode v);            // "unknown"
const char* ToString(ModemMode v);           // "N/A"

// The decoded "entrytype" bit field. (Fields named like their types are
// declared with qualified type names so the names keep one meaning.)
struct CallEntryType {
  CallType Type = CallTypeVoice;
  CallSource Source = CallSourceNet;
  bool Ended = false;
  ::kvn::GroupOrPrivateCall GroupOrPrivateCall = GroupCall;
  bool LateEntry = false;
  bool Timeout = false;
  std::int64_t TDMAChannel = 0;
  bool Announcement = false;
  bool EchoReply = false;
  ::kvn::C4FMMode C4FMMode = C4FMModeVD1;
  ::kvn::ModemMode ModemMode = ModemModeIdle;
  bool Muted = false;
  friend bool operator==(const CallEntryType&, const CallEntryType&) = default;
};

// Running counters of an ongoing call, replaced whole by each update.
struct CallLogEntryCurrentData {
  std::int64_t BitErrors = 0;
  std::int64_t LostPackets = 0;
  std::int64_t RSSI = 0;  // dBm
  friend bool operator==(const CallLogEntryCurrentData&, const CallLogEntryCurrentData&) = default;
};

// How the device passed the call on in another mode.
struct CrossModeCallInfo {
  std::string Dst;
  std::string Src;
  ::kvn::GroupOrPrivateCall GroupOrPrivateCall = GroupCall;
  ::kvn::ModemMode ToModemMode = ModemModeIdle;
  friend bool operator==(const CrossModeCallInfo&, const CrossModeCallInfo&) = default;
};

struct CallLogEntryReroute {
  bool Rerouted = false;
  std::string OrigDst;  // the destination text before its last "/"
  friend bool operator==(const CallLogEntryReroute&, const CallLogEntryReroute&) = default;
};

struct CallLogEntryC4FM {
  std::int64_t DGID = 0;  // 0: none
  std::string RadioID;
  friend bool operator==(const CallLogEntryC4FM&, const CallLogEntryC4FM&) = default;
};

struct CallLogEntry {
  using TimePoint = std::chrono::system_clock::time_point;

  std::string ID;
  TimePoint TS;
  TimePoint StartedTS;
  std::string Dst;
  std::string Src;
  std::chrono::nanoseconds Duration{0};
  CallLogEntryReroute Reroute;
  CallLogEntryC4FM C4FM;
  float TotalBERPercent = 0;
  float TotalLossPercent = 0;
  std::int64_t TotalRSSI = 0;
  CallEntryType Type;
  CallLogEntryCurrentData CurrentData;
  std::string DstarMsg;
  std::string TalkerAlias;
  CrossModeCallInfo CrossMode;
  friend bool operator==(const CallLogEntry&, const CallLogEntry&) = default;
};

// Decodes the device's 32-bit call-entry field; bits 19 to 31 are ignored.
CallEntryType decodeCallEntryType(std::uint32_t t);

}  // namespace kvn
