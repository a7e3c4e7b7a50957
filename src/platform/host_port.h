#pragma once
// The one rule for a device address given as text: a locator's LocalIP, a
// fallback address, the address a connection dials.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kvn {

struct HostPort {
  std::string host;  // a name, dotted IPv4, or "[v6]" with its brackets
  std::optional<std::uint16_t> port;
};

// Accepts host[:port] only: a host name (letters, digits, "-", "_", labels
// of 1-63, a final "." allowed), a dotted-quad IPv4, or a bracketed IPv6
// literal without a zone; the port 1-65535. Refuses blanks, control and
// non-ASCII bytes, user info, path, query and fragment. The error says why
// and quotes the text with control bytes escaped.
Error parseHostPort(std::string_view text, HostPort& out);
Error validateHostPort(std::string_view text);

// "http://" + hostPort + "/" once hostPort passes the rule; url is left
// as it was otherwise.
Error formHttpUrl(std::string_view hostPort, std::string& url);

}  // namespace kvn
