// libFuzzer target: any text as a message from the device, through the
// session's dispatch into the call log, the callsign database and the
// state, and the call log's texts rendered from what it left.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "../support/calls_access.h"
#include "calls/call_log.h"
#include "calls/csd.h"
#include "veru/connection.h"

using namespace kvn;

namespace {

class NullWidgets : public CallLogEntryWidgets {};

// Renders like the list display does, keeping nothing.
class TextsDisplay : public CallLogDisplay {
 public:
  std::shared_ptr<CallLogEntryWidgets> newEntry() override {
    return std::make_shared<NullWidgets>();
  }
  void setEntry(CallLogEntryWidgets&, const CallLogEntryTexts& t, bool) override {
    if (t.background.empty()) __builtin_trap();
  }
  void setDurationBERLossRSSI(CallLogEntryWidgets&, const std::string&, const std::string&,
                              bool) override {}
  void removeAll() override {}
  void append(CallLogEntryWidgets&) override {}
  void remove(CallLogEntryWidgets&) override {}
};

connectionType& session() {
  static connectionType* c = [] {
    static TextsDisplay* display = new TextsDisplay;
    callLog().init(*display);
    callLog().setOnline(true);
    connectionOptions o;
    o.log = [](std::string_view) {};
    auto* conn = new connectionType(o);
    conn->setHooks({{}, [](bool online) { callLog().setOnline(online); }, {}, {}});
    return conn;
  }();
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  connectionType& c = session();
  std::string text(reinterpret_cast<const char*>(data), size);
  bool end = false;
  c.handleText(nullptr, text, end);
  callLog().update();
  callLog().updateFirstEntry();
  if (callLogTestAccess::ids(callLog()).size() > callLogType::CallLogMaxLength) __builtin_trap();
  // Lookups the renderings queued would go to the network; drop them.
  csdTestAccess::clearQueue(csd());
  return 0;
}
