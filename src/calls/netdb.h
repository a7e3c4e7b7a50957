#pragma once
// The callsign-database service: lookup URLs and the queued lookup record.
// The lookups themselves are operations of csdType (netdb.cpp).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace kvn {

enum csdIDType : std::int32_t {
  csdIDTypeInvalid = 0,   // no kind; never stored
  csdIDTypeNotFound = 1,  // the service knows no such ID or callsign
  csdIDTypeDMR = 2,
  csdIDTypeDMRTG = 3,
  csdIDTypeP25 = 4,
  csdIDTypeNXDN = 5,
};

// One known station.
struct csdEntry {
  csdIDType idType = csdIDTypeInvalid;
  std::int64_t id = 0;  // 0 for an entry made from a callsign alone
  std::string callsign;
  std::string name;
  friend bool operator==(const csdEntry&, const csdEntry&) = default;
};

// A radio ID or talkgroup number, or a callsign.
using csdIDOrCallsign = std::variant<std::int64_t, std::string>;

using onNetDBQueryFinishedAndEntryFoundFunc = std::function<void(const csdEntry&)>;

// One queued lookup.
struct csdNetDBQueryEntry {
  std::string url;  // also the key of the queue's de-duplication and the cache
  csdIDOrCallsign idOrCallsign;
  bool idOrCallsignIsInt = false;
  csdIDType preferredIDType = csdIDTypeInvalid;
  onNetDBQueryFinishedAndEntryFoundFunc onFound;
  // The call log's rendering in which it was last asked for; one asked in
  // an earlier rendering is for a call that has left the log.
  std::uint64_t askedInRendering = 0;
};

// Percent-encodes every byte but the unreserved ones (RFC 3986), so a value
// can add no path segment and no query parameter.
std::string percentEncode(std::string_view value);

// The lookup URL under base + "/api/v2/". tgList is used by talkgroup
// lookups only.
std::string netDBLookupURL(std::string_view base, const csdIDOrCallsign& idOrCallsign,
                           csdIDType preferredIDType, std::string_view tgList);

}  // namespace kvn
