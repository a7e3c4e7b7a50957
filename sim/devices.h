#pragma once
// The simulated devices: one of each product, the same table for the
// locator, the demo's settings file and (later) the devices' own services.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvn::sim {

struct SimDevice {
  std::string UID;  // upper case, as the locator keeps it
  std::string Product;
  std::string Name;
  std::string Password;  // empty: the device asks for none
  std::string LocalIP;   // what the locator reports: host[:port]
  // The device's own services do not answer (its record stays known).
  bool silent = false;
  // The locator's record carries a time stamp older than the firmware the
  // app accepts for the two older models.
  bool oldFirmware = false;
};

// The Zephnode V Plus of the default table.
inline constexpr const char* plusUid = "5E1F0E04";
inline constexpr const char* plusName = "Shack Plus";
inline constexpr const char* plusPassword = "plus-demo-1234";

// One device per product. Device i's LocalIP is deviceHost:firstPort+i.
std::vector<SimDevice> defaultDevices(const std::string& deviceHost = "127.0.0.1",
                                      std::uint16_t firstPort = 18090);

// The entry with exactly this UID, or null.
SimDevice* findDevice(std::vector<SimDevice>& devices, std::string_view uid);

// The time stamp the locator keeps for the device (RFC 3339).
std::string locatorTimestamp(const SimDevice& d);

// A settings file, as the app writes it, that lists the devices in order.
std::string settingsJsonFor(const std::vector<SimDevice>& devices);

}  // namespace kvn::sim
