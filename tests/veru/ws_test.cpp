/*
 * Checks the device session from the wire up: how downlink voice frames become playback bytes, how
 * uplink mic frames are laid out and queued, and how a session behaves across set-up, close codes,
 * odd text and loss. The frame tests call the converters directly with a fresh resampler each. The
 * session tests drive a SessionFixture against a simulated device and read back its pages,
 * dialogs, status and locator hits. ScriptedSession instead swaps the dialer for a ScriptedWs, so
 * the read loop can be fed exact text and binary messages. Many checks poll with eventuallyHolds
 * because the session runs on tasks of its own.
 */
#include "veru/ws.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "audio/resampler.h"
#include "sim/device_control.h"
#include "support/connection_access.h"
#include "support/scripted_websocket.h"
#include "support/session_fixture.h"
#include "veru/connection.h"
#include "veru/mic_writer.h"
#include "veru/voice_frames.h"

namespace kvn {
namespace {

using namespace std::chrono_literals;
using test::eventuallyHolds;
using test::SessionFixture;

// Each int is narrowed to a byte, so only values 0..255 keep their meaning; every caller here
// stays in that range.
std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// The expected playback for 8 kHz samples, through a filter of its own.
std::vector<std::uint8_t> expectedPcm(const std::vector<std::int16_t>& samples) {
  // A fresh filter per call, so the expectation starts from the same state as the resampler handed
  // to convertDownlinkFrame.
  resampler rs;
  std::vector<std::uint8_t> out;
  for (auto s : samples)
    for (auto v : rs.upsampleFrom8kTo48k(s))
      for (int ch = 0; ch < 2; ++ch) {
        // Each 48 kHz value is written twice, once per channel, low byte first; one 8 kHz sample
        // thus yields 6 values × 2 channels × 2 bytes = 24 bytes, matching 3840 bytes for 160
        // samples.
        out.push_back(static_cast<std::uint16_t>(v) & 0xff);
        out.push_back(static_cast<std::uint16_t>(v) >> 8);
      }
  return out;
}

TEST(DownlinkFrame, ConversionTable) {
  struct Case {
    std::vector<std::uint8_t> frame;
    std::optional<std::vector<std::int16_t>> samples;  // none: dropped
  };
  // The first two bytes are a header whose value does not change the output: the cases with 7,7,
  // 0,0 and 9,9 all decode the same way.
  std::vector<std::uint8_t> big = {9, 9};
  std::vector<std::int16_t> bigSamples;
  for (int i = 0; i < 160; ++i) {
    // Samples run from -16000 to 15800 in steps of 200 and are stored high byte first, so the
    // table also covers negative values.
    const auto s = static_cast<std::int16_t>(i * 200 - 16000);
    big.push_back(static_cast<std::uint16_t>(s) >> 8);
    big.push_back(static_cast<std::uint16_t>(s) & 0xff);
    bigSamples.push_back(s);
  }
  // Fewer than two bytes drops the frame; exactly two gives an empty, not dropped, result; samples
  // are read big-endian, so 0x80,0x00 is -32768.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {bytes({7}), std::nullopt},
      {bytes({7, 7}), std::vector<std::int16_t>{}},
      {bytes({0, 0, 0x12, 0x34}), std::vector<std::int16_t>{0x1234}},
      {bytes({0, 0, 0x80, 0x00}), std::vector<std::int16_t>{-32768}},
      // An odd last byte is a sample of its own, of value 0.
      {bytes({0, 0, 0x12, 0x34, 0x56}), std::vector<std::int16_t>{0x1234, 0}},
      {bytes({0, 0, 0x7f}), std::vector<std::int16_t>{0}},
      {big, bigSamples},
  };
  // Each case gets its own resampler so that filter state from one case cannot leak into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame.size());
    resampler rs;
    auto out = convertDownlinkFrame(c.frame, rs);
    ASSERT_EQ(out.has_value(), c.samples.has_value());
    if (out) {
      EXPECT_EQ(*out, expectedPcm(*c.samples));
    }
  }
  resampler rs;
  // 160 samples upsampled by 6 into two 16-bit channels: 160 × 6 × 2 × 2 = 3840 bytes.
  EXPECT_EQ(convertDownlinkFrame(big, rs)->size(), 3840u);
}

