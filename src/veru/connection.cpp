#include "veru/connection.h"

#include "platform/log.h"

namespace kvn {

void connectionType::activate(const std::string& uid, bool reconnect) {
  logf("connection: activate %s%s (not built yet)", uid.c_str(), reconnect ? " (reconnect)" : "");
}

connectionType& connection() {
  static auto* c = new connectionType;
  return *c;
}

}  // namespace kvn
