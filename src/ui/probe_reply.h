// The scan's probe of a device, GET "/check": its address and its reply.
// Kept apart from the page so that the fuzz build, which has no window,
// reads replies as the page does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "veru/device_entry.h"

namespace kvn {

// What a probe reply says about a device.
struct probeReply {
  std::string uid, product, hostname, hwver;
};
// Reads the probe's JSON object; keys are matched without regard to case.
Error decodeProbeReply(std::string_view body, probeReply& out);
// The product code a device is listed with: "kvn-zne-1.0" becomes the pro
// or std code by its hardware version; any other code stays as received.
std::string probedProduct(const std::string& product, const std::string& hwver);
// The scan card's entry for a reply: UID in upper case, product, host name
// as the name. None when the UID is not 8 hexadecimal digits: it ends up
// in URLs and the settings file, and any host on the network may answer.
std::optional<deviceEntry> probedDevice(const probeReply& reply);
// "http://<addr>/check": an IPv6 address in brackets. Empty when the address
// is neither 4 nor 16 bytes.
std::string probeUrl(const std::vector<uint8_t>& addr);

}  // namespace kvn
