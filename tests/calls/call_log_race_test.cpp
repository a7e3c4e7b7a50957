// Lookup answers, the 100 ms tick and renderings racing on one call log. Run
// under ThreadSanitizer (KVN_SANITIZE=thread) to check the locking.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "calls/call_log.h"
#include "calls/csd.h"
#include "support/calls_access.h"
#include "support/fake_callsign_service.h"
#include "support/recording_call_ports.h"

namespace kvn {
namespace {

TEST(CallLogRace, LookupCallbacksTicksAndUpdates) {
  test::FakeCallsignService service;
  for (int id = 1; id <= 20; ++id) {
    std::string n = std::to_string(id);
    service.answerJson("/api/v2/dmrid/" + n,
                       R"({"id":)" + n + R"(,"callsign":"CS)" + n + R"(","name":"N)" + n + R"("})");
  }
  callLogType* logp = nullptr;
  csdOptions o;
  o.baseUrl = service.baseUrl();
  o.tgList = [] { return std::string("none"); };
  o.onFound = [&] { logp->update(); };
  csdType db(o);
  test::RecordingCallLogDisplay display;
  test::RecordingOngoingCall panel;
  callLogType log(db);
  logp = &log;
  log.init(display);
  log.setOngoingCallPort(panel);
  db.init();
  log.setOnline(true);

  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done) log.updateFirstEntry();
  });
  std::thread renderer([&] {
    while (!done) log.update();
  });
  for (int id = 1; id <= 20; ++id) {
    CallLogEntry e;
    e.ID = "call" + std::to_string(id);
    e.Src = std::to_string(id);
    e.Dst = std::to_string(21 - id);
    e.Type.ModemMode = ModemModeDMR;
    e.Type.GroupOrPrivateCall = PrivateCall;
    log.updateEntry(e);
    log.updateCurrentData(e.ID, {id, id, -id});
    db.addOrUpdate({csdIDTypeP25, 1000 + id, "", ""});
  }
  // A generous bound: under ThreadSanitizer the spinning renderer leaves the
  // lookups little room.
  ASSERT_TRUE(test::eventually([&] { return csdTestAccess::queued(db).empty(); },
                               std::chrono::seconds(60)));
  done = true;
  ticker.join();
  renderer.join();
  log.update();
  // The newest entry (call20: 20 -> 1) shows both names.
  auto texts = display.texts(20);
  EXPECT_EQ(texts.src, "CS20 (N20)");
  EXPECT_EQ(texts.dst, "CS1 (N1)");
  EXPECT_FALSE(panel.handedOff().empty());
}

}  // namespace
}  // namespace kvn
