/*
 * Keeps bytes in a fixed vector starting at head_ and wrapping modulo its size, so append and take
 * each copy in at most two pieces.
 */
#include "platform/ring_buffer.h"

#include <algorithm>
#include <cstring>

namespace kvn {

RingBuffer::RingBuffer(std::size_t capacity) : buf_(capacity) {}

std::size_t RingBuffer::append(std::span<const std::uint8_t> bytes) {
  const std::size_t cap = buf_.size();
  // A full buffer or a capacity of 0 makes n 0, and the early return keeps the modulo from
  // dividing by 0.
  const std::size_t n = std::min(bytes.size(), cap - size_);
  if (n == 0) return 0;
  const std::size_t tail = (head_ + size_) % cap;
  // Capacity 8, head 6, size 1, appending 4: tail is 7, first is 1, and the other 3 bytes go to
  // indexes 0 to 2.
  const std::size_t first = std::min(n, cap - tail);
  std::memcpy(buf_.data() + tail, bytes.data(), first);
  std::memcpy(buf_.data(), bytes.data() + first, n - first);
  size_ += n;
  return n;
}

std::size_t RingBuffer::take(std::span<std::uint8_t> out) {
  const std::size_t cap = buf_.size();
  const std::size_t n = std::min(out.size(), size_);
  if (n == 0) return 0;
  const std::size_t first = std::min(n, cap - head_);
  std::memcpy(out.data(), buf_.data() + head_, first);
  std::memcpy(out.data() + first, buf_.data(), n - first);
  head_ = (head_ + n) % cap;
  size_ -= n;
  return n;
}

void RingBuffer::reset() {
  head_ = 0;
  size_ = 0;
}

}  // namespace kvn
