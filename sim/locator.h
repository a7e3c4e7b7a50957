#pragma once
// The device-locator service: GET /api/v1/uid/<UID> gives the device's
// record as JSON, 404 for a UID it does not hold. UIDs match exactly, so a
// client that does not upper-case them gets 404.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/devices.h"
#include "sim/http_server.h"

namespace kvn::sim {

// Test controls for every lookup request (GET /api/v1/uid/...).
struct LocatorControls {
  std::chrono::milliseconds delay{0};  // answer late (cut short by stop)
  int failStatus = 0;                  // answer every lookup with this status (500)
  bool notJson = false;                // known UIDs: 200 with a body that is not JSON
  bool lowerCaseUids = false;          // records carry their UID in lower case
};

class LocatorService {
 public:
  explicit LocatorService(std::vector<SimDevice> devices);

  HttpResponse handle(const HttpRequest& request);

  void setControls(const LocatorControls& c);
  LocatorControls controls() const;
  // Adds a record or replaces the one with its UID.
  void upsert(const SimDevice& d);
  // Every request target seen, in order.
  std::vector<std::string> targets() const;

  static std::string recordJson(const SimDevice& d, bool lowerCaseUid);

 private:
  mutable std::mutex mutex_;
  std::vector<SimDevice> devices_;
  LocatorControls controls_;
  std::vector<std::string> targets_;
};

// The service on its own HTTP server, which other services may share.
class LocatorServer {
 public:
  // port 0: the system chooses.
  LocatorServer(const std::string& address, std::uint16_t port, std::vector<SimDevice> devices,
                std::optional<TlsConfig> tls = std::nullopt);
  LocatorService& service() { return service_; }
  // Requests whose target starts with prefix go to handler instead.
  void addRoute(std::string prefix, HttpHandler handler);
  std::string baseUrl() const { return server_.baseUrl(); }
  std::uint16_t port() const { return server_.port(); }
  void stop() { server_.stop(); }

 private:
  HttpResponse handle(const HttpRequest& request);

  LocatorService service_;
  std::mutex routesMutex_;
  std::vector<std::pair<std::string, HttpHandler>> routes_;
  HttpServer server_;
};

}  // namespace kvn::sim
