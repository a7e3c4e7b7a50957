/*
 * Defines the one shared error a write gives when no WebSocket is current.
 */
#include "veru/session_port.h"

namespace kvn {

const Error& noConnectionErr() {
  // Made once and never freed, so callers can compare it by identity.
  static const Error* e = new Error("no connection");
  return *e;
}

}  // namespace kvn
