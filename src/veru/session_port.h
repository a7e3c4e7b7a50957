#pragma once
#include <string>

#include "platform/error.h"

namespace kvn {

// What the request pool and the keep-alive pinger need from the device
// connection. The connection implements it; tests plug in a recording fake.
class SessionPort {
 public:
  virtual ~SessionPort() = default;

  // Writes msg as one text message on the current WebSocket, holding the
  // connection's mutex for that write only, with a 10 s write deadline.
  // noConnectionErr() when no WebSocket is current.
  virtual Error writeText(const std::string& msg) = 0;
  // Writes a ping with an empty payload, the same way.
  virtual Error writePing() = 0;
  // The connection's reconnect check; it takes the mutex itself, so it is
  // never called with the mutex held.
  virtual void reconnectIfNeeded() = 0;
};

// The one error a write reports when no WebSocket is current; the pinger
// recognises it by identity and then stays idle for that tick.
const Error& noConnectionErr();

}  // namespace kvn
