#include "veru/mic_writer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
                     [&](std::vector<std::uint8_t>) {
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
    w.push(micDataTypeAudio, p);
    {
      std::unique_lock l(m);
      cv.wait(l, [&] { return started; });
    }
    w.push(micDataTypeAudio, p);  // queued
    w.push(micDataTypeAudio, p);  // dropped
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

}  // namespace
}  // namespace kvn
