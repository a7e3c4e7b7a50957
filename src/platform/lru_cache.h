#pragma once
// An in-memory least-recently-used store of byte strings with a byte budget
// and a maximum age. Not synchronised: its owner guards it.
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/clock.h"

namespace kvn {

class LruCache {
 public:
  // budget: the most bytes the stored values may take together; maxAge:
  // how long a value counts as present after it was stored.
  LruCache(size_t budget, Clock::Duration maxAge, Clock& clock = realClock());

  // Stores value under key, replacing what was there, as the most recently
  // used; then drops the least recently used until the budget holds. A value
  // larger than the whole budget is not stored.
  void set(const std::string& key, std::string value);
  // The value, now the most recently used; none when absent or older than
  // maxAge (an old value is dropped).
  std::optional<std::string> get(const std::string& key);

  size_t size() const { return index_.size(); }
  size_t bytes() const { return bytes_; }

 private:
  struct Item {
    std::string key;
    std::string value;
    Clock::TimePoint stored;
  };
  using List = std::list<Item>;
  void erase(List::iterator it);

  size_t budget_;
  Clock::Duration maxAge_;
  Clock& clock_;
  List items_;  // most recently used first
  std::unordered_map<std::string, List::iterator> index_;
  size_t bytes_ = 0;
};

}  // namespace kvn
