#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "platform/mutex.h"
#include "platform/ring_buffer.h"

namespace kvn {

enum dejitterQueueState : int {
  dejitterQueueStateClosed = 0,   // nothing is played
  dejitterQueueStateOpening = 1,  // bytes are gathered, nothing is played yet
  dejitterQueueStateOpened = 2,   // bytes are played until the ring runs empty
};

// How long a queue gathers bytes after it was empty before it plays.
inline constexpr std::chrono::seconds dejitterQueueLength{1};
// Two seconds of 48 kHz stereo 16-bit audio.
inline constexpr std::size_t dejitterQueueBytes = 384000;

// Playback bytes between the downlink (write) and the audio callback (read).
// Every method takes the queue's own mutex, a leaf lock.
class dejitterQueue {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  explicit dejitterQueue(Now now = &std::chrono::steady_clock::now);

  // Gives the queue a new, empty ring; call once, right after construction.
  void init();
  void reset();
  // A write into a closed queue starts the opening delay, even with no bytes.
  // What does not fit is dropped.
  void write(std::span<const std::uint8_t> bytes);
  // Fills the front of buf when the queue plays; the rest of buf is left as
  // it is (the caller passes silence). Returns the bytes copied. Allocates
  // nothing: safe on the audio thread.
  std::size_t read(std::span<std::uint8_t> buf);

  dejitterQueueState getState() const;

 private:
  void changeState(dejitterQueueState s) REQUIRES(mutex) { state = s; }

  mutable Mutex mutex;
  Now now;
  std::unique_ptr<RingBuffer> rb GUARDED_BY(mutex);
  dejitterQueueState state GUARDED_BY(mutex) = dejitterQueueStateClosed;
  std::chrono::steady_clock::time_point openingAt GUARDED_BY(mutex){};
};

}  // namespace kvn
