#include "sim/simulator.h"

namespace kvn::sim {

Simulator::Simulator(const SimOptions& options) : devices_(devicesFor(options)) {
  locator_ =
      std::make_unique<LocatorServer>(options.locator.address, options.locator.port, devices_);
  locator_->service().setControls(options.locatorControls);
}

Simulator::~Simulator() {
  stop();
}

std::vector<std::string> Simulator::describe() const {
  std::vector<std::string> out;
  out.push_back("device locator on " + locator_->baseUrl() + "/api/v1/uid/<UID>");
  for (const auto& d : devices_) {
    std::string line = "device " + d.UID + " " + d.Product + " \"" + d.Name + "\" at " + d.LocalIP;
    if (!d.Password.empty()) line += ", password \"" + d.Password + "\"";
    if (d.silent) line += ", silent";
    if (d.oldFirmware) line += ", old firmware";
    out.push_back(line);
  }
  return out;
}

void Simulator::stop() {
  if (locator_) locator_->stop();
}

}  // namespace kvn::sim
