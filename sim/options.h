#pragma once
// The simulator program's command line.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/callsign_db.h"
#include "sim/device_control.h"
#include "sim/locator.h"
#include "sim/mdns_responder.h"
#include "sim/update_images.h"

namespace kvn::sim {

struct ListenAddress {
  std::string address;  // a loopback address, without brackets
  std::uint16_t port = 0;
};

struct SimOptions {
  ListenAddress locator{"127.0.0.1", 18080};
  // Where the devices say they are: device i at deviceHost:devicePort+i.
  // 0 (in-process only): the system chooses the V Plus's port.
  std::string deviceHost = "127.0.0.1";
  std::uint16_t devicePort = 18090;
  LocatorControls locatorControls;
  std::vector<std::string> silent;       // UIDs
  std::vector<std::string> oldFirmware;  // UIDs
  // Fault controls of the Zephnode V Plus, applied at start.
  std::vector<DeviceCommand> deviceCommands;
  // A second loopback address the V Plus is served on too ("": none).
  std::string deviceFallback;
  // A FIFO the simulator creates and reads device commands from ("": none).
  std::string deviceControl;
  // The V Plus's call traffic; parseSimArgs turns it on unless told not to.
  bool callTraffic = false;
  std::chrono::milliseconds callPeriod{1500};
  CallsignDbControls callsignDbControls;
  UpdateImageControls updateImageControls;
  // The mDNS responder with a /check server per device (port 80 as the app
  // probes it). It multicasts: kvn-sim refuses it outside a private network
  // namespace.
  bool mdns = false;
  std::uint16_t mdnsCheckPort = 80;
  std::vector<std::pair<std::string, MdnsFault>> mdnsFaults;  // by UID
  bool printSettings = false;
  bool help = false;
};

struct ParsedSimArgs {
  SimOptions options;
  std::string error;  // empty when the line was understood
};

// args without the program name.
ParsedSimArgs parseSimArgs(const std::vector<std::string>& args);
std::string simUsage();

// host:port where host is 127.x.x.x or [::1]; port 0 lets the system choose.
// Empty on success, else why not.
std::string parseLoopbackListen(const std::string& text, ListenAddress& out);

// The default table with the options' addresses and flags applied.
std::vector<SimDevice> devicesFor(const SimOptions& options);

}  // namespace kvn::sim
