/*
 * Keeps a one-way cancelled flag and a list of wake hooks under one mutex. The first cancel runs
 * every hook in order, and later calls do nothing.
 */
#include "platform/cancel.h"

namespace kvn {

void CancelToken::cancel() {
  MutexLock g(mutex_);
  if (cancelled_) return;
  cancelled_ = true;
  for (auto& [id, wake] : hooks_) wake();
}

bool CancelToken::cancelled() const {
  MutexLock g(mutex_);
  return cancelled_;
}

uint64_t CancelToken::addHook(Hook wake) {
  MutexLock g(mutex_);
  // Ids start at 1 and are never reused. A hook added after cancellation never runs.
  hooks_.emplace_back(++nextId_, std::move(wake));
  return nextId_;
}

void CancelToken::removeHook(uint64_t id) {
  MutexLock g(mutex_);
  std::erase_if(hooks_, [id](const auto& h) { return h.first == id; });
}

}  // namespace kvn
