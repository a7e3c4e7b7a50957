#include "veru/mic_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/connection_access.h"
#include "support/scripted_websocket.h"
#include "support/session_fixture.h"

namespace kvn {
namespace {

int threadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// The audio thread only queues: the writer task exists before the first
// frame and the drop notice is written from that task, not the pusher's.
TEST(MicWriterThreads, TheAudioThreadNeitherStartsTheTaskNorLogs) {
  const int before = threadsNamed("kvn-mic-writer");
  std::mutex m;
  std::condition_variable cv;
  bool open = false, started = false;
  std::vector<std::thread::id> logThreads;
  {
    micFrameWriter w{1,
                     [&](std::uint64_t, std::span<const std::uint8_t>) {
                       std::unique_lock l(m);
                       started = true;
                       cv.notify_all();
                       cv.wait(l, [&] { return open; });
                     },
                     [&](std::string_view) {
                       std::lock_guard g(m);
                       logThreads.push_back(std::this_thread::get_id());
                     }};
    EXPECT_EQ(threadsNamed("kvn-mic-writer"), before + 1);

    const std::vector<std::uint8_t> p{1};
    w.push(0, micDataTypeAudio, p);
    {
      std::unique_lock l(m);
      cv.wait(l, [&] { return started; });
    }
    w.push(0, micDataTypeAudio, p);  // queued
    w.push(0, micDataTypeAudio, p);  // dropped
    {
      std::lock_guard g(m);
      EXPECT_TRUE(logThreads.empty());
      open = true;
    }
    cv.notify_all();
    w.drain();
    EXPECT_EQ(w.dropped(), 1u);
  }
  ASSERT_EQ(logThreads.size(), 1u);
  EXPECT_NE(logThreads[0], std::this_thread::get_id());
}

// Frames pushed while the writer task is held up in its first write; what
// the queue of three lets through, in order, is what reaches the network.
struct OverflowCase {
  const char* name;
  std::string pushed;   // a audio, e end; the first one is the held-up write
  std::string written;  // in order, the held-up one first
  size_t dropped;
};

class MicWriterOverflow : public ::testing::TestWithParam<OverflowCase> {};

TEST_P(MicWriterOverflow, DropsOnlyAudioFrames) {
  std::mutex m;
  std::condition_variable cv;
  bool open = false, held = false;
  std::string written;
  micFrameWriter w{3,
                   [&](std::uint64_t, std::span<const std::uint8_t> f) {
                     std::unique_lock l(m);
                     // The payload's one byte tells the frames apart.
                     written += static_cast<char>(f[3]);
                     held = true;
                     cv.notify_all();
                     cv.wait(l, [&] { return open; });
                   },
                   [](std::string_view) {}};
  const std::string pushed = GetParam().pushed;
  for (size_t i = 0; i < pushed.size(); ++i) {
    // Upper case for end frames, so the order shows which is which.
    const bool end = pushed[i] == 'e';
    const std::uint8_t tag = static_cast<std::uint8_t>((end ? 'A' : 'a') + i);
    w.push(0, end ? micDataTypeAudioEnd : micDataTypeAudio, std::span(&tag, 1));
    if (i == 0) {
      std::unique_lock l(m);
      cv.wait(l, [&] { return held; });
    }
  }
  {
    std::lock_guard l(m);
    open = true;
  }
  cv.notify_all();
  w.drain();
  EXPECT_EQ(written, GetParam().written);
  EXPECT_EQ(w.dropped(), GetParam().dropped);
}

INSTANTIATE_TEST_SUITE_P(Table, MicWriterOverflow,
                         ::testing::Values(OverflowCase{"Fits", "aaae", "abcD", 0},
                                           OverflowCase{"AudioBeyondIsDropped", "aaaaa", "abcd", 1},
                                           OverflowCase{"EndTakesTheOldestAudioPlace", "aaaae",
                                                        "acdE", 1},
                                           OverflowCase{"EarlierEndsStay", "aeaae", "aBdE", 1},
                                           OverflowCase{"OnlyEndsWaiting", "aeeee", "aBCD", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A session's end drops what it left waiting; the next session's frames go
// out as usual, each with the session it was pushed for.
TEST(MicWriter, ClearDropsTheWaitingFrames) {
  std::mutex m;
  std::condition_variable cv;
  bool open = false, held = false;
  std::vector<std::pair<std::uint64_t, size_t>> written;
  micFrameWriter w{4,
                   [&](std::uint64_t session, std::span<const std::uint8_t> f) {
                     std::unique_lock l(m);
                     written.emplace_back(session, f.size());
                     held = true;
                     cv.notify_all();
                     cv.wait(l, [&] { return open; });
                   },
                   [](std::string_view) {}};
  const std::vector<std::uint8_t> payload(2000, 7);  // cut to one uplink frame
  w.push(1, micDataTypeAudio, payload);
  {
    std::unique_lock l(m);
    cv.wait(l, [&] { return held; });
  }
  w.push(1, micDataTypeAudio, payload);
  w.push(1, micDataTypeAudioEnd, {});
  w.clear();
  w.push(2, micDataTypeAudioEnd, {});
  {
    std::lock_guard l(m);
    open = true;
  }
  cv.notify_all();
  w.drain();
  EXPECT_EQ(written, (std::vector<std::pair<std::uint64_t, size_t>>{{1, 963}, {2, 3}}));
  EXPECT_EQ(w.dropped(), 0u);
}

// Opens when the test says so; tells when the first caller is waiting.
class Gate {
 public:
  void pass() {
    std::unique_lock l(m_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
  }
  void waitEntered() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return entered_; });
  }
  void open() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};

// Keeps every binary frame written; the first one can be held up.
class StallingWs : public test::ScriptedWs {
 public:
  explicit StallingWs(Gate* stall = nullptr) : stall_(stall) {}
  Error writeBinary(std::span<const uint8_t> b) override {
    bool first;
    {
      std::lock_guard l(m_);
      binaries_.emplace_back(b.begin(), b.end());
      first = binaries_.size() == 1;
    }
    if (first && stall_) stall_->pass();
    return {};
  }
  std::vector<std::vector<std::uint8_t>> binaries() {
    std::lock_guard l(m_);
    return binaries_;
  }

 private:
  Gate* stall_;
  std::mutex m_;
  std::vector<std::vector<std::uint8_t>> binaries_;
};

// Frames still waiting when their session ends belong to it: the next
// session's WebSocket never carries them, even when the writer task had
// already taken one before the session changed.
TEST(MicWriterSession, FramesOfAnEndedSessionNeverReachTheNext) {
  Gate stall, logHeld;
  auto ws1 = std::make_shared<StallingWs>(&stall);
  auto ws2 = std::make_shared<StallingWs>();
  std::atomic<int> dials{0};
  test::sessionFixtureOptions o;
  o.micQueueFrames = 2;
  o.dialer = [&](const std::string&, const WsDialOptions&) {
    std::shared_ptr<WebSocket> ws = dials++ == 0 ? ws1 : ws2;
    return WsDialResult{WsFailure::None, {}, 0, ws};
  };
  o.log = [&](std::string_view line) {
    if (line.find("dropping microphone audio") != std::string_view::npos) logHeld.pass();
  };
  test::SessionFixture f(o);
  auto onConnectPage = [&] {
    return test::eventuallyHolds([&] {
      auto p = f.ui->pages();
      return !p.empty() && p.back() == "connect";
    });
  };
  f.conn->activate(f.uid(), false);
  ASSERT_TRUE(onConnectPage());

  const std::vector<std::uint8_t> payload(960, 0x22);
  f.conn->sendMicData(micDataTypeAudio, payload);  // its write stalls
  stall.waitEntered();
  for (int i = 0; i < 3; ++i) f.conn->sendMicData(micDataTypeAudio, payload);  // the last dropped
  stall.open();
  logHeld.waitEntered();  // the writer task holds the next frame of session 1

  f.conn->deactivate();
  f.ui->switchPage(pageId::mainPage);
  f.conn->activate(f.uid(), false);
  ASSERT_TRUE(test::eventuallyHolds([&] {
    auto l = connectionTestAccess::link(*f.conn);
    return l.activated && l.link == ws2;
  }));
  logHeld.open();

  // A frame of the new session behind them: once it is out, so are they.
  f.conn->sendMicData(micDataTypeAudioEnd, {});
  ASSERT_TRUE(test::eventuallyHolds([&] { return !ws2->binaries().empty(); }));
  f.conn->sendMicData(micDataTypeAudioEnd, {});
  ASSERT_TRUE(test::eventuallyHolds([&] { return ws2->binaries().size() >= 2; }));
  const std::vector<std::uint8_t> end{1, 0, 0};
  EXPECT_EQ(ws2->binaries(), (std::vector<std::vector<std::uint8_t>>{end, end}));
}

}  // namespace
}  // namespace kvn
