/*
 * Checks a host[:port] text byte by byte and splits it into a HostPort, with refuse() building an
 * Error that quotes the text. parseHostPort first refuses blanks, control and non-ASCII bytes,
 * user info and path characters. It then accepts a bracketed IPv6 literal checked by inet_pton, a
 * host of only digits and dots checked as a dotted quad, or a name checked label by label,
 * followed by an optional port. validateHostPort and formHttpUrl reuse this same check.
 */
#include "platform/host_port.h"

#include <arpa/inet.h>

#include "platform/log.h"

namespace kvn {
namespace {

Error refuse(std::string_view text, const char* why) {
  return Error("invalid address \"" + escapeControl(text) + "\": " + why);
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAlnum(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

// A label of just "0x" also counts as a number, since the empty rest passes the hex loop.
bool readsAsNumber(std::string_view label) {
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    for (char c : label.substr(2))
      if (!isDigit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
  }
  return allDigits(label);
}

// Four decimal parts 0-255 without leading zeros (which some parsers read
// as octal).
bool isDottedQuad(std::string_view s) {
  int parts = 0;
  while (true) {
    size_t dot = s.find('.');
    std::string_view p = s.substr(0, dot);
    if (!allDigits(p) || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    if (std::stoi(std::string(p)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

const char* checkHostName(std::string_view h) {
  // The caller passes a non-empty host, so back() is defined; "example.com." is checked as
  // "example.com".
  if (h.back() == '.') h.remove_suffix(1);
  if (h.empty() || h.size() > 253) return "bad host name length";
  std::string_view last;
  while (true) {
    size_t dot = h.find('.');
    std::string_view label = h.substr(0, dot);
    if (label.empty() || label.size() > 63) return "bad host name label";
    if (label.front() == '-' || label.back() == '-')
      return "host name label starts or ends with \"-\"";
    for (char c : label)
      if (!isAlnum(c) && c != '-' && c != '_') return "bad character in host name";
    last = label;
    if (dot == std::string_view::npos) break;
    h.remove_prefix(dot + 1);
  }
  // A last label that reads as a number (decimal, or hex after "0x") makes
  // resolvers and URL parsers take the whole host as IPv4: "0X1" is 0.0.0.1.
  if (readsAsNumber(last)) return "invalid IPv4 address";
  return nullptr;
}

}  // namespace

Error parseHostPort(std::string_view text, HostPort& out) {
  if (text.empty()) return refuse(text, "empty");
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return refuse(text, "blank or control character");
    if (c >= 0x80) return refuse(text, "non-ASCII character");
  }
  if (text.find('@') != std::string_view::npos) return refuse(text, "user info is not allowed");
  if (text.find_first_of("/?#\\") != std::string_view::npos)
    return refuse(text, "path, query or fragment is not allowed");

  std::string_view host, rest;
  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return refuse(text, "missing \"]\"");
    std::string inner(text.substr(1, close - 1));
    in6_addr a;
    if (inner.find('%') != std::string::npos) return refuse(text, "IPv6 zone is not allowed");
    if (inet_pton(AF_INET6, inner.c_str(), &a) != 1) return refuse(text, "invalid IPv6 address");
    // The host keeps its brackets, and anything after "]" must be a port.
    host = text.substr(0, close + 1);
    rest = text.substr(close + 1);
  } else {
    size_t colon = text.find(':');
    host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    if (host.empty()) return refuse(text, "missing host");
    // A host made only of digits and dots must be a full dotted quad; any other character sends it
    // to the name rules.
    bool numeric = true;
    for (char c : host)
      if (!isDigit(c) && c != '.') numeric = false;
    if (numeric) {
      if (!isDottedQuad(host)) return refuse(text, "invalid IPv4 address");
    } else if (const char* why = checkHostName(host)) {
      return refuse(text, why);
    }
  }

  std::optional<std::uint16_t> port;
  if (!rest.empty()) {
    if (rest.front() != ':') return refuse(text, "unexpected text after host");
    std::string_view digits = rest.substr(1);
    if (!allDigits(digits)) return refuse(text, "invalid port");
    // Leading zeros are skipped before the digits are counted, so "0080" is port 80. More than
    // five significant digits are refused before stol sees them, and all zeros give port 0, which
    // is out of range.
    size_t start = digits.find_first_not_of('0');
    if (start == std::string_view::npos || digits.size() - start > 5)
      return refuse(text, "port out of range");
    long v = std::stol(std::string(digits.substr(start)));
    if (v < 1 || v > 65535) return refuse(text, "port out of range");
    port = static_cast<std::uint16_t>(v);
  }
  // out is written only on success.
  out.host = std::string(host);
  out.port = port;
  return {};
}

Error validateHostPort(std::string_view text) {
  HostPort ignored;
  return parseHostPort(text, ignored);
}

Error formHttpUrl(std::string_view hostPort, std::string& url) {
  // On success hostPort goes into the URL exactly as given.
  if (Error e = validateHostPort(hostPort)) return e;
  url = "http://" + std::string(hostPort) + "/";
  return {};
}

}  // namespace kvn
