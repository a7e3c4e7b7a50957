#pragma once
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "platform/mutex.h"

namespace kvn {

// Cancels the network exchanges that use it, from any thread. Once cancelled
// it stays so; an exchange started with a cancelled token ends at once. One
// token can serve a whole chain of steps (HTTP, then the WebSocket dial).
// Thread safety: mutex_ guards the flag and the hooks, which run under it;
// a hook must only wake its client, never wait or take the token again.
class CancelToken {
 public:
  void cancel() EXCLUDES(mutex_);
  bool cancelled() const EXCLUDES(mutex_);

  // For the clients: wake runs on cancel() while registered. Hooks run under
  // the token's lock, so once removeHook() returns its hook never runs again.
  using Hook = std::function<void()>;
  uint64_t addHook(Hook wake) EXCLUDES(mutex_);
  void removeHook(uint64_t id) EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  bool cancelled_ GUARDED_BY(mutex_) = false;
  uint64_t nextId_ GUARDED_BY(mutex_) = 0;
  std::vector<std::pair<uint64_t, Hook>> hooks_ GUARDED_BY(mutex_);
};

}  // namespace kvn
