/*
 * Builds and owns every simulated service for one run. The constructor derives the device table
 * from the options and starts the Zephnode V Plus's server when that device is present and not
 * silent. It then starts the locator, mounts the callsign database and update-image handlers on
 * its port, and starts the mDNS devices last when asked. describe reports what was started, stop
 * shuts the servers down, and the destructor calls stop.
 */
#include "sim/simulator.h"

#include <stdexcept>

namespace kvn::sim {

Simulator::Simulator(const SimOptions& options) : devices_(devicesFor(options)) {
  // When the V Plus is absent or silent, plus_ stays null and no device server is made.
  SimDevice* plus = findDevice(devices_, plusUid);
  if (plus && !plus->silent) {
    // Served where the locator says it is; a host that is no loopback
    // address is served on 127.0.0.1 at that port. Device port 0: the
    // system chooses, and the locator reports the choice.
    ListenAddress at;
    // Only the host of a successful parse is kept; at.port is recomputed next.
    if (!parseLoopbackListen(plus->LocalIP, at).empty()) at.address = "127.0.0.1";
    // The port is devicePort plus the V Plus's index in devices_: with 18090 and the V Plus at
    // index 2 it listens on 18092.
    at.port = options.devicePort == 0
                  ? 0
                  : static_cast<std::uint16_t>(options.devicePort + (plus - devices_.data()));
    DeviceConfig config = plusDeviceConfig(*plus);
    config.callTraffic = options.callTraffic;
    config.callPeriod = options.callPeriod;
    plus_ = std::make_unique<DeviceServer>(std::move(config), at.address, at.port,
                                           options.deviceFallback);
    // With port 0 the chosen address is written back to LocalIP before the locator is built from
    // devices_, so lookups report the real port.
    if (options.devicePort == 0) plus->LocalIP = plus_->address();
    // Command-line faults are applied in the order they were given.
    for (const auto& c : options.deviceCommands) applyDeviceCommand(plus_->service(), c);
  }
  locator_ =
      std::make_unique<LocatorServer>(options.locator.address, options.locator.port, devices_);
  locator_->service().setControls(options.locatorControls);
  callsignDb_.setControls(options.callsignDbControls);
  // These handlers capture this. callsignDb_ and updateImages_ are declared before locator_, so
  // they are destroyed after it.
  locator_->addRoute(std::string(CallsignDbService::prefix),
                     [this](const HttpRequest& r) { return callsignDb_.handle(r); });
  updateImages_.setControls(options.updateImageControls);
  for (std::string_view prefix : {UpdateImageService::listPath, UpdateImageService::imagePrefix})
    locator_->addRoute(std::string(prefix),
                       [this](const HttpRequest& r) { return updateImages_.handle(r); });
  if (options.mdns) {
    // The check runs before any mDNS socket is made, and a failure aborts construction with the
    // reason.
    if (std::string why; !onlyLoopbackInterface(&why))
      throw std::runtime_error(
          "--mdns multicasts, so it runs only inside a private network "
          "namespace (scripts/demo --isolated): " +
          why);
    mdns_ = std::make_unique<MdnsDevices>(devices_, options.mdnsCheckPort, options.mdnsFaults);
  }
}

Simulator::~Simulator() {
  // Stops every server before the members are destroyed in reverse order.
  stop();
}

std::vector<std::string> Simulator::describe() const {
  std::vector<std::string> out;
  // A copy taken under the service's lock, for the version and size in the first line.
  const UpdateImageControls u = updateImages_.controls();
  out.push_back(
      "device locator on " + locator_->baseUrl() + "/api/v1/uid/<UID>, callsign database under " +
      locator_->baseUrl() + "/api/v2/, update images under " + locator_->baseUrl() +
      "/api/v1/images (newest version " + u.version + ", " + std::to_string(u.size) + " bytes)");
  for (const auto& d : devices_) {
    std::string line = "device " + d.UID + " " + d.Product + " \"" + d.Name + "\" at " + d.LocalIP;
    if (!d.Password.empty()) line += ", password \"" + d.Password + "\"";
    if (d.silent) line += ", silent";
    if (d.oldFirmware) line += ", old firmware";
    // Fallback and call-traffic notes go only on the V Plus's line, and only when its server runs.
    if (plus_ && d.UID == plusUid && !plus_->fallbackAddress().empty())
      line += ", also served at " + plus_->fallbackAddress() + " (fallback address)";
    if (plus_ && d.UID == plusUid && plus_->service().config().callTraffic)
      line += ", a call step every " +
              std::to_string(plus_->service().config().callPeriod.count()) + " ms";
    out.push_back(line);
  }
  if (mdns_)
    for (const std::string& line : mdns_->describe()) out.push_back(line);
  return out;
}

// Each server is stopped only if it was made, so a silent V Plus or a run without --mdns needs no
// special case.
void Simulator::stop() {
  if (locator_) locator_->stop();
  if (plus_) plus_->stop();
  if (mdns_) mdns_->stop();
}

}  // namespace kvn::sim
