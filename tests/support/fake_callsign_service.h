#pragma once
// A callsign-database service on 127.0.0.1 whose answers are set per request
// target, which counts what it was asked and can hold a request until the
// test lets it go.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/http_server.h"

namespace kvn::test {

class FakeCallsignService {
 public:
  // port 0: the system picks one.
  explicit FakeCallsignService(uint16_t port = 0);
  ~FakeCallsignService();  // lets held requests go, then stops the server

  std::string baseUrl() const { return server_.baseUrl(); }
  // The answer for a target (path and query, exactly as sent). Targets
  // without one get 404.
  void answer(const std::string& target, sim::HttpResponse response);
  // An answer with status 200 and this JSON body.
  void answerJson(const std::string& target, std::string body);
  // Requests wait in the handler until release() while held.
  void hold();
  void release();

  std::vector<std::string> targets() const;  // every request, in order
  size_t hits(const std::string& target) const;
  // Blocks (up to limit) until n requests have arrived.
  bool awaitRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  sim::HttpResponse handle(const sim::HttpRequest& r);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, sim::HttpResponse> answers_;
  std::vector<std::string> targets_;
  bool held_ = false;
  sim::HttpServer server_;  // last: stopped before the members it uses go
};

// A port on 127.0.0.1 where nothing listens now.
uint16_t unusedPort();

// Polls pred (every millisecond, up to limit of real time).
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kvn::test