TEST(DownlinkFrame, FilterStateCarriesAcrossFrames) {
  resampler one, two;
  // Two samples in one frame must match the same two samples split over two frames on one
  // resampler, which only holds if the filter keeps its state between calls.
  auto a = convertDownlinkFrame(bytes({0, 0, 0x40, 0, 0x40, 0}), one);
  auto b1 = convertDownlinkFrame(bytes({0, 0, 0x40, 0}), two);
  auto b2 = convertDownlinkFrame(bytes({0, 0, 0x40, 0}), two);
  b1->insert(b1->end(), b2->begin(), b2->end());
  EXPECT_EQ(*a, *b1);
}

TEST(UplinkFrame, Bytes) {
  // The layout is a type byte then a big-endian length then the payload: an end frame is 1,0,0,
  // and a 960-byte audio frame starts 0, 3, 192 since 960 is 0x03C0.
  EXPECT_EQ(encodeMicFrame(micDataTypeAudioEnd, {}), bytes({1, 0, 0}));
  std::vector<std::uint8_t> payload(960, 0xab);
  auto f = encodeMicFrame(micDataTypeAudio, payload);
  ASSERT_EQ(f.size(), 963u);
  EXPECT_EQ(std::vector<std::uint8_t>(f.begin(), f.begin() + 3), bytes({0, 3, 192}));
  EXPECT_EQ(f[962], 0xab);
}

// A writer whose network write the test holds up.
struct HeldWriter {
  // m and cv are declared before w, so they are built before the writer and outlive it when
  // members are destroyed in reverse order.
  std::mutex m;
  std::condition_variable cv;
  bool open = false, started = false;
  std::vector<std::vector<std::uint8_t>> written;
  std::vector<std::string> logs;
  // The first argument, 3, is the queue size the test below relies on: three frames wait while one
  // is being written.
  micFrameWriter w{3,
                   [this](std::uint64_t, std::span<const std::uint8_t> f) {
                     std::unique_lock l(m);
                     started = true;
                     cv.notify_all();
                     // The write blocks here until the test sets open, so pushes made meanwhile
                     // pile up in the queue.
                     cv.wait(l, [&] { return open; });
                     written.emplace_back(f.begin(), f.end());
                   },
                   [this](std::string_view line) {
                     std::lock_guard g(m);
                     logs.emplace_back(line);
                   }};
};

TEST(MicWriter, KeepsOrderAndDropsOnlyAudioWhenFull) {
  HeldWriter h;
  auto p = [](int v) { return std::vector<std::uint8_t>{static_cast<std::uint8_t>(v)}; };
  // Frame 1 is pushed alone and the test waits for started, so it has left the queue before 2 to 6
  // arrive.
  h.w.push(0, micDataTypeAudio, p(1));
  {
    std::unique_lock l(h.m);
    h.cv.wait(l, [&] { return h.started; });
  }
  // 1 is in its write; 2, 3, 4 fill the queue; 5 and 6 are dropped; each
  // end frame takes the place of the oldest audio frame.
  for (int i = 2; i <= 6; ++i) h.w.push(0, micDataTypeAudio, p(i));
  // The first end frame evicts 2 and the second evicts 3, leaving 4, end, end behind frame 1 in
  // the write.
  h.w.push(0, micDataTypeAudioEnd, {});
  h.w.push(0, micDataTypeAudioEnd, {});
  {
    std::lock_guard g(h.m);
    h.open = true;
  }
  h.cv.notify_all();
  // The expectations read written right after this call, so they rely on drain returning only once
  // the queued frames have gone through the write.
  h.w.drain();
  std::lock_guard g(h.m);
  EXPECT_EQ(h.written,
            (std::vector<std::vector<std::uint8_t>>{bytes({0, 0, 1, 1}), bytes({0, 0, 1, 4}),
                                                    bytes({1, 0, 0}), bytes({1, 0, 0})}));
  // Four audio frames are lost in all (5 and 6 refused, 2 and 3 evicted), yet only one log line is
  // expected.
  EXPECT_EQ(h.w.dropped(), 4u);
  EXPECT_EQ(h.logs.size(), 1u);
}

