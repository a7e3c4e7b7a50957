/*
 * Turns one line of control text into a DeviceCommand and applies it to a DeviceService.
 * parseDeviceCommand checks the verb, the number of words after it and each argument's range, and
 * fills the command only when all of these pass. applyDeviceCommand then maps each kind to a
 * single service call, merging step faults with the step's current ones.
 */
#include "sim/device_control.h"

#include <charconv>
#include <sstream>
#include <vector>

namespace kvn::sim {
namespace {

// from_chars must consume the whole string, so trailing text, a leading plus sign or blanks fail;
// the value must then lie within [min, max].
bool number(const std::string& s, long min, long max, long& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= min && out <= max;
}

bool onOff(const std::string& s, bool& out) {
  if (s != "on" && s != "off") return false;
  out = s == "on";
  return true;
}

}  // namespace

// send is handled before the line is split into words, so its text keeps inner and trailing
// blanks. "send" followed only by blanks is an error, and a bare "send" with no blank after it is
// reported as an unknown command.
std::string parseDeviceCommand(const std::string& line, DeviceCommand& out) {
  // The text of "send" is taken as it stands: JSON may hold blanks.
  size_t start = line.find_first_not_of(" \t");
  if (start != std::string::npos && line.compare(start, 5, "send ") == 0) {
    size_t text = line.find_first_not_of(" \t", start + 5);
    if (text == std::string::npos) return "\"" + line + "\": nothing to send";
    out = DeviceCommand{};
    out.kind = DeviceCommand::Kind::send;
    out.name = line.substr(text);
    return {};
  }
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string word; in >> word;) w.push_back(word);
  if (w.empty()) return "empty command";
  using K = DeviceCommand::Kind;
  DeviceCommand c;
  long n = 0;
  const std::string& verb = w[0];
  // A verb with the wrong number of arguments matches no branch and is reported as an unknown
  // command, e.g. "reset login now".
  auto args = w.size() - 1;
  auto step = [&]() {
    auto s = parseDeviceStep(w[1]);
    if (s) c.step = *s;
    return s.has_value();
  };
  const std::string bad = "\"" + line + "\": ";
  // Without a delay the stall lasts 3600000 ms, an hour; a given delay may be up to a day.
  if (verb == "stall" && (args == 1 || args == 2)) {
    if (!step()) return bad + "unknown step";
    n = 3600000;
    if (args == 2 && !number(w[2], 0, 86400000, n)) return bad + "not a delay in ms";
    c.kind = K::stall;
    c.stall = std::chrono::milliseconds(n);
  } else if (verb == "status" && args == 2) {
    if (!step()) return bad + "unknown step";
    // 1xx codes are refused, so the accepted codes run from 200 to 599.
    if (!number(w[2], 100, 599, n) || (n >= 100 && n < 200)) return bad + "not an HTTP status";
    c.kind = K::status;
    c.number = int(n);
  } else if (verb == "reset" && args == 1) {
    if (!step()) return bad + "unknown step";
    c.kind = K::reset;
  } else if ((verb == "pongs" || verb == "unreachable" || verb == "traffic" ||
              verb == "profile-reboot" || verb == "voice") &&
             args == 1) {
    if (!onOff(w[1], c.on)) return bad + "on or off";
    c.kind = verb == "pongs"            ? K::pongs
             : verb == "traffic"        ? K::traffic
             : verb == "profile-reboot" ? K::profileReboot
             : verb == "voice"          ? K::voice
                                        : K::unreachable;
  } else if ((verb == "never-answer" || verb == "bad-reply") && args == 1) {
    // These accept any word as the name and can only switch the fault on.
    c.kind = verb == "never-answer" ? K::neverAnswer : K::badReply;
    c.name = w[1];
  } else if ((verb == "connector" || verb == "connector-reply") && args == 1) {
    if (!number(w[1], -1000000, 1000000, n)) return bad + "not a connector code";
    c.kind = verb == "connector" ? K::connector : K::connectorReply;
    c.number = int(n);
  } else if (verb == "fwver" && args == 1) {
    if (!number(w[1], 0, 1000000, n)) return bad + "not a version";
    c.kind = K::fwver;
    c.number = int(n);
  } else if (verb == "close" && (args == 1 || args == 2)) {
    // The end defaults to handshake, the value in the fresh DeviceCommand.
    if (!number(w[1], 1000, 4999, n)) return bad + "not a close code";
    c.kind = K::close;
    c.number = int(n);
    if (args == 2) {
      if (w[2] == "reset")
        c.closeEnd = CloseEnd::reset;
      else if (w[2] == "hold-open")
        c.closeEnd = CloseEnd::holdOpen;
      else if (w[2] != "handshake")
        return bad + "handshake, reset or hold-open";
    }
  } else if (verb == "garbage" && args == 0) {
    c.kind = K::garbage;
  } else if (verb == "step" && args == 0) {
    c.kind = K::step;
  } else if (verb == "reboot" && args == 0) {
    c.kind = K::reboot;
  } else if (verb == "power-down" && args == 0) {
    c.kind = K::powerDown;
  } else if (verb == "clear" && args == 0) {
    c.kind = K::clear;
  } else {
    return bad + "unknown command";
  }
  // out is written only here and in the send branch, so a failed parse leaves it unchanged.
  out = c;
  return {};
}

void applyDeviceCommand(DeviceService& device, const DeviceCommand& c) {
  using K = DeviceCommand::Kind;
  // Reading the step's current fault first lets stall, status and reset add to each other instead
  // of replacing each other. Kinds without a step read the checktok fault and leave it unchanged.
  StepFault f = device.stepFault(c.step);
  switch (c.kind) {
    case K::stall:
      f.stall = c.stall;
      device.setStepFault(c.step, f);
      break;
    case K::status:
      f.status = c.number;
      device.setStepFault(c.step, f);
      break;
    case K::reset:
      f.reset = true;
      device.setStepFault(c.step, f);
      break;
    case K::pongs:
      device.setAnswerPings(c.on);
      break;
    case K::neverAnswer:
      device.setNeverAnswer(c.name);
      break;
    case K::unreachable:
      device.setPrimaryUnreachable(c.on);
      break;
    case K::fwver:
      device.setFwver(c.number);
      break;
    case K::close:
      // The results of this and the other session actions are dropped, so with no session open the
      // command does nothing and reports no error.
      device.closeSessions(uint16_t(c.number), {}, c.closeEnd);
      break;
    case K::garbage:
      device.sendUndecodable();
      break;
    case K::send:
      device.sendMessage(c.name);
      break;
    case K::traffic:
      device.setCallTraffic(c.on);
      break;
    case K::voice:
      device.setVoice(c.on);
      break;
    case K::step:
      device.stepTraffic();
      break;
    case K::connector:
      device.switchConnector(c.number);
      break;
    case K::connectorReply:
      device.setConnectorReply(c.number);
      break;
    case K::badReply:
      device.setBadReply(c.name);
      break;
    case K::profileReboot:
      device.setRebootOnProfileSwitch(c.on);
      break;
    // Only announces the state through sendMessage, unlike the reboot of a profile switch.
    case K::reboot:
      device.sendMessage(R"({"type":"state","state":16})");
      break;
    case K::powerDown:
      device.sendMessage(R"({"type":"state","state":17})");
      break;
    case K::clear:
      device.clearFaults();
      break;
  }
}

}  // namespace kvn::sim
