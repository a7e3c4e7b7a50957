/*
 * Maps the device's numeric state and connector codes to display text and a colour. Connector
 * codes index a fixed table of internal and display names. stateCodeFor switches over codes 1 to
 * 19. Only code 14 also reads the connector code, through its internal name, to tell a server
 * waiting for its client apart from any other connector that is connecting.
 */
#include "veru/state_codes.h"

#include <array>

namespace kvn {

namespace {

struct connectorNames {
  const char* internal;
  const char* display;
};

// The position in the array is the connector code, so 0 is null and 13 is p25ref. Inserting or
// reordering entries changes what every code means.
constexpr std::array<connectorNames, 14> connectors{{
    {"null", "Null"},
    {"dmrplus", "DMRplus dongle"},
    {"homebrew", "Homebrew/MMDVM"},
    {"dcs", "DCS/XLX"},
    {"fcs", "FCS"},
    {"kvn-ip-conn-client", "Korvane IP Connector Client"},
    {"kvn-ip-conn-server", "Korvane IP Connector Server"},
    {"tunefix", "TuneFix"},
    {"ref", "REF/XRF (DPlus/DExtra)"},
    {"ysfref", "YSFReflector"},
    {"dapnet", "DAPNET"},
    {"nxdnref", "NXDNReflector"},
    {"aprs", "APRS"},
    {"p25ref", "P25Reflector"},
}};

// Negative codes and codes from 14 up fall outside the table, and both name functions then give
// N/A.
bool knownConnector(int code) {
  return code >= 0 && code < static_cast<int>(connectors.size());
}

}  // namespace

stateCodeText stateCodeFor(int code, int connectorCode) {
  const rgbaColor err = themeErrorColor, brand = colorKorvaneRgba, warn = warningColor;
  switch (code) {
    case 1:
      return {"Hardware failure", err};
    case 2:
      return {"Modem transmitting", brand};
    case 3:
      return {"Modem transmitting CW ID", brand};
    case 4:
      return {"Modem BCLO active", warn};
    case 5:
      return {"Modem receiving", brand};
    case 6:
      return {"Modem ignoring receive", warn};
    case 7:
      return {"Wi-Fi disconnected", warn};
    case 8:
      return {"Wi-Fi initializing", warn};
    case 9:
      return {"AP mode, no clients", warn};
    case 10:
      return {"AP mode, client connected", warn};
    case 11:
      return {"Wi-Fi connecting", warn};
    case 12:
      return {"Internet connection error", err};
    case 13:
      return {"Special connector is active", warn};
    case 14:
      // An unknown connector code has internal name N/A, so state 14 then reads Connector
      // connecting.
      if (connectorInternalName(connectorCode) == "kvn-ip-conn-server")
        return {"Waiting for client connection", warn};
      return {"Connector connecting", warn};
    case 15:
      return {"Connected", greenColor};
    case 16:
      return {"Rebooting", warn};
    case 17:
      return {"Powering down", warn};
    case 18:
      return {"Call from net", brand};
    case 19:
      return {"Call from device", brand};
    // Code 0, negative codes and anything above 19 all read N/A in the disabled colour.
    default:
      return {"N/A", themeDisabledColor};
  }
}

std::string connectorDisplayName(int code) {
  return knownConnector(code) ? connectors[code].display : "N/A";
}

std::string connectorInternalName(int code) {
  return knownConnector(code) ? connectors[code].internal : "N/A";
}

}  // namespace kvn
