#pragma once
// A session whose WebSocket the test scripts, past a real login: the
// set-up requests ("check", "webaudio", and the "cpsettings" and
// "micsettings" gets) are answered as a device would; every other request
// waits for the test to answer it. Work that the UI posts to the event loop
// queues up here until the test runs it on its own thread.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_session_port.h"
#include "support/scripted_websocket.h"
#include "support/session_fixture.h"

namespace kvn::test {

struct scriptedDeviceSetup {
  std::int64_t connector = 2;  // "homebrew"
  std::vector<std::string> profiles = {"Home", "Portable", "Club"};
  std::int64_t activeProfile = 0;
  std::string micSettings =
      R"({"dst_id":2620001,"dst_callsign":"K1ABC","msg":"Hello","src_suffix":"/P",)"
      R"("gain_db_to_dmr":1,"gain_db_to_dstar":2,"gain_db_to_c4fm":3,"gain_db_to_nxdn":4,)"
      R"("private_call":0,"agc_enabled":1,"agc_max_gain_db":-6})";
};

struct scriptedRequest {
  std::string type, cgi, data;
  std::int64_t id = 0;
};

class ScriptedDevice {
 public:
  explicit ScriptedDevice(scriptedDeviceSetup setup = {});
  ~ScriptedDevice();
  // Ends the session and the scripted device. What the UI posts later still
  // queues up, so a test may keep this object for late reply callbacks.
  void stop();

  // Logs in and waits until the set-up replies are stored.
  bool connect();
  // Requests of that name other than the set-up ones, as written.
  std::vector<scriptedRequest> requests(const std::string& cgi) const;
  // Answers the last request of that name with {"type":"resp","id":...,
  // "resp":resp}, or with the whole message that makeMessage gives for its id.
  bool answer(const std::string& cgi, const std::string& resp);
  bool answerWith(const std::string& cgi,
                  const std::function<std::string(std::int64_t id)>& makeMessage);
  // A pushed message; waits until the read loop has handled it.
  void push(const std::string& msg);
  std::shared_ptr<ScriptedWs> ws() const;
  size_t dials() const;

  // The event loop of the UI under test.
  std::function<void(std::function<void()>)> post();
  void runPosted();
  // Runs posted work until pred holds (bounded, real time).
  bool until(const std::function<bool()>& pred);

  RecordingLog log;
  std::unique_ptr<SessionFixture> f;

 private:
  void serve();
  void serveText(ScriptedWs& ws, const std::string& text);

  const scriptedDeviceSetup setup_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ScriptedWs>> dialled_;
  std::vector<scriptedRequest> requests_;
  std::deque<std::function<void()>> posted_;
  std::atomic<bool> stop_{false};
  std::thread server_;
};

}  // namespace kvn::test
