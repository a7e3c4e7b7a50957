/*
 * Delays playback by one second after a gap. The first write into a closed queue starts the clock,
 * and read returns nothing until dejitterQueueLength has passed. It then drains the ring until it
 * is empty, which closes the queue, so the next write starts the delay again.
 */
#include "audio/dejitter.h"

#include <utility>

namespace kvn {

dejitterQueue::dejitterQueue(Now now) : now(std::move(now)) {}

void dejitterQueue::init() {
  MutexLock lock(mutex);
  rb = std::make_unique<RingBuffer>(dejitterQueueBytes);
}

void dejitterQueue::reset() {
  MutexLock lock(mutex);
  changeState(dejitterQueueStateClosed);
  if (rb) rb->reset();
}

void dejitterQueue::write(std::span<const std::uint8_t> bytes) {
  MutexLock lock(mutex);
  if (state == dejitterQueueStateClosed) {
    changeState(dejitterQueueStateOpening);
    openingAt = now();
  }
  if (rb) rb->append(bytes);
}

std::size_t dejitterQueue::read(std::span<std::uint8_t> buf) {
  MutexLock lock(mutex);
  if (state == dejitterQueueStateClosed) return 0;
  if (state == dejitterQueueStateOpening) {
    // If opened at 0 s, a read at 0.9 s returns 0, while a read at 1.0 s plays.
    if (now() - openingAt < dejitterQueueLength) return 0;
    changeState(dejitterQueueStateOpened);
  }
  const std::size_t n = rb ? rb->take(buf) : 0;
  if (!rb || rb->empty()) changeState(dejitterQueueStateClosed);
  return n;
}

dejitterQueueState dejitterQueue::getState() const {
  MutexLock lock(mutex);
  return state;
}

}  // namespace kvn
