// libFuzzer target: any address and session token (split at the first 0
// byte) through the rules the dial applies, and the WebSocket address built
// from them. What the rules let through forms an address whose host and
// port are the address's, whose request path is the token alone, and whose
// host and port the network library reads the same way; nothing that gets
// into the request line holds a blank or a control byte.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/ascii_case.h"
#include "platform/host_port.h"
#include "platform/websocket.h"
#include "veru/connection.h"

using namespace kvn;

namespace {

bool plain(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

// The host and port another URL reader finds, or false.
bool readByCurl(const std::string& url, std::string& host, std::string& port) {
  CURLU* u = curl_url();
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  char *h = nullptr, *p = nullptr;
  ok = ok && curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK;
  ok = ok && curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (ok) host = h, port = p;
  curl_free(h), curl_free(p);
  curl_url_cleanup(u);
  return ok;
}

// Names without regard to case; IPv6 literals by the address they write.
bool sameHost(const std::string& a, const std::string& b) {
  in6_addr x, y;
  if (inet_pton(AF_INET6, a.c_str(), &x) == 1 && inet_pton(AF_INET6, b.c_str(), &y) == 1)
    return std::memcmp(&x, &y, sizeof x) == 0;
  return lower(a) == lower(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\0');
  const std::string address(in.substr(0, cut));
  const std::string jwt(cut == std::string_view::npos ? "" : in.substr(cut + 1));
  const std::string url = "ws://" + address + "/" + jwt;

  // Whatever parses goes into the request as it stands: no blank, no control byte.
  if (auto any = parseWsUrl(url)) {
    if (!plain(any->authority) || !plain(any->target) || any->host.empty()) __builtin_trap();
  }

  HostPort hp;
  if (parseHostPort(address, hp) || !isJwtText(jwt)) return 0;
  auto u = parseWsUrl(url);
  if (!u) __builtin_trap();
  const std::string host =
      hp.host.starts_with("[") ? hp.host.substr(1, hp.host.size() - 2) : hp.host;
  // Leading zeros are the port's own business: the same number.
  const unsigned long port = hp.port ? *hp.port : 80;
  if (u->host != host || std::stoul(u->port) != port || u->authority != address ||
      u->target != "/" + jwt)
    __builtin_trap();
  std::string curlHost, curlPort;
  if (!readByCurl(url, curlHost, curlPort)) return 0;
  if (curlHost.starts_with("[")) curlHost = curlHost.substr(1, curlHost.size() - 2);
  if (!sameHost(curlHost, host) || std::stoul(curlPort) != port) __builtin_trap();
  return 0;
}
