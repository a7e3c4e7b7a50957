// The connect page's "Switch" tab: the active connector and the
// configuration profile.
#pragma once

#include <nanogui/widget.h>

#include <cstdint>
#include <functional>
#include <string>

#include "veru/cgi_req_handler.h"

namespace kvn {

class connectionType;
namespace kit {
class Select;
}

// Runs work on the event loop's thread (now when called there).
using postToLoopFunc = std::function<void(std::function<void()>)>;

inline constexpr const char* selectPlaceholder = "(Select one)";

// Thread safety: no lock of its own. The selects and handlers belong to the
// event loop's thread; the session's state is read and written in single
// holds of the connection's mutex, released before updateStatus, closePage,
// reconnectIfNeeded or a request. Requests are handed to the pool from a
// task of their own, so the event loop never waits for the pool; replies
// come on the pool's reply tasks.
class connectPageSwitchType {
 public:
  connectPageSwitchType(connectionType& conn, postToLoopFunc post);

  // Start-up, once: container becomes an empty vertical box.
  void init();
  // Event loop thread: rebuilds the tab from the connection's state.
  void update();

  // Event loop thread: the user chose an option (its text) of a select.
  void handleConnectorSelectChange(const std::string& option);
  void handleProfileSelectChange(const std::string& option);

  // Event loop thread only; the selects are replaced at each update.
  nanogui::Widget* container = nullptr;
  kit::Select* connectorSelect = nullptr;
  kit::Select* profileSelect = nullptr;

 private:
  using handlerFunc = void (connectPageSwitchType::*)(const std::string&);
  void attach(kit::Select* s, handlerFunc handler);
  // Selects the target option without running the handler; a target
  // outside the options leaves the selection.
  void reselect(kit::Select* s, std::int64_t target, handlerFunc handler);
  std::int64_t connectorCode();
  std::int64_t profileActiveIdx();
  // Reply callbacks, each on a task of its own.
  void connectorReply(const std::string& msg);
  void profileReply(const std::string& msg);
  // A reply that does not decode: its error alone, then the reconnect check.
  void replyFailed(const std::string& error);
  // sendReq on a task of its own.
  void send(std::string cgi, respReceivedCbFunc cb, cgiReqData data);

  connectionType& conn_;
  postToLoopFunc post_;
};

// Never destroyed.
connectPageSwitchType& connectPageSwitch();

}  // namespace kvn
