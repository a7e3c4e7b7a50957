/*
 * Serves canned HTTP answers, keyed by exact request target, from a local server that calls handle
 * for each request. Each request is appended to targets_ and announced before the hold check. A
 * test can therefore use awaitRequests to see that a request has arrived while it is still held,
 * then release it. The destructor releases first and only then stops the server, so a held handler
 * can return rather than block the stop.
 */
#include "support/fake_callsign_service.h"

#include <thread>

namespace kvn::test {

FakeCallsignService::FakeCallsignService(uint16_t port)
    : server_("127.0.0.1", port, [this](const sim::HttpRequest& r) { return handle(r); }) {}

FakeCallsignService::~FakeCallsignService() {
  release();
  server_.stop();
}

void FakeCallsignService::answer(const std::string& target, sim::HttpResponse response) {
  std::lock_guard g(mutex_);
  answers_[target] = std::move(response);
}

void FakeCallsignService::answerJson(const std::string& target, std::string body) {
  sim::HttpResponse r;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  answer(target, std::move(r));
}

void FakeCallsignService::hold() {
  std::lock_guard g(mutex_);
  held_ = true;
}

void FakeCallsignService::release() {
  {
    std::lock_guard g(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

std::vector<std::string> FakeCallsignService::targets() const {
  std::lock_guard g(mutex_);
  return targets_;
}

size_t FakeCallsignService::hits(const std::string& target) const {
  std::lock_guard g(mutex_);
  size_t n = 0;
  for (const auto& t : targets_) n += t == target;
  return n;
}

bool FakeCallsignService::awaitRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return targets_.size() >= n; });
}

sim::HttpResponse FakeCallsignService::handle(const sim::HttpRequest& r) {
  std::unique_lock lock(mutex_);
  targets_.push_back(r.target);
  changed_.notify_all();
  changed_.wait(lock, [&] { return !held_; });
  // The answer is looked up after the hold ends, so an answer set while a request is held still
  // applies to it; the stored response is returned by value.
  auto it = answers_.find(r.target);
  if (it != answers_.end()) return it->second;
  sim::HttpResponse none;
  none.status = 404;
  none.body = "not found";
  return none;
}

uint16_t unusedPort() {
  // Port 0 lets the system choose a free port, which is read before the temporary server is
  // destroyed at return.
  sim::HttpServer s("127.0.0.1", 0, [](const sim::HttpRequest&) { return sim::HttpResponse{}; });
  return s.port();
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // The deadline is checked only after pred fails, so pred is called at least once, even with a
    // zero limit.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kvn::test
