/*
 * Turns kvn-sim's argument list into SimOptions. parseSimArgs splits each argument at its first
 * '=' and dispatches on the name, handing --device-* options to parseDeviceOption, which rewrites
 * them into device command lines, and --update-* options to parseUpdateImageOption. Parsing stops
 * at the first argument it rejects, and the error names that argument. parseLoopbackListen and
 * isLoopback keep listening addresses on loopback, and devicesFor applies the parsed UID lists to
 * the device table.
 */
#include "sim/options.h"

#include <arpa/inet.h>

#include <charconv>

#include "platform/host_port.h"

namespace kvn::sim {
namespace {

// The whole string must be a decimal number inside [min, max]: an empty string, trailing text such
// as "10ms" or a leading '+' fails, while a leading '-' parses and is then range-checked. out may
// already hold a parsed value when false is returned, as with "10ms".
bool parseNumber(const std::string& s, long min, long max, long& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= min && out <= max;
}

bool isLoopback(const std::string& host) {
  in_addr a4;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  return host == "::1";
}

// One --device-* option; empty on success.
std::string parseDeviceOption(const std::string& name, const std::string& value, bool hasValue,
                              SimOptions& o) {
  std::string command;
  std::string v = value;
  auto colon = v.find(':');
  // Only the first colon becomes a space, so "--device-stall=login:200" yields the command "stall
  // login 200".
  if (colon != std::string::npos) v[colon] = ' ';
  if (name == "--device-fallback") {
    // Without a value the fallback is 127.0.0.2. A given value must be a dotted IPv4 loopback
    // address, so "[::1]" or an empty value is refused.
    std::string host = hasValue ? value : "127.0.0.2";
    in_addr a4;
    if (inet_pton(AF_INET, host.c_str(), &a4) != 1 || !isLoopback(host))
      return "only a loopback IPv4 address is served";
    o.deviceFallback = host;
    return {};
  }
  // An empty or missing path falls through to the final else and is reported as an unknown option.
  if (name == "--device-control" && hasValue && !value.empty()) {
    o.deviceControl = value;
    return {};
  }
  // These two flags take no value; given one, they also end at "unknown option".
  if (name == "--device-no-pongs" && !hasValue) {
    command = "pongs off";
  } else if (name == "--device-primary-unreachable" && !hasValue) {
    command = "unreachable on";
  } else if (hasValue &&
             (name == "--device-stall" || name == "--device-status" || name == "--device-reset" ||
              name == "--device-never-answer" || name == "--device-fwver")) {
    // substr(9) drops "--device-", so "--device-fwver=30" becomes "fwver 30".
    command = name.substr(9) + " " + v;
  } else {
    return "unknown option";
  }
  DeviceCommand c;
  // Any rejection by parseDeviceCommand becomes this option's error, and nothing is appended.
  if (auto why = parseDeviceCommand(command, c); !why.empty()) return why;
  // Commands are kept in argument order, and the Simulator applies them in that order at start.
  o.deviceCommands.push_back(c);
  return {};
}

}  // namespace

std::string parseLoopbackListen(const std::string& text, ListenAddress& out) {
  // Port 0 is outside the address rule; accept it here by swapping in 1.
  std::string checked = text;
  bool anyPort = text.ends_with(":0");
  if (anyPort) checked.replace(checked.size() - 1, 1, "1");
  HostPort hp;
  if (Error e = parseHostPort(checked, hp)) return e.text();
  if (!hp.port) return "\"" + text + "\": a port is needed";
  std::string host = hp.host;
  // A bracketed host such as "[::1]" is stripped to "::1", the form isLoopback and ListenAddress
  // expect.
  if (host.starts_with("[")) host = host.substr(1, host.size() - 2);
  if (!isLoopback(host)) return "\"" + text + "\": only loopback addresses are served";
  out.address = host;
  out.port = anyPort ? 0 : *hp.port;
  return {};
}

std::string simUsage() {
  return "usage: kvn-sim [options]\n"
         "  --locator=HOST:PORT        device locator (default 127.0.0.1:18080)\n"
         "  --device-host=HOST         the devices' reported host (default 127.0.0.1)\n"
         "  --device-port=PORT         first device's reported port (default 18090)\n"
         "  --silent=UID               that device does not answer (repeatable)\n"
         "  --old-firmware=UID         the locator reports old firmware (repeatable)\n"
         "  --locator-delay-ms=N       answer lookups after N ms\n"
         "  --locator-status=CODE      answer lookups with this status (e.g. 500)\n"
         "  --locator-not-json         answer lookups with a body that is not JSON\n"
         "  --locator-lower-case-uids  records carry their UID in lower case\n"
         "The Zephnode V Plus (faults hold for every connection; STEP is checktok,\n"
         "gettok, login, ws or check):\n"
         "  --device-stall=STEP[:MS]   answer STEP late (default: an hour)\n"
         "  --device-status=STEP:CODE  answer STEP with this status (404, 500)\n"
         "  --device-reset=STEP        drop the connection at STEP\n"
         "  --device-no-pongs          leave pings unanswered\n"
         "  --device-never-answer=CGI  never reply to requests of that name (repeatable)\n"
         "  --device-fwver=N           firmware version in the check reply (default 28)\n"
         "  --device-fallback[=HOST]   serve it on this loopback address too (127.0.0.2)\n"
         "  --device-primary-unreachable  reset every connection at its own address\n"
         "  --device-control=PATH      make a FIFO there and take commands from it, one a\n"
         "                             line: stall STEP [MS], status STEP CODE, reset STEP,\n"
         "                             pongs on|off, never-answer CGI, unreachable on|off,\n"
         "                             fwver N, close CODE, garbage, clear\n"
         "                             send JSON (the rest of the line, to the open\n"
         "                             sessions), traffic on|off, step,\n"
         "                             connector N (switch to N now and announce it),\n"
         "                             connector-reply N (a connector switch makes N\n"
         "                             active), bad-reply CGI (its replies do not\n"
         "                             decode), profile-reboot on|off (a profile switch\n"
         "                             reboots), reboot, power-down (announce state 16\n"
         "                             or 17 now), voice on|off (the downlink tone)\n"
         "  --no-call-traffic          no new calls after the stored ones\n"
         "  --call-period-ms=N         one step of the call traffic every N ms (1500)\n"
         "The callsign database, under /api/v2/ on the locator's port:\n"
         "  --callsign-db-status=CODE  answer every lookup with this status (404, 500)\n"
         "  --callsign-db-empty        answer every lookup with []\n"
         "  --callsign-db-no-store     answers carry Cache-Control: no-store\n"
         "  --callsign-db-delay-ms=N   answer lookups after N ms\n" +
         updateImageUsage() +
         "mDNS (only inside a private network namespace: scripts/demo --isolated):\n"
         "  --mdns                     answer browses for the devices, each with a /check\n"
         "                             server at 127.0.1.N\n"
         "  --mdns-check-port=PORT     port of the /check servers (default 80)\n"
         "  --mdns-fault=UID:FAULT     silent, partial, wrong-name or wrong-txt (repeatable)\n"
         "  --print-settings           write a settings file naming the devices, then exit\n"
         "  --help\n"
         "Only loopback addresses are served.\n";
}

ParsedSimArgs parseSimArgs(const std::vector<std::string>& args) {
  ParsedSimArgs p;
  SimOptions& o = p.options;
  // On by default, so only --no-call-traffic turns it off; SimOptions itself starts with it off.
  o.callTraffic = true;
  // The default table is used only to check that UIDs named on the command line exist; the match
  // is exact and case-sensitive.
  const auto known = defaultDevices();
  auto knownUid = [&](const std::string& uid) {
    for (auto& d : known)
      if (d.UID == uid) return true;
    return false;
  };
  for (const std::string& a : args) {
    // Split at the first '=' only, so "--mdns-fault=UID:wrong-txt" keeps the rest as the value.
    // "--help=" gives hasValue true with an empty value, which the flag options reject.
    size_t eq = a.find('=');
    std::string name = a.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : a.substr(eq + 1);
    bool hasValue = eq != std::string::npos;
    long n = 0;
    // Stores the error with the offending argument in front and returns p, so the caller returns
    // at once: later arguments are not read, and options already set stay in p.
    auto fail = [&](const std::string& why) {
      p.error = a + ": " + why;
      return p;
    };
    if (name == "--help" && !hasValue) {
      o.help = true;
    } else if (name == "--print-settings" && !hasValue) {
      o.printSettings = true;
    } else if (name == "--locator-not-json" && !hasValue) {
      o.locatorControls.notJson = true;
    } else if (name == "--locator-lower-case-uids" && !hasValue) {
      o.locatorControls.lowerCaseUids = true;
    } else if (name == "--no-call-traffic" && !hasValue) {
      o.callTraffic = false;
    } else if (name == "--call-period-ms" && hasValue) {
      if (!parseNumber(value, 1, 3600000, n)) return fail("not a period in ms");
      o.callPeriod = std::chrono::milliseconds(n);
    } else if (name == "--callsign-db-empty" && !hasValue) {
      o.callsignDbControls.empty = true;
    } else if (name == "--callsign-db-no-store" && !hasValue) {
      o.callsignDbControls.noStore = true;
    } else if (name == "--callsign-db-status" && hasValue) {
      // The callsign database status accepts 300–599 only, while --locator-status below accepts
      // 100–599.
      if (!parseNumber(value, 300, 599, n)) return fail("not an HTTP status");
      o.callsignDbControls.status = static_cast<int>(n);
    } else if (name == "--callsign-db-delay-ms" && hasValue) {
      if (!parseNumber(value, 0, 600000, n)) return fail("not a delay in ms");
      o.callsignDbControls.delay = std::chrono::milliseconds(n);
    } else if (name.starts_with("--update-")) {
      if (auto why = parseUpdateImageOption(name, value, hasValue, o.updateImageControls);
          !why.empty())
        return fail(why);
    } else if (name.starts_with("--device-") && name != "--device-host" &&
               name != "--device-port") {
      // Every other --device-* name goes to parseDeviceOption. The exclusions above keep
      // --device-host and --device-port for their own branches further down, which this prefix
      // test would otherwise catch first.
      if (auto why = parseDeviceOption(name, value, hasValue, o); !why.empty()) return fail(why);
    } else if (name == "--locator" && hasValue) {
      if (auto why = parseLoopbackListen(value, o.locator); !why.empty()) return fail(why);
    } else if (name == "--device-host" && hasValue) {
      // The reported host is not passed through isLoopback, unlike the --locator address.
      if (Error e = validateHostPort(value)) return fail(e.text());
      o.deviceHost = value;
    } else if (name == "--device-port" && hasValue) {
      // The ceiling of 65535 - 16 keeps devicePort plus a device index of up to 16 inside 16 bits.
      // Port 0, which SimOptions allows for in-process use, cannot be given here.
      if (!parseNumber(value, 1, 65535 - 16, n)) return fail("not a port");
      o.devicePort = static_cast<std::uint16_t>(n);
    } else if ((name == "--silent" || name == "--old-firmware") && hasValue) {
      // An unknown UID is refused; a repeated one is appended again.
      if (!knownUid(value)) return fail("no simulated device has this UID");
      (name == "--silent" ? o.silent : o.oldFirmware).push_back(value);
    } else if (name == "--locator-delay-ms" && hasValue) {
      if (!parseNumber(value, 0, 600000, n)) return fail("not a delay in ms");
      o.locatorControls.delay = std::chrono::milliseconds(n);
    } else if (name == "--mdns" && !hasValue) {
      o.mdns = true;
    } else if (name == "--mdns-check-port" && hasValue) {
      if (!parseNumber(value, 1, 65535, n)) return fail("not a port");
      o.mdnsCheckPort = static_cast<std::uint16_t>(n);
    } else if (name == "--mdns-fault" && hasValue) {
      // The UID ends at the first colon. "none" is not among the faults parseMdnsFault accepts.
      auto colon = value.find(':');
      MdnsFault f;
      if (colon == std::string::npos || !knownUid(value.substr(0, colon)) ||
          !parseMdnsFault(value.substr(colon + 1), f))
        return fail("want UID:silent|partial|wrong-name|wrong-txt");
      // Faults are kept in argument order, duplicates included.
      o.mdnsFaults.push_back({value.substr(0, colon), f});
    } else if (name == "--locator-status" && hasValue) {
      if (!parseNumber(value, 100, 599, n)) return fail("not an HTTP status");
      o.locatorControls.failStatus = static_cast<int>(n);
    } else {
      // Options given the wrong value form also land here: a flag given "=x", or a valued option
      // given none.
      return fail("unknown option");
    }
  }
  return p;
}

// Builds the default table with the reported host and first port, then marks devices from the UID
// lists.
std::vector<SimDevice> devicesFor(const SimOptions& options) {
  auto devices = defaultDevices(options.deviceHost, options.devicePort);
  // Each UID must be in the table, which parseSimArgs ensures by checking it against the default
  // table. Repeats only set the flag again.
  for (auto& uid : options.silent) findDevice(devices, uid)->silent = true;
  for (auto& uid : options.oldFirmware) findDevice(devices, uid)->oldFirmware = true;
  return devices;
}

}  // namespace kvn::sim
