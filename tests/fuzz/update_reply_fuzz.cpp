// libFuzzer target: any body as the update service's reply to the check.
// A reply the check takes names this app, has a size and a version, and
// its image path joined to the service's address stays on the service's
// host, as the network library reads that address. The same holds for any
// text the path rule lets through, and every size gets its text.
#include <curl/curl.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ui/app_info.h"
#include "ui/update.h"

using namespace kvn;

namespace {

// What the download's request would go to.
bool staysOnTheService(const std::string& path) {
  static const std::string base = "https://updates.test:9443";
  CURLU* u = curl_url();
  bool same = false;
  if (curl_url_set(u, CURLUPART_URL, (base + path).c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr, *user = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &port, 0);
    const bool hasUser = curl_url_get(u, CURLUPART_USER, &user, 0) == CURLUE_OK;
    same = scheme && host && port && !hasUser && std::strcmp(scheme, "https") == 0 &&
           std::strcmp(host, "updates.test") == 0 && std::strcmp(port, "9443") == 0;
    curl_free(scheme), curl_free(host), curl_free(port), curl_free(user);
  }
  curl_url_cleanup(u);
  return same;
}

void checkSizeText(std::uint64_t size) {
  const std::string t = sizeText(size);
  static const char* const units[] = {" B", " kB", " MB", " GB", " TB", " PB", " EB"};
  bool unit = false;
  for (const char* u : units) unit = unit || t.ends_with(u);
  if (!unit || t.size() > 12) __builtin_trap();
}

// A release number as the check reads it: an optional sign, then digits.
bool newerThanThis(const std::string& v) {
  std::string_view s = v;
  if (s.starts_with("+")) s.remove_prefix(1);
  if (s.starts_with("+")) return false;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && end == s.data() + s.size() && n > version;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const checkVerdict v = checkReply(body);
  if (v.offer) {
    const jsonReplyEntry& first = *v.offer;
    if (!v.log.empty() || first.Name != updateImageName || first.Size <= 0 ||
        !newerThanThis(first.Version))
      __builtin_trap();
    if (!isImagePath(first.URL) || !staysOnTheService(first.URL)) __builtin_trap();
    checkSizeText(static_cast<std::uint64_t>(first.Size));
  } else if (!v.log.empty()) {
    const std::string prefix = cantCheck;
    const std::string why = v.log.starts_with(prefix) ? v.log.substr(prefix.size()) : "";
    if (why != ", error parsing response" && why != ", empty response" &&
        why != ", invalid image name" && why != ", error parsing version")
      __builtin_trap();
  }
  // The body as a path of its own, and its first bytes as a size.
  if (isImagePath(body) && !staysOnTheService(body)) __builtin_trap();
  std::uint64_t n = 0;
  std::memcpy(&n, data, std::min(size, sizeof n));
  checkSizeText(n);
  return 0;
}
