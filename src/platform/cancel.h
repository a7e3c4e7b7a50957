#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace kvn {

// Cancels the network exchanges that use it, from any thread. Once cancelled
// it stays so; an exchange started with a cancelled token ends at once. One
// token can serve a whole chain of steps (HTTP, then the WebSocket dial).
class CancelToken {
 public:
  void cancel();
  bool cancelled() const;

  // For the clients: wake runs on cancel() while registered. Hooks run under
  // the token's lock, so once removeHook() returns its hook never runs again.
  using Hook = std::function<void()>;
  uint64_t addHook(Hook wake);
  void removeHook(uint64_t id);

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  uint64_t nextId_ = 0;
  std::vector<std::pair<uint64_t, Hook>> hooks_;
};

}  // namespace kvn
