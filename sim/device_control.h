#pragma once
// Fault controls of the simulated device as text, for the simulator's
// command line and its control FIFO:
//   stall STEP [MS]     answer STEP this late (default: an hour)
//   status STEP CODE    answer STEP with this HTTP status
//   reset STEP          drop the connection at STEP
//   pongs on|off        answer pings
//   never-answer CGI    never reply to requests of that name
//   unreachable on|off  reset every connection at the primary address
//   fwver N             the "check" reply's firmware version
//   close CODE [END]    close the open sessions with CODE now; END: handshake
//                       (the default), reset (a reset right after the
//                       close frame) or hold-open (the link left open)
//   garbage             send undecodable JSON on the open sessions now
//   send TEXT           send the rest of the line, as it stands, on the open sessions
//   traffic on|off      the call traffic's timer
//   voice on|off        the downlink tone
//   reboot              announce state 16 (rebooting) on the open sessions now
//   power-down          announce state 17 (powering down) on the open sessions now
//   step                one step of the call traffic now
//   connector N         switch to connector N now and announce it
//   connector-reply N   a "connector" post switches to N, whatever was chosen
//   bad-reply CGI       replies to CGI do not decode (integers as strings)
//   profile-reboot on|off  whether a profile switch reboots the device
//   clear               drop every fault
// STEP is checktok, gettok, login, ws or check.
#include <chrono>
#include <cstdint>
#include <string>

#include "sim/device.h"

namespace kvn::sim {

struct DeviceCommand {
  enum class Kind {
    stall,
    status,
    reset,
    pongs,
    neverAnswer,
    unreachable,
    fwver,
    close,
    garbage,
    send,
    traffic,
    voice,
    step,
    connector,
    connectorReply,
    badReply,
    profileReboot,
    reboot,
    powerDown,
    clear
  };
  Kind kind = Kind::clear;
  DeviceStep step = DeviceStep::checktok;
  std::chrono::milliseconds stall{0};
  int number = 0;  // status, fwver, close code, connector
  bool on = false;
  CloseEnd closeEnd = CloseEnd::handshake;
  std::string name;  // never-answer, bad-reply; send: the text
};

// Empty on success, else why not.
std::string parseDeviceCommand(const std::string& line, DeviceCommand& out);
// Merges with the step's other faults (a stall and a status both hold).
void applyDeviceCommand(DeviceService& device, const DeviceCommand& command);

}  // namespace kvn::sim
