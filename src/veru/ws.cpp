#include "veru/ws.h"

#include "platform/log.h"

namespace kvn {

void wsType::toggleMic() {
  logLine("ws: toggleMic (not built yet)");
}

wsType& ws() {
  static auto* w = new wsType;
  return *w;
}

}  // namespace kvn
