#include "audio/dejitter.h"

#include <utility>

namespace kvn {

dejitterQueue::dejitterQueue(Now now) : now(std::move(now)) {}

void dejitterQueue::init() {
  Locked lock(mutex);
  rb = std::make_unique<RingBuffer>(dejitterQueueBytes);
}

void dejitterQueue::reset() {
  Locked lock(mutex);
  changeState(lock, dejitterQueueStateClosed);
  if (rb) rb->reset();
}

void dejitterQueue::write(std::span<const std::uint8_t> bytes) {
  Locked lock(mutex);
  if (state == dejitterQueueStateClosed) {
    changeState(lock, dejitterQueueStateOpening);
    openingAt = now();
  }
  if (rb) rb->append(bytes);
}

std::size_t dejitterQueue::read(std::span<std::uint8_t> buf) {
  Locked lock(mutex);
  if (state == dejitterQueueStateClosed) return 0;
  if (state == dejitterQueueStateOpening) {
    if (now() - openingAt < dejitterQueueLength) return 0;
    changeState(lock, dejitterQueueStateOpened);
  }
  const std::size_t n = rb ? rb->take(buf) : 0;
  if (!rb || rb->empty()) changeState(lock, dejitterQueueStateClosed);
  return n;
}

dejitterQueueState dejitterQueue::getState() const {
  Locked lock(mutex);
  return state;
}

}  // namespace kvn
