#pragma once
// The callsign-database service under /api/v2/, knowing the invented
// stations of the simulated calls:
//   GET /api/v2/dmrid/<n>              one {"id","callsign","name"}; 404 when unknown
//   GET /api/v2/nxdnid/<n>             the same for NXDN IDs
//   GET /api/v2/dmrid/?callsign=<cs>   an array of such objects; "[]" when none
//   GET /api/v2/nxdnid/?callsign=<cs>  the same among NXDN IDs
//   GET /api/v2/service/?type=talkgroup&networkID=<list>&sourceID=<tg>
//                                      [{"id","name"}]; "[]" when unknown
// DMR, P25 and the D-STAR and C4FM users share "dmrid/". Callsigns match
// without regard to case.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/device_calls.h"
#include "sim/http_server.h"

namespace kvn::sim {

// Test controls; each holds until changed.
struct CallsignDbControls {
  std::chrono::milliseconds delay{0};  // answer this late (cut short by stop)
  int status = 0;                      // answer with this status instead (404, 500)
  bool empty = false;                  // answer 200 "[]"
  bool noStore = false;                // send "Cache-Control: no-store"
};

class CallsignDbService {
 public:
  static constexpr std::string_view prefix = "/api/v2/";

  // The stations the service knows (simStations() by default).
  explicit CallsignDbService(std::vector<SimStation> stations = {});

  HttpResponse handle(const HttpRequest& request);

  // For every lookup; a target's own controls take precedence.
  void setControls(const CallsignDbControls& c);
  // For one target, exactly as sent ("/api/v2/dmrid/3160101").
  void setControlsFor(const std::string& target, const CallsignDbControls& c);
  void clearControls();

  std::vector<std::string> targets() const;  // every request, in order
  size_t hits(const std::string& target) const;
  size_t hitCount() const;
  // Until n requests have come in all, or false after timeout.
  bool awaitHits(size_t n, std::chrono::milliseconds timeout) const;

 private:
  HttpResponse answer(std::string_view path, std::string_view query) const;

  const std::vector<SimStation> stations_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  CallsignDbControls controls_;
  std::map<std::string, CallsignDbControls> targetControls_;
  std::vector<std::string> targets_;
};

// The service on its own HTTP server (tests); kvn-sim serves it beside the
// locator.
class CallsignDbServer {
 public:
  // port 0: the system chooses.
  explicit CallsignDbServer(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
  CallsignDbService& service() { return service_; }
  std::string baseUrl() const { return server_.baseUrl(); }
  void stop() { server_.stop(); }

 private:
  CallsignDbService service_;
  HttpServer server_;  // last: stopped before the service goes
};

}  // namespace kvn::sim
