// The update check's reply, kept apart from the window so that the fuzz
// build, which has no window, reads it as the check does.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/json.h"
#include "ui/app_info.h"
#include "ui/update.h"

namespace kvn {
namespace {

// An optional sign, then decimal digits, nothing else.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
  if (s.starts_with("+")) {
    s.remove_prefix(1);
    if (s.starts_with("-")) return std::nullopt;
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// The reply's records decoded; the first kept. "" on success, else how
// the log line ends.
std::string decodeRecords(std::string_view body, jsonReplyEntry& first) {
  JsonReader reader;
  if (reader.parse(body)) return ", error parsing response";
  JsonValue root = reader.root();
  if (root.isNull()) return ", empty response";
  JsonArray records;
  if (!root.read(records)) return ", error parsing response";
  // Every record must decode, though only the first is used.
  for (size_t i = 0; i < records.size(); ++i) {
    jsonReplyEntry e;
    JsonObject o;
    if (!records.at(i).read(o)) return ", error parsing response";
    o.get("Name", e.Name);
    o.get("Version", e.Version);
    o.get("Size", e.Size);
    o.get("URL", e.URL);
    if (!reader.ok()) return ", error parsing response";
    if (i == 0) first = e;
  }
  if (records.size() == 0) return ", empty response";
  return "";
}

}  // namespace

std::string sizeText(std::uint64_t s) {
  if (s < 10) return std::to_string(s) + " B";
  static const char* const units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  const double x = static_cast<double>(s);
  const int e = std::min(6, static_cast<int>(std::floor(std::log(x) / std::log(1000.0))));
  const double v = std::floor(x / std::pow(1000.0, e) * 10 + 0.5) / 10;
  char text[32];
  // %.0f takes an exact half to the even neighbour.
  std::snprintf(text, sizeof text, v < 10 ? "%.1f %s" : "%.0f %s", v, units[e]);
  return text;
}

bool isImagePath(std::string_view url) {
  if (!url.starts_with("/") || url.starts_with("//")) return false;
  if (url.find("..") != std::string_view::npos) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f || c == '@' || c == '\\') return false;
  }
  return true;
}

checkVerdict checkReply(std::string_view body) {
  jsonReplyEntry first;
  if (std::string why = decodeRecords(body, first); !why.empty())
    return {std::string(cantCheck) + why, std::nullopt};
  if (first.Name != updateImageName) return {std::string(cantCheck) + ", invalid image name", {}};
  const std::optional<std::int64_t> number = parseDecimal(first.Version);
  if (!number) return {std::string(cantCheck) + ", error parsing version", std::nullopt};
  if (*number <= version) return {};
  // The download needs a size and goes to the service's own host only.
  if (first.Size <= 0 || !isImagePath(first.URL))
    return {std::string(cantCheck) + ", error parsing response", std::nullopt};
  return {"", first};
}

}  // namespace kvn
