/*
 * Decodes a probe reply, maps its product code, checks its UID before making a device entry, and
 * forms the probe URL from a raw address.
 */
#include "ui/probe_reply.h"

#include "mdns/mdns.h"
#include "platform/ascii_case.h"
#include "platform/json.h"
#include "platform/patterns.h"

namespace kvn {

Error decodeProbeReply(std::string_view body, probeReply& out) {
  return readJsonObject(body, [&out](const JsonObject& o) {
    o.get("uid", out.uid);
    o.get("product", out.product);
    o.get("hostname", out.hostname);
    // hwver is read only for the generic product code, the one case where probedProduct looks at
    // it; lower() makes the product compare case-blind.
    if (lower(out.product) == "kvn-zne-1.0") o.get("hwver", out.hwver);
  });
}

std::string probedProduct(const std::string& product, const std::string& hwver) {
  if (lower(product) != "kvn-zne-1.0") return product;
  return lower(hwver) == "pro" ? "kvn-zne-pro-1.0" : "kvn-zne-std-1.0";
}

std::optional<deviceEntry> probedDevice(const probeReply& reply) {
  // The UID is upper-cased before the check, so a reply of "a1b2c3d4" passes and is stored as
  // "A1B2C3D4".
  std::string uid = upper(reply.uid);
  if (!IsUID(uid)) return std::nullopt;
  deviceEntry d;
  d.UID = uid;
  d.Product = probedProduct(reply.product, reply.hwver);
  d.Name = reply.hostname;
  return d;
}

std::string probeUrl(const std::vector<uint8_t>& addr) {
  std::string text = mdns::addrText(addr);
  if (text.empty()) return "";
  if (addr.size() == 16) text = "[" + text + "]";
  return "http://" + text + "/check";
}

}  // namespace kvn
