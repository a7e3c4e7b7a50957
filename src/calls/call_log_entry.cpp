/*
 * Gives the call enumerations their display texts and decodes the device's 32-bit entry-type field
 * bit by bit. Each switch covers its listed values and falls through to a default, so any other
 * value held in the signed type reads "unknown", or "N/A" for modem modes.
 */
#include "calls/call_log_entry.h"

namespace kvn {

const char* ToString(CallType v) {
  switch (v) {
    case CallTypeVoice:
      return "voice";
    case CallTypeData:
      return "data";
  }
  return "unknown";
}

const char* ToString(CallSource v) {
  switch (v) {
    case CallSourceNet:
      return "net";
    case CallSourceModem:
      return "modem";
    case CallSourceDevice:
      return "device";
  }
  return "unknown";
}

const char* ToString(GroupOrPrivateCall v) {
  switch (v) {
    case GroupCall:
      return "group";
    case PrivateCall:
      return "private";
  }
  return "unknown";
}

const char* ToString(C4FMMode v) {
  switch (v) {
    case C4FMModeVD1:
      return "DN mode 1";
    case C4FMModeVD2:
      return "DN mode 2";
    case C4FMModeVW:
      return "VW mode";
    case C4FMModeFRWiresX:
      return "Wires-X";
    case C4FMModeHR:
      return "data";
  }
  return "unknown";
}

const char* ToString(ModemMode v) {
  switch (v) {
    case ModemModeIdle:
      return "Idle";
    case ModemModeDMR:
      return "DMR";
    case ModemModeDSTAR:
      return "D-STAR";
    case ModemModeC4FM:
      return "C4FM";
    case ModemModeC4FMHalfDeviation:
      return "C4FM/Half";
    case ModemModeNXDN:
      return "NXDN";
    case ModemModeP25:
      return "P25";
    case ModemModePOCSAG:
      return "POCSAG";
  }
  return "N/A";
}

namespace {

// True when bit n of t is set; n is 0 to 18 here.
bool bit(std::uint32_t t, int n) {
  return (t >> n) & 1u;
}

// Data calls read bit 10 as Wires-X versus data. Voice calls read bit 10 as VW, and otherwise bit
// 9 set means DN mode 1 and clear means DN mode 2; for example, a voice field 0x200 gives DN mode
// 1.
C4FMMode decodeC4FMMode(std::uint32_t t, CallType type) {
  if (type == CallTypeData) return bit(t, 10) ? C4FMModeFRWiresX : C4FMModeHR;
  if (bit(t, 10)) return C4FMModeVW;
  return bit(t, 9) ? C4FMModeVD1 : C4FMModeVD2;
}

// The lowest set bit of 11..16 decides. Bit 12 is C4FM and bit 13 D-STAR,
// the reverse of their enumeration values.
ModemMode decodeModemMode(std::uint32_t t) {
  // Entry i stands for bit 11+i. For t = 0x3000 (bits 12 and 13), i = 1 matches first, giving
  // C4FM. C4FM half deviation is never produced.
  static constexpr ModemMode byBit[] = {ModemModeDMR,  ModemModeC4FM, ModemModeDSTAR,
                                        ModemModeNXDN, ModemModeP25,  ModemModePOCSAG};
  for (int i = 0; i < 6; ++i) {
    if (bit(t, 11 + i)) return byBit[i];
  }
  return ModemModeIdle;
}

}  // namespace

CallEntryType decodeCallEntryType(std::uint32_t t) {
  CallEntryType r;
  r.Type = bit(t, 0) ? CallTypeData : CallTypeVoice;
  // Bit 1 clear leaves the default net source and bit 18 unread.
  if (bit(t, 1)) r.Source = bit(t, 18) ? CallSourceDevice : CallSourceModem;
  r.GroupOrPrivateCall = bit(t, 2) ? PrivateCall : GroupCall;
  // Inverted: bit 3 set means the call is still running.
  r.Ended = !bit(t, 3);
  r.LateEntry = bit(t, 4);
  r.Timeout = bit(t, 5);
  // Only channel 0 or 1.
  r.TDMAChannel = bit(t, 6) ? 1 : 0;
  r.Announcement = bit(t, 7);
  r.EchoReply = bit(t, 8);
  r.C4FMMode = decodeC4FMMode(t, r.Type);
  r.ModemMode = decodeModemMode(t);
  r.Muted = bit(t, 17);
  return r;
}

}  // namespace kvn
