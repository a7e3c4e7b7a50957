// libFuzzer target: any body as a device's HTTP reply: the scan's "/check"
// probe and the login steps "/checktok", "/gettok" and "/login". Byte 0
// picks which; the rest is the body. A reply is read whole or refused with
// the step's own text; what it lists or logs in with passes the rules that
// guard where it goes next (the card's UID, the session token in the
// WebSocket's request line).
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ascii_case.h"
#include "platform/patterns.h"
#include "platform/websocket.h"
#include "ui/probe_reply.h"
#include "veru/connection.h"

using namespace kvn;

namespace {

void refusedAsTheStepSays(const std::optional<stepResult>& bad) {
  if (bad &&
      (bad->outcome != stepOutcome::bodyUndecodable || bad->err.text() != "Error parsing response"))
    __builtin_trap();
}

void probe(const std::string& body) {
  probeReply r;
  if (decodeProbeReply(body, r)) return;
  auto d = probedDevice(r);
  if (!d) return;
  if (!IsUID(d->UID) || d->UID != upper(d->UID) || d->Name != r.hostname) __builtin_trap();
  if (lower(r.product) == "kvn-zne-1.0") {
    if (d->Product != "kvn-zne-pro-1.0" && d->Product != "kvn-zne-std-1.0") __builtin_trap();
  } else if (d->Product != r.product) {
    __builtin_trap();
  }
}

void login(const std::string& body) {
  std::string hostname, jwt;
  auto bad = decodeLoginReply(body, hostname, jwt);
  refusedAsTheStepSays(bad);
  if (bad || !isJwtText(jwt)) return;
  // The token is the whole request path, as the dial writes it.
  auto url = parseWsUrl("ws://192.0.2.1:80/" + jwt);
  if (!url || url->target != "/" + jwt || url->authority != "192.0.2.1:80") __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      probe(body);
      break;
    case 1: {
      std::int64_t noPass = 0;
      std::string tgList;
      refusedAsTheStepSays(decodeChecktokReply(body, noPass, tgList));
      break;
    }
    case 2: {
      std::string token;
      refusedAsTheStepSays(decodeGettokReply(body, token));
      break;
    }
    default:
      login(body);
      break;
  }
  return 0;
}
