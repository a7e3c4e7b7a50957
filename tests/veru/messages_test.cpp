// The device's pushed messages and replies: strict decoding, the call-record
// conversion, and where each message lands (call log, callsign database,
// audio mode, state).
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <deque>
#include <limits>
#include <thread>

#include "calls/call_log.h"
#include "calls/csd.h"
#include "support/calls_access.h"
#include "support/connection_access.h"
#include "support/scripted_websocket.h"
#include "support/session_fixture.h"
#include "veru/connection.h"
#include "veru/devices.h"
#include "veru/settings.h"
#include "veru/ws.h"

namespace kvn {
namespace {

using namespace std::chrono_literals;
using test::eventuallyHolds;
using test::SessionFixture;

using test::ScriptedWs;

// Records the ID of each entry the call log passes to the ongoing-call panel.
class RecordingPanel : public OngoingCallPort {
 public:
  void updateOngoingCall(const CallLogEntry& e) override {
    std::lock_guard g(m_);
    ids_.push_back(e.ID);
  }
  std::vector<std::string> ids() {
    std::lock_guard g(m_);
    return ids_;
  }
  void clear() {
    std::lock_guard g(m_);
    ids_.clear();
  }

 private:
  std::mutex m_;
  std::vector<std::string> ids_;
};

// The app's call log is shared by the tests; its panel is never destroyed.
RecordingPanel& panel() {
  // The lambda runs once, so the port is registered on the shared log only at the first call.
  static RecordingPanel* p = [] {
    auto* r = new RecordingPanel;
    callLog().setOngoingCallPort(*r);
    return r;
  }();
  return *p;
}

// What the connection logged and which audio modes it asked for.
struct Recorder {
  std::mutex m;
  std::vector<std::string> lines;
  std::vector<bool> audioModes;
  // Matches by substring and returns copies taken under the lock.
  std::vector<std::string> linesWith(std::string_view part) {
    std::lock_guard g(m);
    std::vector<std::string> out;
    for (auto& l : lines)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  std::vector<bool> modes() {
    std::lock_guard g(m);
    return audioModes;
  }
};

void wireHooks(connectionType& c, Recorder& rec) {
  // The hooks, in order: flush the callsign database, pass the online flag to the call log, one
  // left empty, and record each audio mode's mic flag, ignoring the first argument.
  c.setHooks({[] { csd().flush(); },
              [](bool online) { callLog().setOnline(online); },
              {},
              [&rec](std::uint64_t, bool mic) {
                std::lock_guard g(rec.m);
                rec.audioModes.push_back(mic);
              }});
}

// A session over scripted connections, a fresh one per dial.
struct ScriptedSession {
  Recorder rec;
  std::mutex m;
  std::vector<std::shared_ptr<ScriptedWs>> dialled;
  std::unique_ptr<SessionFixture> f;

