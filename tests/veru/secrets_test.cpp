// The password, the digest, the token and the JWT never reach a log line or
// a dialog, whichever way a session goes.
#include <gtest/gtest.h>

#include <thread>

#include "platform/sha256.h"
#include "support/session_fixture.h"

namespace kvn {
namespace {

using namespace std::chrono_literals;
using sim::DeviceStep;
using test::eventuallyHolds;
using test::SessionFixture;

const std::string kWrongPassword = "wrong-secret-5678";

std::vector<std::string> secretsOf(const sim::DeviceService& device) {
  std::vector<std::string> out = {sim::plusPassword, kWrongPassword};
  for (const auto& s : device.issuedSecrets()) {
    out.push_back(s);
    if (auto dot = s.rfind('.'); dot != std::string::npos) {
      out.push_back(s.substr(dot + 1));  // the JWT's signature on its own
    } else {
      for (const auto& pw : {std::string(sim::plusPassword), kWrongPassword, std::string()})
        out.push_back(sha256Hex(s + pw));
    }
  }
  return out;
}

TEST(Secrets, NeverInALogLineOrADialog) {
  testing::internal::CaptureStderr();
  std::vector<test::DialogRecord> records;
  size_t issued = 0;
  {
    test::sessionFixtureOptions o;
    o.storedPassword = kWrongPassword;
    SessionFixture f(o);
    auto& dev = f.device->service();

    // A refused login, the prompt, then the right password.
    f.conn->activate(f.uid(), false);
    ASSERT_TRUE(eventuallyHolds([&] { return f.ui->prompts() == 1; }));
    f.ui->confirmPrompt(sim::plusPassword);
    ASSERT_TRUE(f.connected());

    // Undecodable messages: their log lines, and a reconnect each.
    ASSERT_TRUE(dev.sendUndecodable());
    ASSERT_TRUE(dev.waitSessions(2, 10s));
    ASSERT_TRUE(f.connected());
    ASSERT_TRUE(dev.sendMessage(R"({"type":"state","state":"15"})"));
    ASSERT_TRUE(dev.waitSessions(3, 10s));
    ASSERT_TRUE(f.connected());

    // A reconnect whose dial the device refuses: the dial's error dialog.
    dev.setStepFault(DeviceStep::upgrade, {0ms, 500, false});
    ASSERT_TRUE(dev.closeSessions(1000));
    ASSERT_TRUE(eventuallyHolds([&] { return f.infoLines().size() == 1; }));

    // A new attempt, taken over from elsewhere: the 4000 dialog.
    dev.setStepFault(DeviceStep::upgrade, {});
    f.conn->activate(f.uid(), false);
    ASSERT_TRUE(dev.waitSessions(4, 10s));
    ASSERT_TRUE(f.connected());
    ASSERT_TRUE(dev.closeSessions(4000));
    ASSERT_TRUE(eventuallyHolds([&] { return f.infoLines().size() == 2; }));

    f.conn->deactivate();
    records = f.dialogs.records();
    auto secrets = secretsOf(dev);
    issued = dev.issuedSecrets().size();
    std::this_thread::sleep_for(50ms);  // late log lines of the ended session
    const std::string err = testing::internal::GetCapturedStderr();

    // Six tokens, one refused: five JWTs.
    ASSERT_EQ(issued, 11u) << "tokens and JWTs";
    ASSERT_NE(err.find("ws: can't decode message"), std::string::npos) << err;
    ASSERT_NE(err.find("orig json:"), std::string::npos) << err;
    for (const auto& s : secrets) {
      ASSERT_GE(s.size(), 8u);
      EXPECT_EQ(err.find(s), std::string::npos) << s << " in\n" << err;
      for (const auto& r : records) {
        EXPECT_EQ(r.title.find(s), std::string::npos) << s;
        EXPECT_EQ(r.text.find(s), std::string::npos) << s << " in " << r.text;
      }
    }
    auto lines = f.infoLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("Error|Can't connect to device:\n\n")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with(
        "Error|Can't connect to device:\n\nConnection is used from another location.\n\n"));
  }
}

}  // namespace
}  // namespace kvn
