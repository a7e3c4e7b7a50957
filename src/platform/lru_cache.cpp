/*
 * Keeps items in a list ordered by use and maps each key to its list position, so get moves a hit
 * to the front with splice and set evicts from the back, while bytes_ holds the summed value
 * sizes.
 */
#include "platform/lru_cache.h"

namespace kvn {

LruCache::LruCache(size_t budget, Clock::Duration maxAge, Clock& clock)
    : budget_(budget), maxAge_(maxAge), clock_(clock) {}

void LruCache::erase(List::iterator it) {
  bytes_ -= it->value.size();
  index_.erase(it->key);
  items_.erase(it);
}

void LruCache::set(const std::string& key, std::string value) {
  if (auto it = index_.find(key); it != index_.end()) erase(it->second);
  // The old entry has already been erased, so an oversize value leaves the key absent.
  if (value.size() > budget_) return;
  bytes_ += value.size();
  items_.push_front(Item{key, std::move(value), clock_.now()});
  index_[key] = items_.begin();
  while (bytes_ > budget_) erase(std::prev(items_.end()));
}

std::optional<std::string> LruCache::get(const std::string& key) {
  auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  auto it = found->second;
  if (clock_.now() - it->stored > maxAge_) {
    erase(it);
    return std::nullopt;
  }
  items_.splice(items_.begin(), items_, it);
  return it->value;
}

}  // namespace kvn
