/*
 * Serves device records, looked up by UID after a fixed path prefix, from an in-memory list. Test
 * controls can force a status, send a non-JSON body, lower-case the UIDs or delay the answer, and
 * every request target is logged. LocatorService keeps devices, controls and log behind one mutex.
 * LocatorServer runs it on an HttpServer, sending a target that matches an added route prefix to
 * that route instead.
 */
#include "sim/locator.h"

#include "platform/ascii_case.h"
#include "platform/json.h"

namespace kvn::sim {
namespace {

constexpr std::string_view prefix = "/api/v1/uid/";

}  // namespace

LocatorService::LocatorService(std::vector<SimDevice> devices) : devices_(std::move(devices)) {}

// Only the UID field is changed by lowerCaseUid; the lookup itself still matches the stored UID
// exactly.
std::string LocatorService::recordJson(const SimDevice& d, bool lowerCaseUid) {
  JsonWriter w;
  w.beginObject()
      .field("UID", lowerCaseUid ? lower(d.UID) : d.UID)
      .field("Product", d.Product)
      .field("Name", d.Name)
      .field("LocalIP", d.LocalIP)
      .field("Timestamp", locatorTimestamp(d))
      .endObject();
  return w.take();
}

// The target is logged before any check, so rejected methods and unknown paths still show in
// targets(). failStatus overrides the lookup, and the delay applies to every lookup outcome but
// not to the early 405 and 404.
HttpResponse LocatorService::handle(const HttpRequest& request) {
  std::lock_guard g(mutex_);
  targets_.push_back(request.target);
  std::string_view target = request.target;
  if (request.method != "GET") return textResponse(405, "method not allowed\n");
  if (!target.starts_with(prefix)) return textResponse(404, "not found\n");
  // The rest of the target is used as the UID undecoded; a query string would stay part of it.
  std::string_view uid = target.substr(prefix.size());

  HttpResponse r;
  if (controls_.failStatus != 0) {
    r = textResponse(controls_.failStatus, "simulated failure\n");
  } else if (const SimDevice* d = findDevice(devices_, uid)) {
    if (controls_.notJson) {
      r = textResponse(200, "<html><body>maintenance</body></html>\n");
    } else {
      r.headers = {{"Content-Type", "application/json"}};
      r.body = recordJson(*d, controls_.lowerCaseUids);
    }
  } else {
    r = textResponse(404, "no device with this UID\n");
  }
  r.delay = controls_.delay;
  return r;
}

void LocatorService::setControls(const LocatorControls& c) {
  std::lock_guard g(mutex_);
  controls_ = c;
}

LocatorControls LocatorService::controls() const {
  std::lock_guard g(mutex_);
  return controls_;
}

void LocatorService::upsert(const SimDevice& d) {
  std::lock_guard g(mutex_);
  if (SimDevice* old = findDevice(devices_, d.UID))
    *old = d;
  else
    devices_.push_back(d);
}

std::vector<std::string> LocatorService::targets() const {
  std::lock_guard g(mutex_);
  return targets_;
}

// server_ is declared after service_ and the routes, so both exist before its accept thread can
// call handle.
LocatorServer::LocatorServer(const std::string& address, std::uint16_t port,
                             std::vector<SimDevice> devices, std::optional<TlsConfig> tls)
    : service_(std::move(devices)),
      server_(
          address, port, [this](const HttpRequest& r) { return handle(r); }, std::move(tls)) {}

void LocatorServer::addRoute(std::string prefix, HttpHandler handler) {
  std::lock_guard g(routesMutex_);
  routes_.emplace_back(std::move(prefix), std::move(handler));
}

// The last added route whose prefix matches wins; its handler is copied out so it runs without
// routesMutex_ held.
HttpResponse LocatorServer::handle(const HttpRequest& request) {
  HttpHandler other;
  {
    std::lock_guard g(routesMutex_);
    for (const auto& [prefix, h] : routes_)
      if (request.target.starts_with(prefix)) other = h;
  }
  return other ? other(request) : service_.handle(request);
}

}  // namespace kvn::sim
