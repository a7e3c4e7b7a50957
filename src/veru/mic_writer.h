#pragma once
// Hands the microphone frames of the audio thread to a task that writes
// them in order, so a slow network write never holds up that thread.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "veru/voice_frames.h"

namespace kvn {

// The largest payload a queued frame holds: one uplink frame of 60 ms.
inline constexpr size_t micFrameMaxPayload = 960;

class micFrameWriter {
 public:
  // Writes one whole frame of the session it was queued for; the writer
  // drops it when that session is no longer the current one.
  using writeFunc = std::function<void(std::uint64_t session, std::span<const std::uint8_t> frame)>;

  micFrameWriter(size_t capacity, writeFunc write, std::function<void(std::string_view)> log);
  ~micFrameWriter();
  micFrameWriter(const micFrameWriter&) = delete;
  micFrameWriter& operator=(const micFrameWriter&) = delete;

  // Queues the frame of session and returns: the audio thread calls it, so
  // it never allocates and never waits for the network. A payload beyond
  // micFrameMaxPayload is cut there. A full queue drops audio frames, never
  // an end frame: an end frame takes the place of the oldest audio frame;
  // when only end frames wait, the last of them already ends a transmission
  // and the new one is dropped.
  void push(std::uint64_t session, micDataType type, std::span<const std::uint8_t> payload);
  // Drops every frame still waiting: their session has ended.
  void clear();
  // Until every queued frame has been written (tests).
  void drain();
  size_t dropped() const;

 private:
  struct slot {
    std::uint64_t session = 0;
    micDataType type = micDataTypeAudio;
    size_t size = 0;
    std::array<std::uint8_t, 3 + micFrameMaxPayload> bytes{};
  };
  // What the writer task takes in one hold: a frame copied into its own
  // buffer (size 0: none) and whether to log a drop first.
  struct taken {
    std::uint64_t session = 0;
    size_t size = 0;
    bool logDrop = false;
  };
  void run();
  // Waits for work; none when stopping. Marks the task as writing.
  std::optional<taken> takeNext(std::vector<std::uint8_t>& frame);
  void releaseInternal(size_t at) REQUIRES(mutex_);

  writeFunc write_;
  std::function<void(std::string_view)> log_;
  mutable Mutex mutex_;
  CondVar changed_;
  // All made at construction: slots_ holds the frames, queue_ their order
  // (oldest first), free_ the unused ones; the two never outgrow capacity.
  std::vector<slot> slots_ GUARDED_BY(mutex_);
  std::vector<size_t> queue_ GUARDED_BY(mutex_);
  std::vector<size_t> free_ GUARDED_BY(mutex_);
  bool writing_ GUARDED_BY(mutex_) = false;
  bool stop_ GUARDED_BY(mutex_) = false;
  // A drop was logged and no frame got in since.
  bool dropping_ GUARDED_BY(mutex_) = false;
  // The drop notice the writer task has yet to log.
  bool logPending_ GUARDED_BY(mutex_) = false;
  size_t dropped_ GUARDED_BY(mutex_) = 0;
  std::thread task_;
};

}  // namespace kvn
