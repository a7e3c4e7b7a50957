#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kvn {

// A byte FIFO of fixed capacity, allocated once. Not thread-safe: the owner
// locks. Appends and takes never allocate.
class RingBuffer {
 public:
  explicit RingBuffer(std::size_t capacity);

  // Stores as many leading bytes as there is room for; the rest is dropped.
  // Returns the number stored.
  std::size_t append(std::span<const std::uint8_t> bytes);
  // Moves up to out.size() of the oldest bytes into the front of out.
  // Returns the number moved; the rest of out is left as it is.
  std::size_t take(std::span<std::uint8_t> out);

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return buf_.size(); }
  void reset();

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;  // index of the oldest byte
  std::size_t size_ = 0;
};

}  // namespace kvn