TEST(SessionTest, SetUpRequestsAndStatusLines) {
  SessionFixture f;
  f.conn->activate(f.uid(), false);
  ASSERT_TRUE(f.connected());
  auto s = *f.ui->lastStatus();
  EXPECT_EQ(s.state, (stateCodeText{"Connected", {0, 128, 0, 255}}));
  EXPECT_EQ(s.profile, "Home");
  EXPECT_EQ(s.connector, "Homebrew/MMDVM");
  EXPECT_EQ(s.connectedTo, "master.example.test");
  EXPECT_EQ(s.hostname, sim::plusName);
  // The set-up requests reach the device asynchronously, so the test waits for at least four
  // before checking their order.
  ASSERT_TRUE(eventuallyHolds([&] { return f.device->service().requests().size() >= 4; }));
  std::vector<std::string> cgis;
  for (auto& r : f.device->service().requests()) cgis.push_back(r.cgi);
  EXPECT_EQ(cgis, (std::vector<std::string>{"check", "webaudio", "cpsettings", "micsettings"}));
}

TEST(SessionTest, OldFirmwareEndsTheSession) {
  SessionFixture f;
  // Version 26 is one below the minimum the error text names, so set-up must refuse it.
  f.device->service().setFwver(26);
  f.conn->activate(f.uid(), false);
  ASSERT_TRUE(f.dialogs.waitFor(2));
  auto lines = f.infoLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
      "Error|Can't connect to device:\n\nDevice firmware needs to be minimum v27.\n\n"));
  ASSERT_TRUE(eventuallyHolds([&] { return f.ui->pages().back() == "main"; }));
  EXPECT_FALSE(f.conn->isActivated());
}

TEST(SessionTest, LossOnTheConnectPageReconnectsOnce) {
  SessionFixture f;
  f.conn->activate(f.uid(), false);
  ASSERT_TRUE(f.connected());
  ASSERT_EQ(f.locatorHits(), 1u);
  // The pinger's time-out, then the read loop's end: one reconnect.
  f.conn->reconnectIfNeeded();
  f.device->service().closeSessions(1000);
  ASSERT_TRUE(eventuallyHolds([&] { return f.device->service().sessionsStarted() == 2; }));
  ASSERT_TRUE(f.connected());
  // false is passed here, unlike the tests where no reconnect follows.
  ASSERT_TRUE(test::attemptTasksEnded(false));
  EXPECT_EQ(f.locatorHits(), 2u);
  EXPECT_EQ(f.ui->pages(), (std::vector<std::string>{"connect", "main", "connect"}));
  EXPECT_EQ(f.loadingTitles(), (std::vector<std::string>{"Connecting...", "Reconnecting..."}));
  EXPECT_TRUE(f.infoLines().empty());
}

TEST(SessionTest, CloseCodeOtherThan4000Reconnects) {
  SessionFixture f;
  f.conn->activate(f.uid(), false);
  ASSERT_TRUE(f.connected());
  f.device->service().closeSessions(1000);
  ASSERT_TRUE(eventuallyHolds([&] { return f.device->service().sessionsStarted() == 2; }));
  ASSERT_TRUE(f.connected());
  EXPECT_EQ(f.locatorHits(), 2u);
}

