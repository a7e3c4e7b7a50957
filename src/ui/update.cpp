#include "ui/update.h"

#include "platform/log.h"

namespace kvn {

// Both only log until the update service client is built: no traffic.
void versionCheck() {
  logLine("update: version check (not built yet)");
}

void versionUpdateFile(const std::string& dst) {
  logf("update: hand-over to %s (not built yet)", dst.c_str());
}

}  // namespace kvn
