// libFuzzer target: any body as the device locator's reply, decoded and
// checked as a lookup does, and its address through the host:port rule.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/host_port.h"
#include "veru/devices.h"

using namespace kvn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  databaseReply reply;
  if (decodeDatabaseReply(body, reply)) return 0;
  bool called = false;
  Error err = devicesType::checkTimestamp(
      reply, [&](const std::optional<databaseReply>& r, bool notFound, const Error& e) {
        if (r || notFound || !e) __builtin_trap();
        called = true;
      });
  if (bool(err) != called) __builtin_trap();
  devicesType::resolveProductName(reply.Product);
  devicesType::resolveWSSubprotocol(reply.Product);
  validateHostPort(reply.LocalIP);
  return 0;
}
