#include "veru/mic_writer.h"

#include <pthread.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace kvn {

micFrameWriter::micFrameWriter(size_t capacity,
                               std::function<void(std::vector<std::uint8_t>)> write,
                               std::function<void(std::string_view)> log)
    : capacity_(std::max<size_t>(capacity, 1)), write_(std::move(write)), log_(std::move(log)) {
  // Started here, not at the first frame: making a thread is no work for the
  // audio thread.
  task_ = std::thread([this] { run(); });
  pthread_setname_np(task_.native_handle(), "kvn-mic-writer");
}

micFrameWriter::~micFrameWriter() {
  {
    std::lock_guard g(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (task_.joinable()) task_.join();
}

void micFrameWriter::push(micDataType type, std::span<const std::uint8_t> payload) {
  auto frame = encodeMicFrame(type, payload);
  bool dropped = false;
  {
    std::lock_guard g(mutex_);
    if (queue_.size() >= capacity_) {
      dropped = true;
      if (type == micDataTypeAudio) {
        frame.clear();
      } else {
        // The end frame always gets in: it takes the oldest audio frame's
        // place, or goes beyond the bound when only end frames wait.
        auto audio = std::find_if(queue_.begin(), queue_.end(),
                                  [](const auto& f) { return f.first == micDataTypeAudio; });
        if (audio != queue_.end())
          queue_.erase(audio);
        else
          dropped = false;
      }
    }
    if (dropped) {
      ++dropped_;
      // The writer task logs it: a log write may block.
      if (!dropping_) logPending_ = true;
      dropping_ = true;
    } else {
      dropping_ = false;
    }
    if (!frame.empty()) queue_.emplace_back(type, std::move(frame));
  }
  changed_.notify_all();
}

void micFrameWriter::drain() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return (queue_.empty() && !writing_ && !logPending_) || stop_; });
}

size_t micFrameWriter::dropped() const {
  std::lock_guard g(mutex_);
  return dropped_;
}

void micFrameWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !queue_.empty() || logPending_; });
    if (stop_) return;
    const bool logDrop = std::exchange(logPending_, false);
    std::optional<std::vector<std::uint8_t>> frame;
    if (!queue_.empty()) {
      frame = std::move(queue_.front().second);
      queue_.pop_front();
    }
    writing_ = true;
    lock.unlock();
    if (logDrop) log_("mic: the network is slow, dropping microphone audio");
    if (frame) write_(std::move(*frame));
    lock.lock();
    writing_ = false;
    changed_.notify_all();
  }
}

}  // namespace kvn
