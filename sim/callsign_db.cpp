/*
 * Simulates a callsign lookup HTTP service over a list of stations. handle records every request
 * target, takes the controls set for that target or else the default ones, and answers with a
 * simulated failure, an empty list, or whatever answer gives for the path and query: talkgroup
 * lookups, or dmrid and nxdnid lookups by number or callsign. The setters change the controls and
 * awaitHits waits on the count of recorded requests; one mutex guards targets and controls.
 */
#include "sim/callsign_db.h"

#include <strings.h>

#include <charconv>

#include "platform/json.h"

namespace kvn::sim {
namespace {

// Whole string only: empty, out of range or trailing text gives nullopt, "12a" for one; "-5" gives
// -5.
std::optional<int64_t> number(const std::string& s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Which stations a table holds: "dmrid" or "nxdnid".
bool inTable(const SimStation& s, std::string_view table) {
  // Out-of-service stations are never listed; nxdnid holds nxdn IDs, dmrid dmr, p25 and untyped
  // ones, so dmrtg entries appear in neither.
  if (!s.inService) return false;
  if (table == "nxdnid") return s.idType == "nxdn";
  return s.idType == "dmr" || s.idType == "p25" || s.idType.empty();
}

void writeStation(JsonWriter& w, const SimStation& s) {
  w.beginObject().field("id", s.id).field("callsign", s.callsign).field("name", s.name).endObject();
}

}  // namespace

// An empty list falls back to simStations().
CallsignDbService::CallsignDbService(std::vector<SimStation> stations)
    : stations_(stations.empty() ? simStations() : std::move(stations)) {}

HttpResponse CallsignDbService::handle(const HttpRequest& request) {
  CallsignDbControls c;
  {
    std::lock_guard g(mutex_);
    // Every request is recorded before any check, even ones answered 405 or 404.
    targets_.push_back(request.target);
    auto it = targetControls_.find(request.target);
    // Controls set for this exact target win over the default; the copy taken under the lock holds
    // for the whole response.
    c = it != targetControls_.end() ? it->second : controls_;
  }
  // Wakes awaitHits callers after the lock is released.
  changed_.notify_all();
  std::string_view target = request.target;
  HttpResponse r;
  if (request.method != "GET") {
    r = textResponse(405, "method not allowed\n");
  } else if (!target.starts_with(prefix)) {
    r = textResponse(404, "not found\n");
  } else if (c.status) {
    r = textResponse(c.status, "simulated failure\n");
  } else if (c.empty) {
    r = jsonResponse("[]");
  } else {
    target.remove_prefix(prefix.size());
    size_t q = target.find('?');
    // Splits at the first '?': after the prefix, "dmrid/3100101?x=1" gives path "dmrid/3100101"
    // and query "x=1".
    r = answer(target.substr(0, q), q == std::string_view::npos ? "" : target.substr(q + 1));
  }
  if (c.noStore) r.headers.push_back({"Cache-Control", "no-store"});
  r.delay = c.delay;
  return r;
}

HttpResponse CallsignDbService::answer(std::string_view path, std::string_view query) const {
  if (path == "service/") {
    auto source = queryParam(query, "sourceID");
    auto tg = source ? number(*source) : std::nullopt;
    // Needs type=talkgroup, some networkID and a numeric sourceID; matches dmrtg stations in
    // service.
    if (queryParam(query, "type") != "talkgroup" || !queryParam(query, "networkID") || !tg)
      return textResponse(400, "bad talkgroup query\n");
    JsonWriter w;
    w.beginArray();
    for (const auto& s : stations_)
      if (s.inService && s.idType == "dmrtg" && s.id == *tg)
        w.beginObject().field("id", s.id).field("name", s.name).endObject();
    return jsonResponse(w.endArray().take());
  }
  size_t slash = path.find('/');
  std::string_view table = path.substr(0, slash);
  if (slash == std::string_view::npos || (table != "dmrid" && table != "nxdnid"))
    return textResponse(404, "not found\n");
  std::string rest = percentDecode(path.substr(slash + 1));
  // Nothing after the table name means a lookup by the callsign query parameter.
  if (rest.empty()) {
    auto callsign = queryParam(query, "callsign");
    if (!callsign) return textResponse(400, "a callsign is needed\n");
    JsonWriter w;
    w.beginArray();
    for (const auto& s : stations_)
      if (inTable(s, table) && !s.callsign.empty() &&
          strcasecmp(s.callsign.c_str(), callsign->c_str()) == 0)
        writeStation(w, s);
    return jsonResponse(w.endArray().take());
  }
  auto id = number(rest);
  if (!id) return textResponse(400, "not a number\n");
  // Answers with the first in-table station with that ID.
  for (const auto& s : stations_) {
    if (inTable(s, table) && s.id == *id) {
      JsonWriter w;
      writeStation(w, s);
      return jsonResponse(w.take());
    }
  }
  return textResponse(404, "no such ID\n");
}

void CallsignDbService::setControls(const CallsignDbControls& c) {
  std::lock_guard g(mutex_);
  controls_ = c;
}

void CallsignDbService::setControlsFor(const std::string& target, const CallsignDbControls& c) {
  std::lock_guard g(mutex_);
  targetControls_[target] = c;
}

void CallsignDbService::clearControls() {
  std::lock_guard g(mutex_);
  controls_ = {};
  targetControls_.clear();
}

std::vector<std::string> CallsignDbService::targets() const {
  std::lock_guard g(mutex_);
  return targets_;
}

size_t CallsignDbService::hits(const std::string& target) const {
  std::lock_guard g(mutex_);
  size_t n = 0;
  for (const auto& t : targets_) n += t == target;
  return n;
}

size_t CallsignDbService::hitCount() const {
  std::lock_guard g(mutex_);
  return targets_.size();
}

bool CallsignDbService::awaitHits(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(mutex_);
  // False when fewer than n requests arrived before the timeout.
  return changed_.wait_for(l, timeout, [&] { return targets_.size() >= n; });
}

CallsignDbServer::CallsignDbServer(const std::string& address, std::uint16_t port)
    : server_(address, port, [this](const HttpRequest& r) { return service_.handle(r); }) {}

}  // namespace kvn::sim
