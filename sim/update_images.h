#pragma once
// The update-image service:
//   GET /api/v1/images?Name=<name>&Stage=stable&Limit=1&RunningVersion=<n>
//       a JSON array with the newest image of that name, "[]" for any
//       other name or stage;
//   GET /images/<file>.dmg
//       the image itself, its bytes made as they are sent.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/http_server.h"

namespace kvn::sim {

// Test controls; each holds until changed.
struct UpdateImageControls {
  std::string version = "12";    // the newest image's "Version"
  std::int64_t size = 8000000;   // its "Size" and the image's length
  std::uint64_t rate = 0;        // image bytes a second; 0: as fast as it goes
  std::int64_t stallAfter = -1;  // the image stops after this many bytes, until the server stops
  int status = 0;                // answer the list with this status instead (500)
  int imageStatus = 0;           // answer the image with this status instead (404)
  std::chrono::milliseconds delay{0};  // answer the list this late (cut short by stop)
  std::int64_t shortBy = 0;            // the image ends this many bytes before "Size"
  std::int64_t longBy = 0;             // the image goes on this many bytes past "Size"
  bool foreignUrl = false;  // the record's "URL" names another host after the base address
  // The image's head goes out one line this long apart, with this many
  // filler lines before its end.
  std::chrono::milliseconds headLineGap{0};
  int headFillerLines = 100;
  // The list's body exactly as given (odd replies for tests).
  std::optional<std::string> listBody;
};

class UpdateImageService {
 public:
  static constexpr std::string_view listPath = "/api/v1/images";
  static constexpr std::string_view imagePrefix = "/images/";
  static constexpr std::string_view imageName = "KVN-VERU-APP-MAC";

  HttpResponse handle(const HttpRequest& request);

  void setControls(const UpdateImageControls& c);
  UpdateImageControls controls() const;
  std::vector<std::string> targets() const;  // every request, in order
  // Until n requests have come in all, or false after timeout.
  bool awaitHits(size_t n, std::chrono::milliseconds timeout) const;

  // The record the list offers under these controls.
  static std::string recordJson(const UpdateImageControls& c);
  // The image's bytes [offset, offset + n): the same for every download.
  static std::string imageBytes(std::uint64_t offset, std::size_t n);

 private:
  HttpResponse list(std::string_view query, const UpdateImageControls& c) const;
  static HttpResponse image(const UpdateImageControls& c);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  UpdateImageControls controls_;
  std::vector<std::string> targets_;
};

// The service on its own HTTP server (tests); kvn-sim serves it beside the
// locator.
class UpdateImageServer {
 public:
  // port 0: the system chooses.
  explicit UpdateImageServer(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
  UpdateImageService& service() { return service_; }
  std::string baseUrl() const { return server_.baseUrl(); }
  void stop() { server_.stop(); }

 private:
  UpdateImageService service_;
  HttpServer server_;  // last: stopped before the service goes
};

// One --update-* option of kvn-sim (name with its dashes); empty on success,
// else why not.
std::string parseUpdateImageOption(const std::string& name, const std::string& value, bool hasValue,
                                   UpdateImageControls& c);
// Their lines of kvn-sim's usage.
std::string updateImageUsage();

}  // namespace kvn::sim
