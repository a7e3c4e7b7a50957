/*
 * Drives dejitterQueue with a clock the fixture sets by hand, so each read and write happens at an
 * exact offset from t0. The tests pin the queue's states: closed until a write, opening for one
 * second after that first write, then opened until a read empties it, when it closes again. They
 * also pin how many bytes it stores, the order of bytes as the store wraps, and what reset
 * discards.
 */
#include "audio/dejitter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace kvn {
namespace {

using namespace std::chrono_literals;

class DejitterQueueTest : public ::testing::Test {
 protected:
  // The queue asks this lambda for the time, so writeAt and readAt move the queue's clock just by
  // setting t.
  DejitterQueueTest() : q([this] { return t; }) { q.init(); }

  // Bytes 0, 1, 2, ... (mod 251, so wrapping offsets show up).
  static std::vector<std::uint8_t> pattern(std::size_t n, std::size_t from = 0) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((from + i) % 251);
    return v;
  }
  void writeAt(std::chrono::nanoseconds at, const std::vector<std::uint8_t>& bytes) {
    t = t0 + at;
    q.write(bytes);
  }
  // Reads n bytes into a buffer pre-filled with 0xEE, like the device's silence.
  std::vector<std::uint8_t> readAt(std::chrono::nanoseconds at, std::size_t n,
                                   std::size_t* copied = nullptr) {
    t = t0 + at;
    std::vector<std::uint8_t> buf(n, 0xEE);
    const std::size_t c = q.read(buf);
    if (copied) *copied = c;
    return buf;
  }

  const std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::time_point{} + 1h;
  std::chrono::steady_clock::time_point t = t0;
  dejitterQueue q;
};

TEST_F(DejitterQueueTest, ClosedQueueCopiesNothing) {
  std::size_t copied = 1;
  EXPECT_EQ(readAt(5s, 16, &copied), std::vector<std::uint8_t>(16, 0xEE));
  EXPECT_EQ(copied, 0u);
  EXPECT_EQ(q.getState(), dejitterQueueStateClosed);
}

TEST_F(DejitterQueueTest, PlaysOneSecondAfterTheFirstWrite) {
  writeAt(0s, pattern(3840));
  EXPECT_EQ(q.getState(), dejitterQueueStateOpening);
  std::size_t copied = 1;
  EXPECT_EQ(readAt(999ms, 960, &copied), std::vector<std::uint8_t>(960, 0xEE));
  EXPECT_EQ(copied, 0u);
  // The delay runs from the first write: at 1s - 1ns nothing is copied yet; at exactly 1s the
  // bytes are copied and the queue opens.
  EXPECT_EQ(readAt(1s - 1ns, 960, &copied), std::vector<std::uint8_t>(960, 0xEE));
  EXPECT_EQ(q.getState(), dejitterQueueStateOpening);
  EXPECT_EQ(readAt(1000ms, 960, &copied), pattern(960));
  EXPECT_EQ(copied, 960u);
  EXPECT_EQ(q.getState(), dejitterQueueStateOpened);
  // Once opened, reads play at once.
  EXPECT_EQ(readAt(1000ms, 960), pattern(960, 960));
}

TEST_F(DejitterQueueTest, LaterWritesDoNotMoveTheStart) {
  writeAt(0s, pattern(960));
  // Written while the queue is opening, this second burst joins the first without restarting the
  // delay, so both come out together at 1s.
  writeAt(500ms, pattern(960, 960));
  EXPECT_EQ(readAt(999ms, 1920), std::vector<std::uint8_t>(1920, 0xEE));
  EXPECT_EQ(readAt(1s, 1920), pattern(1920));
}

