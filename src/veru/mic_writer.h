#pragma once
// Hands the microphone frames of the audio thread to a task that writes
// them in order, so a slow network write never holds up that thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "veru/voice_frames.h"

namespace kvn {

class micFrameWriter {
 public:
  // write sends one whole frame (it takes the connection's mutex itself).
  micFrameWriter(size_t capacity, std::function<void(std::vector<std::uint8_t>)> write,
                 std::function<void(std::string_view)> log);
  ~micFrameWriter();
  micFrameWriter(const micFrameWriter&) = delete;
  micFrameWriter& operator=(const micFrameWriter&) = delete;

  // Queues the frame and returns. A full queue drops audio frames, never an
  // end frame: an end frame then takes the place of the oldest audio frame.
  void push(micDataType type, std::span<const std::uint8_t> payload);
  // Until every queued frame has been written (tests).
  void drain();
  size_t dropped() const;

 private:
  void run();

  const size_t capacity_;
  std::function<void(std::vector<std::uint8_t>)> write_;
  std::function<void(std::string_view)> log_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<micDataType, std::vector<std::uint8_t>>> queue_;
  bool writing_ = false;
  bool stop_ = false;
  bool dropping_ = false;    // a drop was logged and no frame got in since
  bool logPending_ = false;  // the drop notice the writer task has yet to log
  size_t dropped_ = 0;
  std::thread task_;
};

}  // namespace kvn
