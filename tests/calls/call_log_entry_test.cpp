/*
 * Checks how decodeCallEntryType splits a 32-bit call type word into the fields of CallEntryType,
 * and how each ToString overload names its enumeration values. The first test compares against a
 * hand-built expected struct. The second checks the multi-bit fields row by row, and the third
 * checks the single-bit flags. The last covers the fallback texts for values outside each
 * enumeration.
 */
#include "calls/call_log_entry.h"

#include <gtest/gtest.h>

#include <string>

namespace kvn {
namespace {

// Builds the expectation for a word with bit 3 (0x8) set: the same as the given one, but not
// ended.
CallEntryType ongoing(CallEntryType t) {
  t.Ended = false;
  return t;
}

TEST(DecodeCallEntryType, ZeroIsAnEndedGroupVoiceCallFromTheNetwork) {
  CallEntryType want;  // every field zero or false...
  want.Ended = true;   // ...but bit 3 clear means ended
  // The decoder reports VD2 when no C4FM mode bits are set, so the expectation has to name it.
  want.C4FMMode = C4FMModeVD2;
  EXPECT_EQ(decodeCallEntryType(0), want);
  EXPECT_EQ(decodeCallEntryType(0x8), ongoing(want));
  // Bits 19 to 31 change nothing.
  EXPECT_EQ(decodeCallEntryType(0x8 | 0xfff80000u), ongoing(want));
}

TEST(DecodeCallEntryType, FieldsBitByBit) {
  // One row per input word. Only the fields named here are compared; the flags are left to the
  // Flags test.
  struct Case {
    std::uint32_t t;
    CallType type;
    CallSource source;
    GroupOrPrivateCall kind;
    C4FMMode c4fm;
    ModemMode mode;
  };
  // The rows show the bit layout. Bit 0 picks data, which gives HR with no mode bits. Bit 1 picks
  // the modem source; bit 18 alone is still net, but together with bit 1 it gives device. Bits 9
  // and 10 pick the C4FM mode. Bits 11 to 16 each pick a modem mode, and when two are set the
  // lower bit wins, e.g. 0x1800 gives DMR.
  const Case cases[] = {
      {0x1, CallTypeData, CallSourceNet, GroupCall, C4FMModeHR, ModemModeIdle},
      {0x2, CallTypeVoice, CallSourceModem, GroupCall, C4FMModeVD2, ModemModeIdle},
      {0x40000, CallTypeVoice, CallSourceNet, GroupCall, C4FMModeVD2, ModemModeIdle},
      {0x40002, CallTypeVoice, CallSourceDevice, GroupCall, C4FMModeVD2, ModemModeIdle},
      {0x4, CallTypeVoice, CallSourceNet, PrivateCall, C4FMModeVD2, ModemModeIdle},
      {0x200, CallTypeVoice, CallSourceNet, GroupCall, C4FMModeVD1, ModemModeIdle},
      {0x600, CallTypeVoice, CallSourceNet, GroupCall, C4FMModeVW, ModemModeIdle},
      {0x401, CallTypeData, CallSourceNet, GroupCall, C4FMModeFRWiresX, ModemModeIdle},
      {0x201, CallTypeData, CallSourceNet, GroupCall, C4FMModeHR, ModemModeIdle},
      {0x601, CallTypeData, CallSourceNet, GroupCall, C4FMModeFRWiresX, ModemModeIdle},
      {0x800, CallTypeVoice, CallSourceNet, GroupCall, C4FMModeVD2, ModemModeDMR},
      {0x1000, CallTypeVoice, CallSourceNet, GroupCall, C4FMModeVD2, ModemModeC4FM},
      {0x2000, CallTypeVoice, CallSourceNet, GroupCall, C4FMModeVD2, ModemModeDSTAR},
      {0x4000, CallTypeVoice, CallSourceNet, GroupCall, C4FMModeVD2, ModemModeNXDN},
      {0x8000, CallTypeVoice, CallSourceNet, GroupCall, C4FMModeVD2, ModemModeP25},
      {0x10000, CallTypeVoice, CallSourceNet, GroupCall, C4FMModeVD2, ModemModePOCSAG},
      {0x1800, CallTypeVoice, CallSourceNet, GroupCall, C4FMModeVD2, ModemModeDMR},
      {0x3000, CallTypeVoice, CallSourceNet, GroupCall, C4FMModeVD2, ModemModeC4FM},
      {0x30000, CallTypeVoice, CallSourceNet, GroupCall, C4FMModeVD2, ModemModePOCSAG},
  };
  for (const auto& c : cases) {
    // Tags each failure with its input word, since all rows share the same assertions.
    SCOPED_TRACE(c.t);
    CallEntryType got = decodeCallEntryType(c.t);
    EXPECT_EQ(got.Type, c.type);
    EXPECT_EQ(got.Source, c.source);
    EXPECT_EQ(got.GroupOrPrivateCall, c.kind);
    EXPECT_EQ(got.C4FMMode, c.c4fm);
    EXPECT_EQ(got.ModemMode, c.mode);
  }
}

TEST(DecodeCallEntryType, Flags) {
  EXPECT_TRUE(decodeCallEntryType(0x10).LateEntry);
  EXPECT_TRUE(decodeCallEntryType(0x20).Timeout);
  EXPECT_EQ(decodeCallEntryType(0x40).TDMAChannel, 1);
  // 0xffbf sets every low bit except bit 6, so only bit 6 chooses TDMA channel 1.
  EXPECT_EQ(decodeCallEntryType(0xffbf).TDMAChannel, 0);
  EXPECT_TRUE(decodeCallEntryType(0x80).Announcement);
  EXPECT_TRUE(decodeCallEntryType(0x100).EchoReply);
  // 0x30000 sets bits 16 and 17. FieldsBitByBit reads the same word as POCSAG, and here it also
  // reads as muted.
  EXPECT_TRUE(decodeCallEntryType(0x30000).Muted);
  // Clears bits 4 to 8 from the low 17 bits. Bit 16 stays set and muted stays false, so muted
  // needs bit 17.
  CallEntryType none = decodeCallEntryType(0x1ffff & ~0x1f0u);
  EXPECT_FALSE(none.LateEntry || none.Timeout || none.Announcement || none.EchoReply || none.Muted);
}

// Values outside an enumeration fall back to "unknown", except ModemMode, which gives "N/A" for
// both 9 and -1.
TEST(CallEnumerations, TextsAndFallbacks) {
  EXPECT_STREQ(ToString(CallTypeVoice), "voice");
  EXPECT_STREQ(ToString(CallTypeData), "data");
  EXPECT_STREQ(ToString(static_cast<CallType>(2)), "unknown");
  EXPECT_STREQ(ToString(CallSourceNet), "net");
  EXPECT_STREQ(ToString(CallSourceModem), "modem");
  EXPECT_STREQ(ToString(CallSourceDevice), "device");
  EXPECT_STREQ(ToString(static_cast<CallSource>(3)), "unknown");
  EXPECT_STREQ(ToString(GroupCall), "group");
  EXPECT_STREQ(ToString(PrivateCall), "private");
  EXPECT_STREQ(ToString(static_cast<GroupOrPrivateCall>(-1)), "unknown");
  const char* c4fm[] = {"DN mode 1", "DN mode 2", "VW mode", "Wires-X", "data"};
  // C4FM mode values 0 to 4 map to these texts in this order.
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(ToString(static_cast<C4FMMode>(i)), c4fm[i]);
  EXPECT_STREQ(ToString(static_cast<C4FMMode>(7)), "unknown");
  const char* modes[] = {"Idle", "DMR", "D-STAR", "C4FM", "C4FM/Half", "NXDN", "P25", "POCSAG"};
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(ToString(static_cast<ModemMode>(i)), modes[i]);
  EXPECT_STREQ(ToString(static_cast<ModemMode>(9)), "N/A");
  EXPECT_STREQ(ToString(static_cast<ModemMode>(-1)), "N/A");
}

}  // namespace
}  // namespace kvn
