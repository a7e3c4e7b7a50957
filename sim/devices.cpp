/*
 * Builds the default device table, looks devices up by UID, and writes the locator's time stamps
 * and a demo settings file from the table.
 */
#include "sim/devices.h"

#include "platform/json.h"

namespace kvn::sim {

std::vector<SimDevice> defaultDevices(const std::string& deviceHost, std::uint16_t firstPort) {
  std::vector<SimDevice> out = {
      {"5E1F0A01", "kvn-znw-1.0", "Garden Shed", "", "", false, false},
      {"5E1F0B02", "kvn-znb-1.0", "Attic Relay", "", "", false, false},
      {"5E1F0E03", "kvn-zne-std-1.0", "Kitchen Node", "", "", false, false},
      {plusUid, "kvn-zne-pro-1.0", plusName, plusPassword, "", false, false},
  };
  for (size_t i = 0; i < out.size(); ++i)
    out[i].LocalIP = deviceHost + ":" + std::to_string(firstPort + i);
  return out;
}

// Exact, case-sensitive match on UID.
SimDevice* findDevice(std::vector<SimDevice>& devices, std::string_view uid) {
  for (auto& d : devices)
    if (d.UID == uid) return &d;
  return nullptr;
}

std::string locatorTimestamp(const SimDevice& d) {
  return d.oldFirmware ? "2021-06-15T08:30:00Z" : "2023-03-01T12:00:00Z";
}

std::string settingsJsonFor(const std::vector<SimDevice>& devices) {
  JsonWriter w;
  w.beginObject().field("PTTLockMode", false).field("PTTLockModeTimeoutMin", 3);
  w.key("Devices").beginArray();
  // Devices keep the table's order. Password and LocalIP are not written, and every device gets
  // the same fixed Mute, MicEnabled and FallbackAddress values.
  for (const auto& d : devices) {
    w.beginObject()
        .field("UID", d.UID)
        .field("Product", d.Product)
        .field("Name", d.Name)
        .field("Mute", false)
        .field("MicEnabled", false)
        .field("FallbackAddress", "")
        .endObject();
  }
  w.endArray().endObject();
  return w.take();
}

}  // namespace kvn::sim
