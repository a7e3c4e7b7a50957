// What window tests put in place by hand on a session: a link that no dial
// made, and a look at whether anything holds the session's lock.
#pragma once

#include <memory>

#include "veru/connection.h"

namespace kvn {

struct connectionTestAccess {
  static void useLink(connectionType& c, std::shared_ptr<WebSocket> link, bool activated) {
    MutexLock g(c.mutex);
    c.wsConn = std::move(link);
    c.activated = activated;
  }
  // The current link and whether the session is activated, in one hold.
  struct linkState {
    std::shared_ptr<WebSocket> link;
    bool activated;
  };
  static linkState link(connectionType& c) {
    MutexLock g(c.mutex);
    return {c.wsConn, c.activated};
  }
  static Mutex& mutexOf(connectionType& c) { return c.mutex; }
  static bool lockIsFree(connectionType& c) {
    if (!c.mutex.try_lock()) return false;
    c.mutex.unlock();
    return true;
  }
};

}  // namespace kvn
