#pragma once
// Every simulated service in one process. The locator comes first; the
// devices' own services, the callsign database and the update images join
// it here.
#include <memory>
#include <string>
#include <vector>

#include "sim/callsign_db.h"
#include "sim/device.h"
#include "sim/locator.h"
#include "sim/options.h"
#include "sim/update_images.h"

namespace kvn::sim {

class Simulator {
 public:
  // Starts every service; throws when one cannot listen.
  explicit Simulator(const SimOptions& options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  const std::vector<SimDevice>& devices() const { return devices_; }
  LocatorServer& locator() { return *locator_; }
  // Served beside the locator, under /api/v2/.
  CallsignDbService& callsignDb() { return callsignDb_; }
  // Served beside the locator, under /api/v1/images and /images/.
  UpdateImageService& updateImages() { return updateImages_; }
  // The Zephnode V Plus's own services; null when it is silent.
  DeviceServer* plusDevice() { return plus_.get(); }
  // One line per service and device, for the program's start-up output.
  std::vector<std::string> describe() const;
  void stop();

 private:
  std::vector<SimDevice> devices_;
  CallsignDbService callsignDb_;
  UpdateImageService updateImages_;
  std::unique_ptr<LocatorServer> locator_;
  std::unique_ptr<DeviceServer> plus_;
  std::unique_ptr<MdnsDevices> mdns_;
};

}  // namespace kvn::sim
