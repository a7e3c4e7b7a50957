/*
 * Builds lookup URLs for the callsign-database web service and runs the queued lookups of csdType
 * against it. A lookup first tries the response cache keyed by URL. Otherwise it joins or adds to
 * netDBQueryQueue, and a worker running processNetDBQueries takes the queue's front, fetches it
 * over HTTP without holding the mutex, stores a cacheable response and turns it into a csdEntry.
 * Found, not-found and talkgroup answers are all written back through addOrUpdateInternal, and the
 * queue, options and cache are shared under csdType's mutex.
 */
#include "calls/netdb.h"

#include <cctype>

#include "calls/csd.h"
#include "platform/json.h"
#include "platform/log.h"

namespace kvn {

std::string percentEncode(std::string_view value) {
  // Each byte becomes '%' and two upper-case hex digits, high nibble first: a space (0x20) gives
  // "%20" and '/' (0x2F) gives "%2F".
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    // The unsigned char keeps isalnum's argument in range for bytes above 0x7F.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

std::string netDBLookupURL(std::string_view base, const csdIDOrCallsign& idOrCallsign,
                           csdIDType preferredIDType, std::string_view tgList) {
  std::string url(base);
  url += "/api/v2/";
  // An ID of 1234 with the DMR kind gives base + "/api/v2/dmrid/1234"; the callsign "AB1CD" with
  // the NXDN kind gives base + "/api/v2/nxdnid/?callsign=AB1CD".
  if (const auto* id = std::get_if<std::int64_t>(&idOrCallsign)) {
    std::string n = percentEncode(std::to_string(*id));
    // A talkgroup lookup is a service query naming the configured talkgroup list as its network.
    if (preferredIDType == csdIDTypeDMRTG) {
      url += "service/?type=talkgroup&networkID=" + percentEncode(tgList) + "&sourceID=" + n;
    } else if (preferredIDType == csdIDTypeNXDN) {
      url += "nxdnid/" + n;
    } else {
      url += "dmrid/" + n;
    }
    return url;
  }
  // Every kind other than NXDN, talkgroup included, searches callsigns under dmrid/.
  url += preferredIDType == csdIDTypeNXDN ? "nxdnid/" : "dmrid/";
  url += "?callsign=" + percentEncode(std::get<std::string>(idOrCallsign));
  return url;
}

namespace {

// Caps the logged copy of a bad body so a large response cannot flood the log.
constexpr size_t kLoggedBodyBytes = 1024;

void logUndecodable(const Error& err, const std::string& body) {
  std::string shown = body.substr(0, kLoggedBodyBytes);
  if (body.size() > kLoggedBodyBytes) shown += "...";
  logLine(err.text() + " orig json: " + shown);
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A Cache-Control value that forbids keeping the response: a whole header
// value, compared as it stands.
bool mayStore(const HttpResponse& r) {
  // Only an exact "no-store" or "no-cache" value blocks storing; a combined value such as
  // "no-store, max-age=0" is still stored.
  for (const auto& v : r.headers.values("Cache-Control")) {
    if (v == "no-store" || v == "no-cache") return false;
  }
  return true;
}

struct jsonRespEntry {
  std::int64_t id = 0;
  std::string callsign;
  std::string name;
};

bool readRespEntry(const JsonValue& v, jsonRespEntry& out) {
  JsonObject o;
  if (!v.read(o)) return false;
  // All three fields are required; an object lacking any one of them fails the whole decode.
  return o.get("id", out.id) && o.get("callsign", out.callsign) && o.get("name", out.name);
}

// The body as one object or, failing that, an array of them.
Error decodeRespEntries(const std::string& body, std::vector<jsonRespEntry>& out) {
  JsonReader r;
  if (Error e = r.parse(body)) return e;
  JsonValue root = r.root();
  if (root.type() != JsonType::array) {
    jsonRespEntry one;
    // A root that is neither an array nor an object with the three fields fails here, with the
    // reader's error.
    if (!readRespEntry(root, one)) return r.error();
    out.push_back(std::move(one));
    return {};
  }
  JsonArray a;
  root.read(a);
  for (size_t i = 0; i < a.size(); ++i) {
    jsonRespEntry item;
    if (!readRespEntry(a.at(i), item)) return r.error();
    out.push_back(std::move(item));
  }
  return {};
}

// A talkgroup answer: an array of objects with "name".
Error decodeTalkgroupNames(const std::string& body, std::vector<std::string>& names) {
  JsonReader r;
  if (Error e = r.parse(body)) return e;
  JsonArray a;
  if (!r.root().read(a)) return r.error();
  for (size_t i = 0; i < a.size(); ++i) {
    JsonObject o;
    std::string name;
    if (!a.at(i).read(o) || !o.get("name", name)) return r.error();
    names.push_back(std::move(name));
  }
  return {};
}

}  // namespace

csdEntry csdType::lookupFromNetDBInternal(const csdIDOrCallsign& idOrCallsign,
                                          csdIDType preferredIDType,
                                          const onNetDBQueryFinishedAndEntryFoundFunc& onFound) {
  bool isInt = std::holds_alternative<std::int64_t>(idOrCallsign);
  std::string tgList;
  if (preferredIDType == csdIDTypeDMRTG) {
    // Talkgroups are looked up by number only, and a list of "none" turns talkgroup lookups off;
    // both return the invalid entry and queue nothing.
    if (!isInt) return {};
    tgList = options_.tgList();
    if (tgList == "none") return {};
  }
  std::string url = netDBLookupURL(options_.baseUrl, idOrCallsign, preferredIDType, tgList);
  if (auto stored = cache->get(url)) {
    HttpResponse response;
    if (!parseHttpResponse(*stored, response)) {
      // Passing false for fresh keeps an undecodable stored body from being logged.
      return handleNetDBResponseInternal(response, idOrCallsign, isInt, preferredIDType, false);
    }
  }
  for (auto& q : netDBQueryQueue) {
    // An identical URL already queued is not added twice; refreshing its rendering keeps
    // makeRoomInQueueInternal from choosing it as stale.
    if (q.url == url) {
      q.askedInRendering = rendering_;
      return {};
    }
  }
  // Room is made before the push, so the queue grows past the limit only when
  // makeRoomInQueueInternal removes nothing.
  if (netDBQueryQueue.size() >= options_.maxQueuedLookups) makeRoomInQueueInternal();
  // The lookup's result comes later through onFound; the caller gets the invalid entry now.
  netDBQueryQueue.push_back({url, idOrCallsign, isInt, preferredIDType, onFound, rendering_});
  netDBQueryQueueEntryAddedChan.notify_all();
  return {};
}

void csdType::beginLogRendering() {
  MutexLock lock(mutex);
  ++rendering_;
}

void csdType::makeRoomInQueueInternal() {
  // The first one is being carried out and stays.
  if (netDBQueryQueue.size() < 2) return;
  // With queue [A, B asked in rendering 5, C asked in rendering 4] and rendering_ at 5, C is
  // removed; if every entry was asked in rendering 5, B, the oldest waiting one, is removed.
  auto victim = netDBQueryQueue.begin() + 1;
  for (auto it = victim; it != netDBQueryQueue.end(); ++it) {
    if (it->askedInRendering != rendering_) {
      victim = it;
      break;
    }
  }
  netDBQueryQueue.erase(victim);
}

// Under mutex: setTgListSource changes options_ meanwhile.
HttpOptions csdType::lookupHttpOptions() {
  MutexLock lock(mutex);
  HttpOptions http;
  http.timeout = options_.lookupTimeout;
  http.maxBodyBytes = options_.maxBodyBytes;
  http.caFile = options_.caFile;
  http.cancel = cancel_;
  return http;
}

void csdType::processNetDBQueries() {
  // The options are read once, so a later change to the timeout or CA file applies only to the
  // next run of this loop.
  const HttpOptions http = lookupHttpOptions();
  for (;;) {
    csdNetDBQueryEntry q;
    {
      MutexLock lock(mutex);
      netDBQueryQueueEntryAddedChan.wait(
          mutex, [&]() REQUIRES(mutex) { return stopping_ || !netDBQueryQueue.empty(); });
      if (stopping_) break;
      // The entry is copied and left at the front while the request runs, which lets
      // lookupFromNetDBInternal find it as a duplicate and keeps makeRoomInQueueInternal from
      // removing it.
      q = netDBQueryQueue.front();
    }
    // The request runs with the mutex released so lookups can still queue meanwhile.
    HttpResult result = httpGet(q.url, http);
    csdEntry found;
    if (result.ok()) {
      MutexLock lock(mutex);
      if (mayStore(result.response)) cache->set(q.url, serializeHttpResponse(result.response));
      found = handleNetDBResponseInternal(result.response, q.idOrCallsign, q.idOrCallsignIsInt,
                                          q.preferredIDType);
    }
    // Still first in the queue, so a rendering run by onFound that asks
    // the same URL queues nothing.
    if (found.idType != csdIDTypeInvalid && found.idType != csdIDTypeNotFound && q.onFound) {
      // onFound runs with the mutex released, so it may itself call back into csdType.
      q.onFound(found);
    }
    MutexLock lock(mutex);
    netDBQueryQueue.pop_front();
  }
  MutexLock lock(mutex);
  // Cleared under the mutex, and the waiters on taskEnded_ are woken, only after the loop has
  // stopped touching the queue.
  taskRunning_ = false;
  taskEnded_.notify_all();
}

csdEntry csdType::handleNetDBResponseInternal(const HttpResponse& response,
                                              const csdIDOrCallsign& idOrCallsign,
                                              bool idOrCallsignIsInt, csdIDType preferredIDType,
                                              bool fresh) {
  // A 404 or an empty array is recorded as not found, so the same ID or callsign is remembered as
  // unknown; any other non-200 status stores nothing.
  if (response.status == 404)
    return handleIDCallsignNotFoundInternal(idOrCallsign, idOrCallsignIsInt);
  if (response.status != 200) return {};
  if (trimSpace(response.body) == "[]") {
    return handleIDCallsignNotFoundInternal(idOrCallsign, idOrCallsignIsInt);
  }
  if (preferredIDType == csdIDTypeDMRTG && idOrCallsignIsInt) {
    std::vector<std::string> names;
    if (Error e = decodeTalkgroupNames(response.body, names)) {
      if (fresh) logUndecodable(e, response.body);
      return {};
    }
    // Only the first talkgroup name is kept; an empty list stores nothing.
    if (names.empty()) return {};
    csdEntry e{csdIDTypeDMRTG, std::get<std::int64_t>(idOrCallsign), "", names.front()};
    addOrUpdateInternal(e);
    return e;
  }
  std::vector<jsonRespEntry> answers;
  if (Error e = decodeRespEntries(response.body, answers)) {
    if (fresh) logUndecodable(e, response.body);
    return {};
  }
  if (answers.empty()) return handleIDCallsignNotFoundInternal(idOrCallsign, idOrCallsignIsInt);
  // With several matches, only the first answer is stored.
  const jsonRespEntry& a = answers.front();
  csdEntry e{preferredIDType, a.id, a.callsign, a.name};
  if (!idOrCallsignIsInt) {
    // A lookup by callsign asks no kind; the service it went to tells one.
    e.idType = preferredIDType == csdIDTypeNXDN ? csdIDTypeNXDN : csdIDTypeDMR;
    // An answer without a callsign keeps the callsign that was searched for.
    if (e.callsign.empty()) e.callsign = std::get<std::string>(idOrCallsign);
  }
  addOrUpdateInternal(e);
  return e;
}

csdEntry csdType::handleIDCallsignNotFoundInternal(const csdIDOrCallsign& idOrCallsign,
                                                   bool idOrCallsignIsInt) {
  // The not-found entry keeps only the key that was asked, ID or callsign, so a later lookup of
  // that key can find it.
  csdEntry e{csdIDTypeNotFound, 0, "", ""};
  if (idOrCallsignIsInt) {
    e.id = std::get<std::int64_t>(idOrCallsign);
  } else {
    e.callsign = std::get<std::string>(idOrCallsign);
  }
  addOrUpdateInternal(e);
  return e;
}

}  // namespace kvn
