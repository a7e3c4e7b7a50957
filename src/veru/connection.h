#pragma once
#include <mutex>
#include <string>

namespace kvn {

// The one device session. For now only what the window reads of it: the
// session code fills in the rest.
class connectionType {
 public:
  // Starts a session with the device uid; reconnect: a retry of a lost one.
  void activate(const std::string& uid, bool reconnect);

  std::mutex mutex;
  bool activated = false;  // under mutex: a session is up
};

// The process-wide session. Never destroyed.
connectionType& connection();

}  // namespace kvn