TEST(SessionTest, CloseCode4000ShowsItsDialogAndDoesNotReconnect) {
  SessionFixture f;
  f.conn->activate(f.uid(), false);
  ASSERT_TRUE(f.connected());
  f.device->service().closeSessions(4000);
  ASSERT_TRUE(f.dialogs.waitFor(2));
  ASSERT_TRUE(test::attemptTasksEnded());
  auto lines = f.infoLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
      "Error|Can't connect to device:\n\nConnection is used from another location.\n\n"));
  // The error dialog's close of the page, then close code 4000's own.
  EXPECT_EQ(f.ui->pages(), (std::vector<std::string>{"connect", "main", "main"}));
  EXPECT_EQ(f.locatorHits(), 1u);
  // The link is read through a test accessor to show the 4000 teardown cleared it and left the
  // connection inactive.
  auto l = connectionTestAccess::link(*f.conn);
  EXPECT_FALSE(l.activated);
  EXPECT_EQ(l.link, nullptr);
}

// The longest wait for a mutex, seen from a task that takes it every
// millisecond while the probe runs.
class HoldProbe {
 public:
  // Members initialize in declaration order, so stop_ and longest_ exist before task_ starts
  // running the loop.
  explicit HoldProbe(Mutex& m)
      : task_([this, &m] {
          while (!stop_) {
            const auto t0 = std::chrono::steady_clock::now();
            { std::lock_guard g(m); }
            // Only the time spent waiting to take the mutex is measured; the 1 ms sleep keeps the
            // probe from holding it often.
            longest_ = std::max(longest_, std::chrono::steady_clock::now() - t0);
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  // Stopping in the destructor joins the task before stop_ and longest_ are destroyed.
  ~HoldProbe() { longest(); }
  std::chrono::steady_clock::duration longest() {
    stop_ = true;
    // longest_ is a plain field; reading it after join is ordered after every write the task made.
    if (task_.joinable()) task_.join();
    return longest_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::chrono::steady_clock::duration longest_{};
  std::thread task_;
};

// Writes pings on the session, as the pinger does, until it goes.
class PingWriter {
 public:
  // As in HoldProbe, task_ is the last member, so stop_ is ready before the loop starts.
  explicit PingWriter(connectionType& c)
      : task_([this, &c] {
          while (!stop_) {
            (void)c.writePing();
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  ~PingWriter() {
    stop_ = true;
    task_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread task_;
};

// Kept short so a teardown that waits for the close to time out still ends well inside the test's
// bounds.
constexpr auto kCloseTimeout = 200ms;

test::sessionFixtureOptions shortCloseTimeout() {
  test::sessionFixtureOptions o;
  // The dialer only shortens closeTimeout and then dials as usual, so everything else about the
  // connection is unchanged.
  o.dialer = [](const std::string& url, WsDialOptions d) {
    d.closeTimeout = kCloseTimeout;
    return wsDial(url, d);
  };
  return o;
}

// However the device hangs up after its close 4000 (a reset at once, or the
// link left open), the code counts, the teardown ends within the close
// time-out, and nobody waits long for the connection's mutex meanwhile.
TEST(SessionTest, CloseCode4000CountsHoweverTheDeviceHangsUp) {
  // reset ends the link at once; hold-open leaves it open, so the teardown can only end by the
  // close time-out.
  for (const char* command : {"close 4000 reset", "close 4000 hold-open"}) {
    SCOPED_TRACE(command);
    sim::DeviceCommand close;
    ASSERT_EQ(sim::parseDeviceCommand(command, close), "");
    SessionFixture f(shortCloseTimeout());
    f.conn->activate(f.uid(), false);
    ASSERT_TRUE(f.connected());
    std::chrono::steady_clock::duration longestHold;
    std::chrono::steady_clock::duration teardown;
    {
      HoldProbe probe(connectionTestAccess::mutexOf(*f.conn));
      PingWriter pings(*f.conn);
      const auto start = std::chrono::steady_clock::now();
      sim::applyDeviceCommand(f.device->service(), close);
      ASSERT_TRUE(f.dialogs.waitFor(2, 3s));
      ASSERT_TRUE(eventuallyHolds([&] { return f.conn->currentConn() == nullptr; }, 3s));
      teardown = std::chrono::steady_clock::now() - start;
      longestHold = probe.longest();
    }
    // The 300 ms over kCloseTimeout is slack for scheduling; a teardown that waited on anything
    // longer would fail here.
    EXPECT_LT(teardown, kCloseTimeout + 300ms);
    // Pings are written throughout the teardown, so a step that held the connection's mutex across
    // the close wait would show up as a long hold.
    EXPECT_LT(longestHold, 50ms);
    auto lines = f.infoLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(
        "Error|Can't connect to device:\n\nConnection is used from another location.\n\n"));
    ASSERT_TRUE(test::attemptTasksEnded());
    EXPECT_EQ(f.ui->pages(), (std::vector<std::string>{"connect", "main", "main"}));
    EXPECT_EQ(f.locatorHits(), 1u);
    EXPECT_FALSE(f.conn->isActivated());
  }
}

// The device sees a clean end when the user leaves the session.
TEST(SessionTest, DeactivationEndsTheSessionWithACloseFrame) {
  SessionFixture f(shortCloseTimeout());
  f.conn->activate(f.uid(), false);
  ASSERT_TRUE(f.connected());
  f.conn->deactivate();
  ASSERT_TRUE(eventuallyHolds([&] { return !f.device->service().clientCloseCodes().empty(); }, 3s));
  // 1000 is the normal closure code, as opposed to the device-sent 4000 and 1001 handled
  // elsewhere.
  EXPECT_EQ(f.device->service().clientCloseCodes(), std::vector<int>{1000});
}

// Radio text with bytes that are not UTF-8, or with a lone surrogate
// escape, is read with U+FFFD in their place; the session goes on.
TEST(SessionTest, OddTextFromTheDeviceIsHandledAsUsual) {
  struct Case {
    std::string message, connectedTo;
  } cases[] = {
      {"{\"type\":\"connectedto\",\"to\":\"Jos\xe9 DL1ABC\"}", "Jos\uFFFD DL1ABC"},
      {R"({"type":"connectedto","to":"A\ud800B"})", "A\uFFFDB"},
      {R"({"type":"connectedto","to":"\ud83d\udcfb ok"})", "\U0001F4FB ok"},
  };
  std::vector<std::string> logs;
  std::mutex logMutex;
  test::sessionFixtureOptions o;
  o.log = [&](std::string_view l) {
    std::lock_guard g(logMutex);
    logs.emplace_back(l);
  };
  SessionFixture f(o);
  f.conn->activate(f.uid(), false);
  ASSERT_TRUE(f.connected());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connectedTo);
    ASSERT_TRUE(f.device->service().sendMessage(c.message));
    EXPECT_TRUE(
        eventuallyHolds([&] { return f.conn->stateCopy().connectedTo == c.connectedTo; }, 3s));
  }
  // One session and one locator hit show the odd text caused no reconnect.
  EXPECT_EQ(f.device->service().sessionsStarted(), 1u);
  EXPECT_EQ(f.locatorHits(), 1u);
  std::lock_guard g(logMutex);
  // The message after << is only built when the check fails, and then logs is not empty, so
  // front() has an element.
  EXPECT_TRUE(logs.empty()) << logs.front();
}

// A rebooting or powering-down device closes the page itself; when it then
// goes away (1001), nothing dials it again.
TEST(SessionTest, RebootAndPowerDownCloseThePageWithoutAReconnect) {
  struct Case {
    const char* command;  // the simulator's, sending state 16 or 17
    const char* line;
  } cases[] = {{"reboot", "Connection closed|The device is rebooting."},
               {"power-down", "Connection closed|The device has been powered down."}};
  for (const Case& c : cases) {
    SessionFixture f;
    f.conn->activate(f.uid(), false);
    ASSERT_TRUE(f.connected());
    sim::DeviceCommand command;
    ASSERT_EQ(sim::parseDeviceCommand(c.command, command), "");
    sim::applyDeviceCommand(f.device->service(), command);
    ASSERT_TRUE(f.dialogs.waitFor(2)) << c.command;
    EXPECT_EQ(f.infoLines(), std::vector<std::string>{c.line});
    EXPECT_EQ(f.ui->pages().back(), "main");
    // 1001 arrives after the page is already closed; the checks below expect no second dial and no
    // extra page switch.
    f.device->service().closeSessions(1001);
    ASSERT_TRUE(eventuallyHolds([&] { return f.conn->currentConn() == nullptr; }));
    ASSERT_TRUE(test::attemptTasksEnded());
    EXPECT_EQ(f.ui->pages(), (std::vector<std::string>{"connect", "main"}));
    EXPECT_EQ(f.locatorHits(), 1u) << c.command;
    EXPECT_EQ(f.device->service().sessionsStarted(), 1u);
    EXPECT_FALSE(f.conn->isActivated());
  }
}

TEST(SessionTest, LossAfterGoingBackDoesNotReconnect) {
  SessionFixture f;
  f.conn->activate(f.uid(), false);
  ASSERT_TRUE(f.connected());
  f.conn->deactivate();  // the back button
  // The page switch comes after deactivate, so by the time the session goes the connection is no
  // longer activated.
  f.ui->switchPage(pageId::mainPage);
  ASSERT_TRUE(eventuallyHolds([&] { return f.conn->currentConn() == nullptr; }));
  ASSERT_TRUE(test::attemptTasksEnded());
  EXPECT_EQ(f.ui->pages(), (std::vector<std::string>{"connect", "main"}));
  EXPECT_EQ(f.locatorHits(), 1u);
  EXPECT_EQ(f.device->service().sessionsStarted(), 1u);
}

TEST(SessionTest, MicFramesReachTheDeviceInOrder) {
  SessionFixture f;
  f.conn->activate(f.uid(), false);
  ASSERT_TRUE(f.connected());
  std::vector<std::uint8_t> payload(960, 0x11);
  // Frames pass through the connection's mic writer; the device sees them in push order.
  f.conn->sendMicData(micDataTypeAudio, payload);
  f.conn->sendMicData(micDataTypeAudioEnd, {});
  ASSERT_TRUE(eventuallyHolds([&] { return f.device->service().uplink().size() >= 2; }));
  auto up = f.device->service().uplink();
  EXPECT_EQ(up[0].type, 0);
  EXPECT_EQ(up[0].length, 960);
  EXPECT_EQ(up[0].payload, std::string(960, '\x11'));
  EXPECT_EQ(up[1].type, 1);
  EXPECT_EQ(up[1].length, 0);
}

using test::ScriptedWs;

struct ScriptedSession {
  // The first dial hands out this ws so the test can feed it; it is declared before f and so
  // outlives the fixture's tasks.
  std::shared_ptr<ScriptedWs> ws = std::make_shared<ScriptedWs>();
  std::mutex m;
  std::string url, subprotocol;
  int dials = 0;
  std::unique_ptr<SessionFixture> f;
  ScriptedSession() {
    test::sessionFixtureOptions o;
    // The dialer may run on the session's own task, so url, subprotocol and dials are written
    // under m.
    o.dialer = [this](const std::string& u, const WsDialOptions& d) {
      std::lock_guard g(m);
      url = u;
      subprotocol = d.subprotocol;
      // A redial gets a connection of its own, so a reconnect comes to rest.
      auto conn = dials++ == 0 ? ws : std::make_shared<ScriptedWs>();
      return WsDialResult{WsFailure::None, {}, 0, conn};
    };
    f = std::make_unique<SessionFixture>(o);
    f->conn->activate(f->uid(), false);
  }
  // Waits until the newest page is connect, which the tests take as the session being up on the
  // scripted socket.
  bool up() {
    return eventuallyHolds([&] {
      auto p = f->ui->pages();
      return !p.empty() && p.back() == "connect";
    });
  }
};

TEST(ReadLoop, DialsTheJwtPathWithTheSubprotocol) {
  ScriptedSession s;
  ASSERT_TRUE(s.up());
  // Taken because the dialer wrote url and subprotocol under the same mutex.
  std::lock_guard g(s.m);
  EXPECT_EQ(s.url, "ws://" + s.f->device->address() + "/" + s.f->device->service().lastJwt());
  EXPECT_EQ(s.subprotocol, "zephnodev");
}

TEST(ReadLoop, DispatchesByExactTypeWithTheKeyInAnyCase) {
  ScriptedSession s;
  ASSERT_TRUE(s.up());
  s.ws->pushText(R"({"type":"State","state":5})");
  s.ws->pushText(R"({"type":"foo"})");
  s.ws->pushText(R"({"x":1})");
  // The key is matched in any case, so this upper-case TYPE sets state 12, the value checked
  // below.
  s.ws->pushText(R"({"TYPE":"state","state":12})");
  // An empty to is shown as N/A, and read_only 2 counts as true.
  s.ws->pushText(R"({"type":"connectedto","to":"","server":"","read_only":2})");
  ASSERT_TRUE(eventuallyHolds([&] {
    auto st = s.f->conn->stateCopy();
    return st.stateCode == 12 && st.connectedTo == "N/A";
  }));
  EXPECT_TRUE(s.f->conn->stateCopy().readOnly);
  s.ws->pushText(R"({"type":"connector","id":6})");
  s.ws->pushText(R"({"type":"state","state":14})");
  ASSERT_TRUE(eventuallyHolds([&] {
    auto st = s.f->ui->lastStatus();
    return st && st->state.text == "Waiting for client connection";
  }));
  EXPECT_EQ(s.f->ui->lastStatus()->connector, "Korvane IP Connector Server");
  // None of these messages, known or not, ends the read loop.
  EXPECT_FALSE(s.ws->closed());
}

TEST(ReadLoop, UndecodableMessagesEndTheLoopWithAReconnect) {
  // A type that is a number, text that is not JSON and a fractional state each fail to decode.
  for (std::string bad : {R"({"type":5})", "not json", R"({"type":"state","state":1.5})"}) {
    SCOPED_TRACE(bad);
    ScriptedSession s;
    ASSERT_TRUE(s.up());
    s.ws->pushText(bad);
    // Until the reconnect is up: no attempt is left in flight at the end.
    ASSERT_TRUE(eventuallyHolds([&] {
      return s.f->locatorHits() == 2 &&
             s.f->ui->pages() == std::vector<std::string>{"connect", "main", "connect"};
    }));
    EXPECT_TRUE(s.ws->closed());
  }
}

TEST(ReadLoop, VoiceFramesUnlessMuted) {
  ScriptedSession s;
  ASSERT_TRUE(s.up());
  s.ws->pushBinary(bytes({0, 0, 0x10, 0}));
  // One byte is too short and is dropped; two bytes give an empty frame, which is still written,
  // so two writes result.
  s.ws->pushBinary(bytes({0}));
  s.ws->pushBinary(bytes({0, 0}));
  ASSERT_TRUE(eventuallyHolds([&] { return s.f->sink->writes().size() == 2; }));
  s.f->reg->setMute(s.f->uid(), true);
  s.ws->pushBinary(bytes({0, 0, 0x10, 0}));
  // Used as a marker: once state 3 is seen, the muted frame sent before it has been read.
  s.ws->pushText(R"({"type":"state","state":3})");
  ASSERT_TRUE(eventuallyHolds([&] { return s.f->conn->stateCopy().stateCode == 3; }));
  s.f->reg->setMute(s.f->uid(), false);
  s.ws->pushBinary(bytes({0, 0, 0x10, 0}));
  ASSERT_TRUE(eventuallyHolds([&] { return s.f->sink->writes().size() == 3; }));
  auto w = s.f->sink->writes();
  // The muted frame left the filter where it was.
  resampler rs;
  auto first = convertDownlinkFrame(bytes({0, 0, 0x10, 0}), rs);
  auto second = convertDownlinkFrame(bytes({0, 0, 0x10, 0}), rs);
  EXPECT_EQ(w[0], *first);
  EXPECT_TRUE(w[1].empty());
  EXPECT_EQ(w[2], *second);
}

}  // namespace
}  // namespace kvn