TEST_F(DejitterQueueTest, ShortReadLeavesTheRestAndCloses) {
  writeAt(0s, pattern(960));
  std::size_t copied = 0;
  // Asked for 3840 bytes with 960 stored, read copies the 960, leaves the rest of the buffer
  // untouched and closes the emptied queue.
  const auto buf = readAt(2s, 3840, &copied);
  EXPECT_EQ(copied, 960u);
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 960), pattern(960));
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin() + 960, buf.end()),
            std::vector<std::uint8_t>(2880, 0xEE));
  EXPECT_EQ(q.getState(), dejitterQueueStateClosed);

  // The next burst waits its own second.
  writeAt(3s, pattern(960));
  EXPECT_EQ(readAt(3999ms, 960), std::vector<std::uint8_t>(960, 0xEE));
  EXPECT_EQ(readAt(4s, 960), pattern(960));
}

TEST_F(DejitterQueueTest, ReadOfExactlyTheStoredAmountCloses) {
  writeAt(0s, pattern(1920));
  // The queue closes on the read that takes its last byte, not on a later read that finds it
  // empty.
  EXPECT_EQ(readAt(1s, 960), pattern(960));
  EXPECT_EQ(q.getState(), dejitterQueueStateOpened);
  EXPECT_EQ(readAt(1s, 960), pattern(960, 960));
  EXPECT_EQ(q.getState(), dejitterQueueStateClosed);
}

TEST_F(DejitterQueueTest, OverflowKeepsTheOldestBytes) {
  // Of 400000 bytes only the first 384000 are stored, and the later write is dropped whole. So the
  // 384000 read back are the oldest bytes, and the last 16000 of the buffer stay untouched.
  writeAt(0s, pattern(400000));
  writeAt(0s, pattern(4, 7));  // full: stores nothing
  std::size_t copied = 0;
  const auto all = readAt(1s, 400000, &copied);
  EXPECT_EQ(copied, 384000u);
  EXPECT_EQ(std::vector<std::uint8_t>(all.begin(), all.begin() + 384000), pattern(384000));
  EXPECT_EQ(std::vector<std::uint8_t>(all.begin() + 384000, all.end()),
            std::vector<std::uint8_t>(16000, 0xEE));
  EXPECT_EQ(q.getState(), dejitterQueueStateClosed);
}

TEST_F(DejitterQueueTest, RingWrapsAroundInOrder) {
  // Keep the ring nearly full while its start moves past the end.
  writeAt(0s, pattern(380160));
  std::size_t written = 380160, readOut = 0;
  for (int i = 0; i < 300; ++i) {
    writeAt(1s, pattern(3840, written));
    written += 3840;
    ASSERT_EQ(readAt(1s, 3840), pattern(3840, readOut)) << i;
    readOut += 3840;
  }
}

TEST_F(DejitterQueueTest, ZeroByteWriteStartsTheDelay) {
  // An empty write still starts the delay; when it ends there is nothing to copy, so the queue
  // goes straight from opening to closed.
  writeAt(0s, {});
  EXPECT_EQ(q.getState(), dejitterQueueStateOpening);
  readAt(999ms, 960);
  EXPECT_EQ(q.getState(), dejitterQueueStateOpening);
  std::size_t copied = 1;
  readAt(1s, 960, &copied);
  EXPECT_EQ(copied, 0u);
  EXPECT_EQ(q.getState(), dejitterQueueStateClosed);
}

TEST_F(DejitterQueueTest, ResetClosesAndEmpties) {
  writeAt(0s, pattern(3840));
  readAt(1s, 960);
  ASSERT_EQ(q.getState(), dejitterQueueStateOpened);
  q.reset();
  EXPECT_EQ(q.getState(), dejitterQueueStateClosed);
  EXPECT_EQ(readAt(2s, 960), std::vector<std::uint8_t>(960, 0xEE));

  // After reset, a write starts a fresh delay, and only its own bytes come out.
  writeAt(5s, pattern(960, 100));
  EXPECT_EQ(readAt(5999ms, 960), std::vector<std::uint8_t>(960, 0xEE));
  EXPECT_EQ(readAt(6s, 960), pattern(960, 100));  // nothing from before the reset
}

}  // namespace
}  // namespace kvn
