/*
 * Queues encoded microphone frames in a fixed pool of slots and writes them on one dedicated
 * thread, so push never waits for the network. free_ holds unused slot indices, and queue_ holds
 * the filled ones in arrival order. push fills a slot; takeNext copies the oldest frame out and
 * frees its slot before write_ runs. When the pool is full, a new frame is dropped, and one log
 * line per run of drops is written from the writer thread. The destructor sets stop_ and joins,
 * leaving queued frames unwritten.
 */
#include "veru/mic_writer.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace kvn {

micFrameWriter::micFrameWriter(size_t capacity, writeFunc write,
                               std::function<void(std::string_view)> log)
    : write_(std::move(write)), log_(std::move(log)) {
  // At least one slot, so a capacity of zero still queues one frame.
  capacity = std::max<size_t>(capacity, 1);
  slots_.resize(capacity);
  queue_.reserve(capacity);
  free_.reserve(capacity);
  // Pushed from highest to lowest, so the first push takes slot 0.
  for (size_t i = capacity; i-- > 0;) free_.push_back(i);
  // Started here, not at the first frame: making a thread is no work for the
  // audio thread.
  task_ = std::thread([this] { run(); });
  pthread_setname_np(task_.native_handle(), "kvn-mic-writer");
}

micFrameWriter::~micFrameWriter() {
  {
    MutexLock g(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (task_.joinable()) task_.join();
}

// at indexes queue_, not slots_; the slot index it holds goes back to free_.
void micFrameWriter::releaseInternal(size_t at) {
  free_.push_back(queue_[at]);
  queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(at));
}

void micFrameWriter::push(std::uint64_t session, micDataType type,
                          std::span<const std::uint8_t> payload) {
  {
    MutexLock g(mutex_);
    bool dropped = false;
    // When the pool is full the new frame is dropped. An audio-end frame is the exception: it
    // evicts the oldest queued audio frame, if there is one, so the end marker still gets in.
    if (free_.empty()) {
      auto audio = std::find_if(queue_.begin(), queue_.end(), [&](size_t i) REQUIRES(mutex_) {
        return slots_[i].type == micDataTypeAudio;
      });
      dropped = true;
      if (type == micDataTypeAudioEnd && audio != queue_.end())
        releaseInternal(static_cast<size_t>(audio - queue_.begin()));
    }
    if (dropped) {
      ++dropped_;
      // The writer task logs it: a log write may block.
      if (!dropping_) logPending_ = true;
      dropping_ = true;
    } else {
      dropping_ = false;
    }
    if (!free_.empty()) {
      const size_t i = free_.back();
      free_.pop_back();
      slot& s = slots_[i];
      s.session = session;
      s.type = type;
      s.size = encodeMicFrameInto(type, payload, s.bytes);
      queue_.push_back(i);
    }
  }
  changed_.notify_all();
}

void micFrameWriter::clear() {
  {
    // Released from the back, so each erase removes the last element.
    MutexLock g(mutex_);
    while (!queue_.empty()) releaseInternal(queue_.size() - 1);
  }
  changed_.notify_all();
}

void micFrameWriter::drain() {
  MutexLock g(mutex_);
  changed_.wait(mutex_, [&]() REQUIRES(mutex_) {
    // Also waits on writing_ and logPending_, so drain returns only after the last write and any
    // drop message have finished; stop_ ends the wait early.
    return (queue_.empty() && !writing_ && !logPending_) || stop_;
  });
}

size_t micFrameWriter::dropped() const {
  MutexLock g(mutex_);
  return dropped_;
}

void micFrameWriter::run() {
  // The task's own copy of the frame it writes, so the slot is free again
  // while the write may take up to its deadline.
  std::vector<std::uint8_t> frame(3 + micFrameMaxPayload);
  // takeNext returns nullopt only once stop_ is set; frames still queued at that point are not
  // written.
  while (std::optional<taken> t = takeNext(frame)) {
    if (t->logDrop) log_("mic: the network is slow, dropping microphone audio");
    // size is zero when the wake was only for a pending log line.
    if (t->size) write_(t->session, std::span<const std::uint8_t>(frame.data(), t->size));
    {
      MutexLock g(mutex_);
      writing_ = false;
    }
    changed_.notify_all();
  }
}

std::optional<micFrameWriter::taken> micFrameWriter::takeNext(std::vector<std::uint8_t>& frame) {
  MutexLock g(mutex_);
  changed_.wait(mutex_, [&]() REQUIRES(mutex_) { return stop_ || !queue_.empty() || logPending_; });
  if (stop_) return std::nullopt;
  taken t;
  t.logDrop = std::exchange(logPending_, false);
  if (!queue_.empty()) {
    const slot& s = slots_[queue_.front()];
    t.session = s.session;
    t.size = s.size;
    std::copy_n(s.bytes.begin(), t.size, frame.begin());
    releaseInternal(0);
  }
  // Set even for a log-only wake, so drain also waits for the log line.
  writing_ = true;
  return t;
}

}  // namespace kvn