  ScriptedSession() {
    // Clears IDs left over from earlier tests on the shared log.
    panel().clear();
    test::sessionFixtureOptions o;
    // Each dial succeeds with a new scripted socket, so ws() always returns the current
    // connection's socket.
    o.dialer = [this](const std::string&, const WsDialOptions&) {
      auto ws = std::make_shared<ScriptedWs>();
      std::lock_guard g(m);
      dialled.push_back(ws);
      return WsDialResult{WsFailure::None, {}, 0, ws};
    };
    o.log = [this](std::string_view l) {
      std::lock_guard g(rec.m);
      rec.lines.emplace_back(l);
    };
    f = std::make_unique<SessionFixture>(o);
    // Hooks are wired before activate(), so the first messages already reach them.
    wireHooks(*f->conn, rec);
    f->conn->activate(f->uid(), false);
  }
  std::shared_ptr<ScriptedWs> ws() {
    std::lock_guard g(m);
    // nullptr until the first dial.
    return dialled.empty() ? nullptr : dialled.back();
  }
  bool up() {
    // The connection counts as up once the connect page is showing and a socket has been dialled.
    return eventuallyHolds([&] {
      auto p = f->ui->pages();
      return !p.empty() && p.back() == "connect" && ws();
    });
  }
  // Sends the messages and waits until the read loop has handled them: a
  // state message behind them is the marker.
  void send(const std::vector<std::string>& msgs) {
    // Static and atomic, so every send, across sessions too, waits for a state code no earlier
    // send used; the first call waits for 1001.
    static std::atomic<int> marker{1000};
    const int m = ++marker;
    for (auto& t : msgs) ws()->pushText(t);
    ws()->pushText(R"({"type":"state","state":)" + std::to_string(m) + "}");
    // This relies on the read loop handling a socket's messages in the order they were pushed.
    ASSERT_TRUE(eventuallyHolds([&] { return f->conn->stateCopy().stateCode == m; }));
  }
};

std::vector<std::string> csdNames() {
  std::vector<std::string> out;
  // Each entry is formatted as "idType:id:callsign:name", in the order the access helper returns
  // them.
  for (auto& e : csdTestAccess::entries(csd()))
    out.push_back(std::to_string(e.idType) + ":" + std::to_string(e.id) + ":" + e.callsign + ":" +
                  e.name);
  return out;
}

TEST(Decoding, UndecodableMessagesLogOnceCheckOnceAndChangeNothing) {
  struct Case {
    std::string msg;
    std::string logged;  // a part of the one log line
  };
  // Each message is valid JSON but has a field of the wrong type or out of range: a negative or
  // more-than-32-bit timestamp, a fractional value where an integer is expected, a string where a
  // number is expected, an array or bool in place of a string or number, or a connector id of
  // 2^63.
  const std::vector<Case> cases = {
      {R"({"type":"calllog","id":"c1","ts":-1})", "orig json: "},
      {R"({"type":"calllog","id":"c1","ts":4294967296})", "orig json: "},
      {R"({"type":"calllog","id":"c1","rssi":1.5})", "orig json: "},
      {R"({"type":"calllog","id":"c1","duration":1e39})", "orig json: "},
      {R"({"type":"calllog","id":"c1","entrytype":"1"})", "orig json: "},
      {R"({"type":"state","state":"15"})", "orig json: "},
      {R"({"type":"callupdate","id":"c1","bit_errors":1e2})", "orig json: "},
      {R"({"type":"ta","id":"c1","ta":5})", "orig json: "},
      {R"({"type":"dstarmsg","id":"c1","msg":["x"]})", "orig json: "},
      {R"({"type":"crossmodecallinfo","id":"c1","isprivate":true})", "orig json: "},
      {R"({"type":"csd","id_type":"dmr","id":"7","callsign":"K1AA"})", "orig json: "},
      {R"({"type":"webaudio","data":{"enabled":1,"mic_enabled":0.5}})", "orig json: "},
      {R"({"type":"connector","id":9223372036854775808})", "orig json: "},
      // The read loop's own check: not JSON at all.
      {R"({"type":"calllog",)", "ws: can't decode message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    ScriptedSession s;
    ASSERT_TRUE(s.up());
    // Puts a record, an alias and state 5 in place, so that any change the bad message made would
    // show.
    s.send({R"({"type":"calllog","id":"c1","ts":1700000000,"dst":"3100","src":"K1AA",)"
            R"("entrytype":2048,"duration":1.5,"rssi":-80})",
            R"({"type":"ta","id":"c1","ta":"Ann"})", R"({"type":"state","state":5})"});
    const CallLogEntry before = callLog().getEntry("c1");
    const auto csdBefore = csdNames();
    const auto stateBefore = s.f->conn->stateCopy().stateCode;
    ASSERT_EQ(before.TalkerAlias, "Ann");
    // Off the connect page the check only closes the connection, which shows
    // it ran and leaves the session's records alone.
    s.f->ui->switchPage(pageId::mainPage);
    auto ws = s.ws();
    ws->pushText(c.msg);
    ASSERT_TRUE(eventuallyHolds([&] { return ws->closed(); }));
    // Leaves time for a second log line to appear if the failure were logged twice.
    std::this_thread::sleep_for(20ms);
    auto lines = s.rec.linesWith(c.logged);
    ASSERT_EQ(lines.size(), 1u);
    if (c.logged == "orig json: ") {
      // The logged line ends with the raw message.
      EXPECT_TRUE(lines[0].ends_with(" orig json: " + c.msg)) << lines[0];
    }
    EXPECT_EQ(callLog().getEntry("c1"), before);
    EXPECT_EQ(s.f->conn->stateCopy().stateCode, stateBefore);
    EXPECT_EQ(csdNames(), csdBefore);
    EXPECT_TRUE(s.rec.modes().empty());
    EXPECT_EQ(s.f->locatorHits(), 1u);
  }
}

TEST(Decoding, LogLineEscapesAndCutsTheRawText) {
  // The newline and the 0x01 byte are escaped as \n and \x01 in the logged text.
  EXPECT_EQ(decodeFailureLine("bad", "{\"a\":\n1}\x01"), "bad orig json: {\"a\":\\n1}\\x01");
  std::string big(3000, 'x');
  auto line = decodeFailureLine("e", big);
  // Text longer than decodeFailureRawMax bytes is cut to that length and "..." is appended.
  EXPECT_EQ(line, "e orig json: " + std::string(decodeFailureRawMax, 'x') + "...");
  // A cut never splits a UTF-8 sequence.
  std::string utf(decodeFailureRawMax - 1, 'y');
  // The two-byte é would straddle the limit, so the cut moves back to before it, one byte short.
  utf += "\xc3\xa9zzz";
  EXPECT_EQ(decodeFailureLine("e", utf),
            "e orig json: " + std::string(decodeFailureRawMax - 1, 'y') + "...");
  // Exactly decodeFailureRawMax bytes fit, so the text is kept with no "...".
  EXPECT_EQ(decodeFailureLine("e", std::string(decodeFailureRawMax, 'q')),
            "e orig json: " + std::string(decodeFailureRawMax, 'q'));
}

TEST(Decoding, NullAndMissingKeysGiveZero) {
  ScriptedSession s;
  ASSERT_TRUE(s.up());
  // The second record's nulls reset the first record's values to zero. The second update resets
  // all current data, lost and rssi included, though only bit_errors is null.
  s.send({R"({"type":"calllog","id":"z1","ts":5,"dst":"9","rssi":-3,"duration":2})",
          R"({"type":"calllog","id":"z1","ts":null,"dst":null,"duration":null,"rssi":null,)"
          R"("entrytype":null,"ber":null})",
          R"({"type":"callupdate","id":"z1","bit_errors":4,"lost":2,"rssi":-9})",
          R"({"type":"callupdate","id":"z1","bit_errors":null})"});
  CallLogEntry e = callLog().getEntry("z1");
  EXPECT_EQ(e.ID, "z1");
  EXPECT_EQ(e.TS, CallLogEntry::TimePoint{});
  EXPECT_EQ(e.Dst, "");
  EXPECT_EQ(e.Duration, 0ns);
  EXPECT_EQ(e.TotalRSSI, 0);
  EXPECT_EQ(e.Type, decodeCallEntryType(0));
  EXPECT_EQ(e.CurrentData, CallLogEntryCurrentData{});
  // A null "to" and a null read_only give empty and false; a connector message with no id sets the
  // code back to 0.
  s.send({R"({"type":"connectedto","to":null,"server":"srv","read_only":null})",
          R"({"type":"connector","id":6})", R"({"type":"connector"})"});
  auto st = s.f->conn->stateCopy();
  EXPECT_EQ(st.connectedTo, "srv");
  EXPECT_FALSE(st.readOnly);
  EXPECT_EQ(st.connectorCode, 0);
}

// Entry-type bits for each mode, as the device sends them in entrytype.
constexpr std::uint32_t dmr = 0x800, c4fm = 0x1000, dstar = 0x2000, nxdn = 0x4000, p25 = 0x8000;

// For DMR, NXDN and P25, the part after the last slash is the destination and the part before it
// becomes the reroute; with no slash, the old reroute stays. D-STAR and no mode leave the
// destination alone. For C4FM: FFFFF12345/12 gives destination FFFFF12345, DGID 12 and ID 12345;
// ABCDEFGHIJ keeps DGID 3 and takes ID FGHIJ; ALL, **** and empty change nothing.
TEST(CallRecord, DestinationRules) {
  struct Case {
    std::uint32_t mode;
    std::string dst;
    std::string wantDst;
    CallLogEntryReroute wantReroute;
    CallLogEntryC4FM wantC4FM;
  };
  // What the call had before the message.
  const CallLogEntryReroute oldReroute{true, "old"};
  const CallLogEntryC4FM oldC4FM{3, "OLDID"};
  const std::vector<Case> cases = {
      {dmr, "91/3100", "3100", {true, "91"}, oldC4FM},
      {dmr, "a/b/c", "c", {true, "a/b"}, oldC4FM},
      {dmr, "3100", "3100", oldReroute, oldC4FM},
      {dmr, "/", "", {true, ""}, oldC4FM},
      {nxdn, "1/2", "2", {true, "1"}, oldC4FM},
      {p25, "10/20", "20", {true, "10"}, oldC4FM},
      {dstar, "CQCQCQ/X", "CQCQCQ/X", oldReroute, oldC4FM},
      {0, "1/2", "1/2", oldReroute, oldC4FM},
      {c4fm, "*****/7", "ALL", oldReroute, {7, "OLDID"}},
      {c4fm, "*****/x", "ALL", oldReroute, {0, "OLDID"}},
      {c4fm, "*****", "ALL", oldReroute, oldC4FM},
      {c4fm, "*****12345/3", "ALL", oldReroute, {3, "OLDID"}},
      {c4fm, "FFFFF12345/12", "FFFFF12345", oldReroute, {12, "12345"}},
      {c4fm, "FFFFF*****", "FFFFF*****", oldReroute, {3, ""}},
      {c4fm, "FFFFF/", "FFFFF", oldReroute, {0, "OLDID"}},
      {c4fm, "FFFFF12345/99999999999999999999", "FFFFF12345", oldReroute, {0, "12345"}},
      {c4fm, "FFFFF12345/+4", "FFFFF12345", oldReroute, {4, "12345"}},
      {c4fm, "FFFFF12345/-4", "FFFFF12345", oldReroute, {-4, "12345"}},
      {c4fm, "ABCDEFGHIJ", "ABCDEFGHIJ", oldReroute, {3, "FGHIJ"}},
      {c4fm, "ABC/DEFGHIJ", "ABC/DEFGHIJ", oldReroute, {3, "EFGHI"}},
      {c4fm, "ALL", "ALL", oldReroute, oldC4FM},
      {c4fm, "****", "****", oldReroute, oldC4FM},
      {c4fm, "", "", oldReroute, oldC4FM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    CallLogEntry base;
    base.Reroute = oldReroute;
    base.C4FM = oldC4FM;
    callLogMsg m;
    m.id = "x";
    m.dst = c.dst;
    m.entryType = c.mode;
    // base stands for the call's existing entry, so the cases also show which old values survive.
    CallLogEntry e = callLogEntryFromMsg(base, m);
    EXPECT_EQ(e.Dst, c.wantDst);
    EXPECT_EQ(e.Reroute, c.wantReroute);
    EXPECT_EQ(e.C4FM, c.wantC4FM);
  }
}

TEST(CallRecord, FieldsAndWhatTheCallKeeps) {
  CallLogEntry base;
  base.TalkerAlias = "Ann";
  base.DstarMsg = "hi";
  base.CurrentData = {1, 2, -70};
  base.CrossMode = {"d", "s", PrivateCall, ModemModeNXDN};
  base.Src = "old";
  // The positional fields are id, ts, started ts, dst, src, entrytype, duration, ber, loss and
  // rssi, as the checks below confirm.
  callLogMsg m{"c9", 1700000000, 1699999990, "3100", "K1AA", dmr | 0x4, 1.5f, 0.25f, 2.5f, -81};
  CallLogEntry e = callLogEntryFromMsg(base, m);
  EXPECT_EQ(e.ID, "c9");
  EXPECT_EQ(e.TS, std::chrono::system_clock::from_time_t(1700000000));
  EXPECT_EQ(e.StartedTS, std::chrono::system_clock::from_time_t(1699999990));
  EXPECT_EQ(e.Src, "K1AA");
  EXPECT_EQ(e.Type, decodeCallEntryType(dmr | 0x4));
  EXPECT_EQ(e.Duration, 1500ms);
  EXPECT_EQ(e.TotalBERPercent, 0.25f);
  EXPECT_EQ(e.TotalLossPercent, 2.5f);
  EXPECT_EQ(e.TotalRSSI, -81);
  // These fields come from other messages, so the record keeps them from base; Src is replaced.
  EXPECT_EQ(e.TalkerAlias, "Ann");
  EXPECT_EQ(e.DstarMsg, "hi");
  EXPECT_EQ(e.CurrentData, base.CurrentData);
  EXPECT_EQ(e.CrossMode, base.CrossMode);
  // Unsigned 32-bit times past 2^31 stay positive.
  m.ts = 4294967295u;
  EXPECT_EQ(callLogEntryFromMsg({}, m).TS, std::chrono::system_clock::from_time_t(4294967295LL));
}

// The product is computed in float, so 12.3f gives 12300000256 ns rather than 12300000000. NaN,
// negative and sub-nanosecond values give 0, while infinity and values too large for int64 clamp
// to INT64_MAX.
TEST(CallRecord, DurationInFloatArithmeticClamped) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float seconds;
    std::int64_t ns;
  };
  const std::vector<Case> cases = {
      {1.5f, 1500000000}, {12.3f, 12300000256}, {0, 0},    {-0.0f, 0},           {-1, 0},
      {std::nanf(""), 0}, {inf, INT64_MAX},     {-inf, 0}, {FLT_MAX, INT64_MAX}, {1e10f, INT64_MAX},
      {1e-10f, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(durationFromSeconds(c.seconds).count(), c.ns);
  }
}

// The log's flag is written on the session's tasks.
bool logOnline() {
  return callLogTestAccess::online(callLog());
}

TEST(Messages, CallsFillTheLogAndUpdatesReachTheirCall) {
  ScriptedSession s;
  ASSERT_TRUE(s.up());
  ASSERT_FALSE(logOnline());
  s.send({R"({"type":"calllog","id":"a1","ts":1700000000,"dst":"91/3100","src":"K1AA",)"
          R"("entrytype":2048,"duration":12.3,"ber":0.5,"loss":1,"rssi":-80})",
          R"({"type":"calllog","id":"a2","ts":1700000100,"dst":"*****/7","src":"K2BB",)"
          R"("entrytype":4096,"duration":1})",
          R"({"type":"calllog","id":"a3","ts":1700000200,"dst":"REF001 C","src":"K3CC",)"
          R"("entrytype":8192})"});
  // While the log is offline, records are stored but not handed on to the panel.
  EXPECT_TRUE(panel().ids().empty());  // offline: nothing handed on
  // calllogend sets the log online and hands the newest record, a3, to the panel.
  s.send({R"({"type":"calllogend"})"});
  EXPECT_TRUE(logOnline());
  ASSERT_FALSE(panel().ids().empty());
  EXPECT_EQ(panel().ids().back(), "a3");

  CallLogEntry a1 = callLog().getEntry("a1");
  EXPECT_EQ(a1.Dst, "3100");
  EXPECT_EQ(a1.Reroute, (CallLogEntryReroute{true, "91"}));
  // 12.3 seconds in float arithmetic, as in DurationInFloatArithmeticClamped.
  EXPECT_EQ(a1.Duration.count(), 12300000256);
  EXPECT_EQ(a1.TotalRSSI, -80);
  CallLogEntry a2 = callLog().getEntry("a2");
  EXPECT_EQ(a2.Dst, "ALL");
  EXPECT_EQ(a2.C4FM.DGID, 7);

  s.send({R"({"type":"callupdate","id":"a2","bit_errors":3,"lost":1,"rssi":-90})",
          R"({"type":"ta","id":"a2","ta":"Bob"})", R"({"type":"dstarmsg","id":"a3","msg":"hello"})",
          R"({"type":"crossmodecallinfo","id":"a1","dst":"TG9","src":"K1AA","isprivate":2,)"
          R"("tomodemmode":5})",
          R"({"type":"crossmodecallinfo","id":"a2","isprivate":0,"tomodemmode":4294967301})",
          R"({"type":"ta","id":"nope","ta":"Nobody"})"});
  a2 = callLog().getEntry("a2");
  EXPECT_EQ(a2.CurrentData, (CallLogEntryCurrentData{3, 1, -90}));
  EXPECT_EQ(a2.TalkerAlias, "Bob");
  // Wider than the enumeration: an unlisted mode, not mode 5 wrapped round.
  EXPECT_EQ(a2.CrossMode.ToModemMode, static_cast<ModemMode>(-1));
  // isprivate 0 gives a group call; in a1's message, 2 gave a private call and mode 5 gave NXDN.
  EXPECT_EQ(a2.CrossMode.GroupOrPrivateCall, GroupCall);
  EXPECT_EQ(callLog().getEntry("a3").DstarMsg, "hello");
  EXPECT_EQ(callLog().getEntry("a1").CrossMode,
            (CrossModeCallInfo{"TG9", "K1AA", PrivateCall, ModemModeNXDN}));
  EXPECT_EQ(callLog().getEntry("nope").ID, "");
  EXPECT_EQ(callLog().getEntry("a1").TalkerAlias, "");

  // A later record of a call keeps what the updates gave it.
  s.send({R"({"type":"calllog","id":"a2","ts":1700000100,"dst":"*****/7","src":"K2BB",)"
          R"("entrytype":4100,"duration":4})"});
  a2 = callLog().getEntry("a2");
  EXPECT_EQ(a2.TalkerAlias, "Bob");
  EXPECT_EQ(a2.CurrentData, (CallLogEntryCurrentData{3, 1, -90}));
  EXPECT_EQ(a2.Duration, 4s);
  EXPECT_TRUE(a2.Type.Ended);
  // The panel's last ID is still a3.
  EXPECT_EQ(panel().ids().back(), "a3");
  EXPECT_TRUE(s.rec.linesWith("orig json").empty());
}

TEST(Messages, AnnouncementsLandInTheCallsignDatabase) {
  ScriptedSession s;
  ASSERT_TRUE(s.up());
  // id_type must be lower case: the "DMR" message adds nothing. A talk group entry needs no
  // callsign.
  s.send({R"({"type":"csd","id_type":"dmr","id":3100001,"callsign":"K1AA","name":"Ann"})",
          R"({"type":"csd","id_type":"dmrtg","id":91,"name":"World"})",
          R"({"type":"csd","id_type":"DMR","id":3100002,"callsign":"K2BB","name":"Bob"})"});
  EXPECT_EQ(csdNames(), (std::vector<std::string>{
                            std::to_string(csdIDTypeDMRTG) + ":91::World",
                            std::to_string(csdIDTypeDMR) + ":3100001:K1AA:Ann",
                        }));
}

TEST(Messages, WebAudioSetsTheModeAndButtons) {
  ScriptedSession s;
  ASSERT_TRUE(s.up());
  // Web audio with the mic on selects mic mode and enables the PTT button; with mic_enabled 0 the
  // mode is false and the button is disabled.
  s.send({R"({"type":"webaudio","data":{"enabled":1,"mic_enabled":1,"mic_can_be_disabled":1}})"});
  EXPECT_EQ(s.rec.modes(), (std::vector<bool>{true}));
  EXPECT_EQ(s.f->ui->ptt(), pttButtonState::enabled);
  s.send({R"({"type":"webaudio","data":{"enabled":1,"mic_enabled":0}})"});
  EXPECT_EQ(s.rec.modes(), (std::vector<bool>{true, false}));
  EXPECT_EQ(s.f->ui->ptt(), pttButtonState::disabled);
  // Web audio off on the device: the reconnect check, the buttons stay.
  s.f->ui->switchPage(pageId::mainPage);
  auto ws = s.ws();
  ws->pushText(R"({"type":"webaudio","data":{"enabled":0,"mic_enabled":1}})");
  ASSERT_TRUE(eventuallyHolds([&] { return ws->closed(); }));
  EXPECT_EQ(s.rec.modes(), (std::vector<bool>{true, false}));
  EXPECT_EQ(s.f->ui->ptt(), pttButtonState::disabled);
}

// Runs against the simulated device instead of scripted sockets.
TEST(Requests, RealDeviceSessionFillsTheLogAndSavesMicSettings) {
  panel().clear();
  SessionFixture f;
  Recorder rec;
  wireHooks(*f.conn, rec);
  f.conn->activate(f.uid(), false);
  ASSERT_TRUE(f.connected());
  ASSERT_TRUE(eventuallyHolds([&] {
    return callLogTestAccess::online(callLog()) && !callLogTestAccess::ids(callLog()).empty();
  }));
  EXPECT_FALSE(panel().ids().empty());
  // The web-audio reply: the registry's microphone flag is off.
  ASSERT_TRUE(eventuallyHolds([&] { return !rec.modes().empty(); }));
  EXPECT_EQ(rec.modes().front(), false);

  // The set-up's own "micsettings" reply would otherwise land after the save's.
  ASSERT_TRUE(
      eventuallyHolds([&] { return f.conn->stateCopy().micSettings != connectionMicSettings{}; }));
  connectionMicSettings m{2620001, "K9ZZ", "tx msg", "/P", 1, -2, 3, 4, 1, 1, 12};
  // Discards earlier dialogs so that only the save's confirmation is counted.
  f.dialogs.take();
  f.conn->wsApi().saveMicSettings(m);
  ASSERT_TRUE(f.dialogs.waitFor(1));
  EXPECT_EQ(f.dialogs.lines(), (std::vector<std::string>{"Settings|Settings saved."}));
  EXPECT_EQ(f.conn->stateCopy().micSettings, m);
  std::string data;
  // Keeps the body of the last posted micsettings request.
  for (auto& r : f.device->service().requests())
    if (r.cgi == "micsettings" && r.type == "post") data = r.data;
  // Each field of m maps in order to a JSON key, written in this key order.
  EXPECT_EQ(data,
            R"({"dst_id":2620001,"dst_callsign":"K9ZZ","msg":"tx msg","src_suffix":"/P",)"
            R"("gain_db_to_dmr":1,"gain_db_to_dstar":-2,"gain_db_to_c4fm":3,"gain_db_to_nxdn":4,)"
            R"("private_call":1,"agc_enabled":1,"agc_max_gain_db":12})");
}

TEST(Requests, ToggleMicWithoutASession) {
  SessionFixture f;
  // Before any session no device matches: nothing changes.
  f.conn->wsApi().toggleMic();
  EXPECT_FALSE(f.reg->getMicEnabled(f.uid()));
  f.conn->activate(f.uid(), false);
  ASSERT_TRUE(f.connected());
  // The last set-up request has reached the device: none comes in later.
  ASSERT_TRUE(
      eventuallyHolds([&] { return f.conn->stateCopy().micSettings != connectionMicSettings{}; }));
  // Ends the session, then waits until the link is gone or no longer active.
  f.conn->deactivate();
  ASSERT_TRUE(eventuallyHolds([&] {
    auto l = connectionTestAccess::link(*f.conn);
    return l.link == nullptr || !l.activated;
  }));
  const size_t before = f.device->service().requests().size();
  // Returns once the pool has the request, though nothing can carry it.
  f.conn->wsApi().toggleMic();
  // With no session, toggleMic still flips the registry's flag and saves it.
  EXPECT_TRUE(f.reg->getMicEnabled(f.uid()));
  {
    // The flag was saved: a registry read back from the store has it.
    f.settings->awaitSaves();
    std::string folder = f.dir.path();
    settingsType st([folder] { return FolderResult{folder, {}}; }, f.creds);
    st.load();
    // Default options: only the stored mic flag is read here.
    devicesType again(st, {});
    again.init();
    EXPECT_TRUE(again.getMicEnabled(f.uid()));
  }
  f.conn->wsApi().toggleMic();
  EXPECT_FALSE(f.reg->getMicEnabled(f.uid()));
  // The pool holds no pending adds, yet no request reaches the device.
  EXPECT_EQ(f.pool->waitingAdds(), 0u);
  // Leaves time for a stray request to arrive before the count is compared.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.device->service().requests().size(), before);
}

}  // namespace
}  // namespace kvn
