/*
 * Checks the connection's error texts, its token-character check, its login road and its
 * state-code tables against simulated peers. Each test builds a SessionFixture, which supplies a
 * simulated device server, a locator, recording dialogs and a recording UI, then drives `f.conn`
 * with `activate`, `deactivate`, `closePage` or `wsConnect`. Results are read back from what the
 * fakes recorded: info dialog lines, loading dialog titles, pages shown, password prompts and the
 * HTTP targets the device saw. Faults are injected per device step (delay, status, cut connection,
 * or a custom body), and cancellation is simulated by hiding the loading dialog.
 */
#include "veru/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "platform/error.h"
#include "sim/http_server.h"
#include "support/connection_access.h"
#include "support/session_fixture.h"

namespace kvn {
namespace {

using namespace std::chrono_literals;
using sim::DeviceStep;
using sim::StepFault;
using test::eventuallyHolds;
using test::SessionFixture;

// Advice that follows the error in every expected dialog text built here; it names the device and
// its status LED.
const std::string kTail =
    "\n\nMake sure the Zephnode V is turned on and connected to the internet, and your "
    "phone/tablet/computer is connected to the exact same Wi-Fi network as the Zephnode V (or "
    "set a valid fallback address). The status LED should be green or green/orange on your "
    "Zephnode V.";

// Starts from default fixture options and lets the lambda change only the fields a test cares
// about.
test::sessionFixtureOptions opts(std::function<void(test::sessionFixtureOptions&)> f) {
  test::sessionFixtureOptions o;
  f(o);
  return o;
}

// The expected info line for a failed attempt. The first test shows that the "Error|" prefix is
// what infoLines puts before the text returned by connectionErrorText.
std::string errorLine(const std::string& err) {
  return "Error|Can't connect to device:\n\n" + err + kTail;
}

// Long enough to outlive any test; the simulator cuts it short on stop.
const StepFault kStall{std::chrono::hours(1), 0, false};

// The locator gives this LocalIP for the device.
void locateAt(SessionFixture& f, const std::string& localIp) {
  // Replaces the locator's record for the test device, so the attempt's first (LocalIP) address is
  // `localIp` while the name and password stay the simulator's.
  f.locator.service().upsert(
      {sim::plusUid, "kvn-zne-pro-1.0", sim::plusName, sim::plusPassword, localIp});
}

// The attempt went on at the fallback address, which carried the whole road.
void expectFallbackServed(SessionFixture& f, const std::string& fallback) {
  ASSERT_TRUE(f.connected());
  EXPECT_EQ(f.loadingTitles(),
            (std::vector<std::string>{"Connecting...", "Trying the fallback address..."}));
  EXPECT_EQ(f.conn->stateCopy().deviceAddr, fallback);
  EXPECT_TRUE(f.infoLines().empty());
}

// With a name and subprotocol the text ends in kTail. With both empty the name gaps stay empty and
// the LED sentence is dropped, which leaves the trailing space.
TEST(ConnectionErrorText, WithAndWithoutTheDeviceName) {
  EXPECT_EQ("Error|" + connectionErrorText("Timeout", "Zephnode V", "zephnodev"),
            errorLine("Timeout"));
  EXPECT_EQ(connectionErrorText("Connection error", "", ""),
            "Can't connect to device:\n\nConnection error\n\nMake sure the  is turned on and "
            "connected to the internet, and your phone/tablet/computer is connected to the exact "
            "same Wi-Fi network as the  (or set a valid fallback address). ");
}

// Each new connection error hides the info dialog already on screen before showing its own, and
// closePage hides the last one, so the hidden count rises 0, 1, 2. Each of the three calls leaves
// one "main" entry in the page record.
TEST(ConnectionErrorText, OneDialogOnScreenAndClosingThePageHidesIt) {
  SessionFixture f;
  f.conn->showConnectionError(Error("first"));
  EXPECT_EQ(f.dialogs.infoHidden(), 0u);
  f.conn->showConnectionError(Error("second"));
  EXPECT_EQ(f.dialogs.infoHidden(), 1u);
  f.conn->closePage();
  EXPECT_EQ(f.dialogs.infoHidden(), 2u);
  ASSERT_EQ(f.infoLines().size(), 2u);
  EXPECT_TRUE(f.infoLines()[1].starts_with("Error|Can't connect to device:\n\nsecond\n\n"));
  EXPECT_EQ(f.ui->pages(), (std::vector<std::string>{"main", "main", "main"}));
}

// Letters, digits, '.', '-', '_' and '~' pass. Empty text, spaces, slashes, query marks, CR/LF,
// percent escapes and non-ASCII bytes are all refused.
TEST(JwtText, OnlyTheCharactersOfAToken) {
  EXPECT_TRUE(isJwtText("eyJhbGciOi.J9-_~.abc123"));
  for (std::string bad : {"", "a b", "a/b", "a?b", "a\r\nHost: x", "a%20", "ä"})
    EXPECT_FALSE(isJwtText(bad)) << bad;
}

// Happy path: a single "Connecting..." dialog, no error, and the state is filled from the device's
// replies. PTT starts disabled after login.
TEST(LoginTest, DigestOfTokenAndStoredPasswordLogsIn) {
  SessionFixture f;
  f.conn->activate(f.uid(), false);
  ASSERT_TRUE(f.connected());
  EXPECT_EQ(f.loadingTitles(), std::vector<std::string>{"Connecting..."});
  EXPECT_TRUE(f.infoLines().empty());
  auto s = f.conn->stateCopy();
  EXPECT_EQ(s.deviceAddr, f.device->address());
  EXPECT_EQ(s.wsSubprotocol, "zephnodev");
  EXPECT_EQ(s.tgList, "kvn-tg-default");
  EXPECT_EQ(s.hostname, sim::plusName);
  EXPECT_EQ(f.ui->ptt(), pttButtonState::disabled);
  EXPECT_TRUE(f.conn->isActivated());
}

// The start of a session and each way it ends clear the ongoing-call panel
// in the same hold of the connection's mutex that changes the session.
TEST(LoginTest, StartAndEndOfASessionHideTheCall) {
  SessionFixture f;
  int locked = 0;
  // Reports whether the UI counted new hides made under the connection's mutex since the previous
  // call; std::exchange stores the new count so each check sees only its own step.
  const auto hidUnderTheMutex = [&] {
    const int now = f.ui->hidesUnderTheMutex();
    return now > std::exchange(locked, now);
  };
  f.conn->activate(f.uid(), false);
  EXPECT_TRUE(hidUnderTheMutex()) << "start";
  ASSERT_TRUE(f.connected());
  f.conn->deactivate();
  EXPECT_TRUE(hidUnderTheMutex()) << "deactivate";
  f.conn->activate(f.uid(), false);
  ASSERT_TRUE(f.connected());
  // Called only to move the baseline past the hides from the second start, so the closePage check
  // counts closePage alone.
  hidUnderTheMutex();
  f.conn->closePage();
  EXPECT_TRUE(hidUnderTheMutex()) << "closePage";
  // The total hides exceed the under-mutex count, so closePage also hides the panel once after the
  // mutex is released.
  EXPECT_GT(f.ui->hides(), locked) << "and once more after the release";
}

// The device has no password while a stale one is stored; login still succeeds and no prompt
// opens.
TEST(LoginTest, NoPassDeviceGetsTheDigestOfTheTokenAlone) {
  // A stored password would spoil the digest: it must be left out.
  SessionFixture f(opts([](auto& o) {
    o.devicePassword = "";
    o.storedPassword = "stale";
  }));
  f.conn->activate(f.uid(), false);
  ASSERT_TRUE(f.connected());
  EXPECT_EQ(f.ui->prompts(), 0);
}

// A 401 from a device with no password has nothing to prompt for, so the status text goes into the
// error dialog. waitFor(2) waits for the loading dialog plus that info dialog.
TEST(LoginTest, Unauthorized_WithNoPassShowsTheStatusText) {
  SessionFixture f(opts([](auto& o) { o.devicePassword = ""; }));
  f.device->service().setStepFault(DeviceStep::login, {0ms, 401, false});
  f.conn->activate(f.uid(), false);
  ASSERT_TRUE(f.dialogs.waitFor(2));
  EXPECT_EQ(f.infoLines(), std::vector<std::string>{errorLine("401 Unauthorized")});
  EXPECT_EQ(f.ui->prompts(), 0);
}

// The device has a password but none is stored, so login is refused and the UI prompts instead of
// showing an error. Confirming an empty password starts a whole new attempt: a second locator
// lookup and a second "Connecting..." dialog, and then the same refusal and a second prompt. The
// correct password then logs in and is saved to the registry.
TEST(LoginTest, Unauthorized_OpensThePromptAndAnEmptyPasswordStartsANewAttempt) {
  SessionFixture f(opts([](auto& o) { o.storedPassword = ""; }));
  f.conn->activate(f.uid(), false);
  ASSERT_TRUE(eventuallyHolds([&] { return f.ui->prompts() == 1; }));
  EXPECT_TRUE(f.infoLines().empty());
  EXPECT_EQ(f.locatorHits(), 1u);
  f.ui->confirmPrompt("");
  ASSERT_TRUE(eventuallyHolds([&] { return f.ui->prompts() == 2; }));
  EXPECT_EQ(f.locatorHits(), 2u);
  EXPECT_EQ(f.loadingTitles(), (std::vector<std::string>{"Connecting...", "Connecting..."}));
  // The right one from the prompt logs in.
  f.ui->confirmPrompt(sim::plusPassword);
  ASSERT_TRUE(f.connected());
  EXPECT_EQ(f.reg->getPassword(f.uid()), sim::plusPassword);
  EXPECT_TRUE(f.infoLines().empty());
}

// The primary refuses every connection, so the second loading title and the final device address
// show that the fallback carried token, login and WebSocket.
TEST(LoginTest, FallbackAddressCarriesTheWholeRoad) {
  SessionFixture f(opts([](auto& o) { o.withFallbackServer = true; }));
  f.device->service().setPrimaryUnreachable(true);
  f.setFallback(f.device->fallbackAddress());
  f.conn->activate(f.uid(), false);
  ASSERT_TRUE(f.connected());
  EXPECT_EQ(f.loadingTitles(),
            (std::vector<std::string>{"Connecting...", "Trying the fallback address..."}));
  // The primary resets every connection: the token, the login and the
  // WebSocket can only have gone to the fallback.
  EXPECT_EQ(f.conn->stateCopy().deviceAddr, f.device->fallbackAddress());
  EXPECT_TRUE(f.infoLines().empty());
}

// No fallback set: only one loading dialog. An unreachable or unparsable fallback: a second
// "Trying the fallback" dialog, then the same "Connection error". waitFor(loadings + 1) counts
// those loadings plus the error dialog, and only "main" is shown.
TEST(LoginTest, FallbackIsTriedOnceAndUnusableAddressesCountAsUnreachable) {
  struct Case {
    std::string fallback;
    size_t loadings;
  };
  for (const Case& c : {Case{"", 1}, Case{"127.0.0.3:1", 2}, Case{"bad host:80", 2}}) {
    SCOPED_TRACE(c.fallback);
    SessionFixture f;
    f.device->service().setPrimaryUnreachable(true);
    f.setFallback(c.fallback);
    f.conn->activate(f.uid(), false);
    ASSERT_TRUE(f.dialogs.waitFor(c.loadings + 1));
    ASSERT_TRUE(test::attemptTasksEnded());
    EXPECT_EQ(f.infoLines(), std::vector<std::string>{errorLine("Connection error")});
    EXPECT_EQ(f.loadingTitles().size(), c.loadings);
    EXPECT_EQ(f.ui->pages(), std::vector<std::string>{"main"});
  }
}

// Each bad LocalIP is treated like an unreachable address, so the attempt goes on at the fallback
// instead of failing or building a malformed URL.
TEST(LoginTest, AnUnusableLocalIpCountsAsUnreachableAndTheFallbackServes) {
  // Each would put something other than host[:port] into the URL.
  for (std::string bad : {"", "bad host:80", "127.0.0.1/checktok?x=", "127.0.0.1:80#x",
                          "user@127.0.0.1", "127.0.0.1:99999"}) {
    SCOPED_TRACE(bad);
    SessionFixture f(opts([](auto& o) { o.withFallbackServer = true; }));
    locateAt(f, bad);
    f.setFallback(f.device->fallbackAddress());
    f.conn->activate(f.uid(), false);
    expectFallbackServed(f, f.device->fallbackAddress());
  }
}

// The dialer counts calls and always fails. Every malformed token must end in the callback with
// the invalid-token error before wsConnect returns, and the dialer count must stay zero.
TEST(LoginTest, AJwtWithOtherCharactersIsNeverDialled) {
  std::atomic<int> dials{0};
  SessionFixture f(opts([&](auto& o) {
    o.dialer = [&](const std::string&, const WsDialOptions&) {
      ++dials;
      return WsDialResult{WsFailure::Transport, Error("dialled"), 0, nullptr};
    };
  }));
  for (std::string jwt : {"a b", "x/../y", "t?q=1", "t\r\nHost: evil", "t#f", ""}) {
    SCOPED_TRACE(jwt);
    // Clears the recorded dialogs, so each round sees only its own error line.
    f.dialogs.take();
    std::optional<Error> got;
    f.conn->wsConnect(f.device->address(), jwt, [&](Error e) { got = e; });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->text(), "the device sent an invalid session token");
    auto lines = f.infoLines();  // shown before wsConnect returns
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(
        "Error|Can't connect to device:\n\nthe device sent an invalid session token\n\n"))
        << lines[0];
  }
  EXPECT_EQ(dials.load(), 0);
}

// A 404 from the located address proves that address answers, so the fallback is not tried and
// only one loading title appears.
TEST(LoginTest, StatusAtLocalIpMeansNoFallback) {
  SessionFixture f(opts([](auto& o) { o.withFallbackServer = true; }));
  f.device->service().setStepFault(DeviceStep::checktok, {0ms, 404, false});
  f.setFallback(f.device->fallbackAddress());
  f.conn->activate(f.uid(), false);
  ASSERT_TRUE(f.dialogs.waitFor(2));
  EXPECT_EQ(f.infoLines(), std::vector<std::string>{errorLine("404 Not Found")});
  EXPECT_EQ(f.loadingTitles(), std::vector<std::string>{"Connecting..."});
}

// The 300ms stall outlasts the 150ms step timeout, so each stalled step reports "Timeout". The
// cut-connection cases (third field true) keep whatever text the transport gives, so only the
// common prefix is checked for them.
TEST(LoginTest, StepFailuresShowTheirTexts) {
  struct Case {
    DeviceStep step;
    StepFault fault;
    std::string text;  // empty: the transport's own words, whatever they are
  };
  const StepFault stall{300ms, 0, false};
  for (const Case& c :
       {Case{DeviceStep::gettok, stall, "Timeout"}, Case{DeviceStep::login, stall, "Timeout"},
        Case{DeviceStep::upgrade, stall, "Timeout"},
        Case{DeviceStep::gettok, {0ms, 500, false}, "500 Internal Server Error"},
        Case{DeviceStep::gettok, {0ms, 0, true}, ""},
        Case{DeviceStep::login, {0ms, 0, true}, ""}}) {
    SCOPED_TRACE(sim::deviceStepName(c.step) + std::string(" ") + c.text);
    SessionFixture f(opts([](auto& o) { o.stepTimeout = 150ms; }));
    f.device->service().setStepFault(c.step, c.fault);
    f.conn->activate(f.uid(), false);
    bool got = f.dialogs.waitFor(2, 3s);
    // On a timeout, this dumps the device targets, loading titles, pages and locator hits to show
    // where the attempt stopped.
    if (!got) {
      for (auto& t : f.device->service().httpTargets()) ADD_FAILURE() << t;
      for (auto& t : f.loadingTitles()) ADD_FAILURE() << t;
      for (auto& t : f.ui->pages()) ADD_FAILURE() << t;
      ADD_FAILURE() << f.locatorHits();
    }
    ASSERT_TRUE(got);
    auto lines = f.infoLines();
    ASSERT_EQ(lines.size(), 1u);
    if (!c.text.empty()) {
      EXPECT_EQ(lines[0], errorLine(c.text));
    }
    EXPECT_TRUE(lines[0].starts_with("Error|Can't connect to device:\n\n"));
    // If the device issued a token, its usual "eyJ" start must not appear in the error text.
    EXPECT_EQ(lines[0].find(f.device->service().lastJwt().empty() ? "\x01" : "eyJ"),
              std::string::npos);
    EXPECT_EQ(f.ui->pages(), std::vector<std::string>{"main"});
  }
}

// Each of the three HTTP steps gets a cut body, a body of over 70000 bytes, a non-object and an
// object with wrongly typed fields. The first two must give "Error reading response" and the last
// two "Error parsing response". A working fallback is set, and the single loading title shows that
// no such failure falls back.
TEST(LoginTest, EveryStepReadsItsBodyOrSaysWhyNot) {
  struct Case {
    DeviceStep step;
    sim::StepReply reply;
    std::string text;
  };
  const std::string big = R"({"token":")" + std::string(70000, 'x') + R"("})";
  std::vector<Case> cases;
  for (DeviceStep s : {DeviceStep::checktok, DeviceStep::gettok, DeviceStep::login}) {
    cases.push_back({s, {"", true}, "Error reading response"});
    cases.push_back({s, {big, false}, "Error reading response"});
    cases.push_back({s, {"[1]", false}, "Error parsing response"});
    cases.push_back(
        {s, {"{\"nopass\":\"1\",\"token\":7,\"jwt\":[]}", false}, "Error parsing response"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::deviceStepName(c.step) + (" " + c.reply.body.substr(0, 20)) +
                 (c.reply.cutBody ? " cut" : ""));
    // A fallback that would serve: a body that breaks off must not lead there.
    SessionFixture f(opts([](auto& o) { o.withFallbackServer = true; }));
    f.setFallback(f.device->fallbackAddress());
    f.device->service().setStepReply(c.step, c.reply);
    f.conn->activate(f.uid(), false);
    ASSERT_TRUE(f.dialogs.waitFor(2));
    EXPECT_EQ(f.infoLines(), std::vector<std::string>{errorLine(c.text)});
    EXPECT_EQ(f.loadingTitles(), std::vector<std::string>{"Connecting..."});
    EXPECT_EQ(f.ui->pages(), std::vector<std::string>{"main"});
  }
}

TEST(LoginTest, NoAnswerAtLocalIpInTimeLeadsOnToTheFallback) {
  // A server that accepts connections but never replies in time, so the LocalIP step fails by
  // timeout and not by refusal.
  sim::HttpServer silent("127.0.0.1", 0, [](const sim::HttpRequest&) {
    sim::HttpResponse r;
    r.delay = std::chrono::hours(1);  // cut short by stop
    return r;
  });
  SessionFixture f(opts([](auto& o) { o.stepTimeout = 150ms; }));
  locateAt(f, "127.0.0.1:" + std::to_string(silent.port()));
  // The device's own primary address serves as the fallback here.
  f.setFallback(f.device->address());
  f.conn->activate(f.uid(), false);
  expectFallbackServed(f, f.device->address());
  silent.stop();
}

TEST(LoginTest, CancelAtEachStepShowsNothing) {
  // Round -1 stalls the locator; rounds 0 to 3 stall one device step each. The wait returns once
  // that stalled request is the last one seen; for the upgrade that is the "WS " dial. Hiding the
  // loading dialog then acts as the user's cancel, and nothing may follow it: no error, no page,
  // no prompt.
  for (int step = -1; step < 4; ++step) {
    SCOPED_TRACE(step);
    SessionFixture f;
    std::string seen;
    if (step < 0) {
      f.locator.service().setControls({.delay = std::chrono::hours(1)});
    } else {
      auto s = static_cast<DeviceStep>(step);
      f.device->service().setStepFault(s, kStall);
      seen = s == DeviceStep::upgrade ? "" : sim::deviceStepName(s);
    }
    f.conn->activate(f.uid(), false);
    ASSERT_TRUE(eventuallyHolds([&] {
      if (step < 0) return f.locatorHits() == 1;
      auto t = f.device->service().httpTargets();
      // The stalled upgrade is the last target once the dial is in flight.
      if (step == static_cast<int>(DeviceStep::upgrade))
        return !t.empty() && t.back().starts_with("WS ");
      return !t.empty() && t.back().find(seen) != std::string::npos;
    }));
    auto loadings = f.dialogs.loadings();
    ASSERT_EQ(loadings.size(), 1u);
    loadings[0]->hide();
    ASSERT_TRUE(test::attemptTasksEnded());
    EXPECT_TRUE(f.infoLines().empty());
    EXPECT_TRUE(f.ui->pages().empty());
    EXPECT_EQ(f.ui->prompts(), 0);
  }
}

TEST(LoginTest, ACancelBetweenAStepsStartAndItsAttachIsKept) {
  // Attaches while the dialog is up: the locator's, /checktok's, /gettok's,
  // /login's and the dial's cancel. "Cancel" lands just before each.
  const std::vector<std::string> next = {"GET /checktok", "GET /gettok", "POST /login", "WS ",
                                         "\x01"};
  const DeviceStep deviceSteps[] = {DeviceStep::checktok, DeviceStep::gettok, DeviceStep::login,
                                    DeviceStep::upgrade};
  // cancelAtAttach(n) makes the dialog cancel just before the n-th cancel hook is attached.
  // Stalling the step that is in flight at that moment makes the timing repeatable. Afterwards no
  // later request may have been sent, and the connection holds no link and is not activated.
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    SessionFixture f;
    // Step n never answers by itself, so the n-th attach comes while it is
    // in flight, however the tasks are scheduled.
    if (n == 1)
      f.locator.service().setControls({.delay = std::chrono::hours(1)});
    else
      f.device->service().setStepFault(deviceSteps[n - 2], {std::chrono::hours(1), 0, false});
    f.dialogs.cancelAtAttach(n);
    f.conn->activate(f.uid(), false);
    ASSERT_TRUE(eventuallyHolds([&] { return f.dialogs.loadings()[0]->hidden(); }));
    ASSERT_TRUE(test::attemptTasksEnded());
    EXPECT_TRUE(f.ui->pages().empty());
    EXPECT_TRUE(f.infoLines().empty());
    EXPECT_EQ(f.ui->prompts(), 0);
    // The attempt went no further than the step in flight.
    for (const auto& t : f.device->service().httpTargets())
      EXPECT_FALSE(t.starts_with(next[static_cast<size_t>(n - 1)])) << t;
    auto l = connectionTestAccess::link(*f.conn);
    EXPECT_FALSE(l.activated);
    EXPECT_FALSE(l.link);
  }
}

// /gettok answers after 200ms, so the second activate starts while the first is still waiting.
// Only one login and one device session happen, and "connect" is shown once, so the older attempt
// stopped after its delayed answer.
TEST(LoginTest, ANewerAttemptSupersedesTheOlder) {
  SessionFixture f;
  f.device->service().setStepFault(DeviceStep::gettok, {200ms, 0, false});
  f.conn->activate(f.uid(), false);
  ASSERT_TRUE(eventuallyHolds([&] { return f.device->service().httpTargets().size() >= 2; }));
  f.conn->activate(f.uid(), false);
  ASSERT_TRUE(f.connected());
  // The older attempt's /gettok has answered, and it went no further.
  ASSERT_TRUE(test::attemptTasksEnded(false));
  size_t logins = 0;
  for (const auto& t : f.device->service().httpTargets()) logins += t.starts_with("POST /login");
  EXPECT_EQ(logins, 1u);
  EXPECT_TRUE(f.infoLines().empty());
  EXPECT_EQ(f.ui->pages(), std::vector<std::string>{"connect"});
  EXPECT_EQ(f.device->service().sessionsStarted(), 1u);
}

TEST(LoginTest, AReplacedConnectionsSetUpSendsNothing) {
  SessionFixture f;
  // Counts the "check" requests the device received.
  auto checks = [&] {
    size_t n = 0;
    for (const auto& r : f.device->service().requests()) n += r.cgi == "check";
    return n;
  };
  std::atomic<bool> replaced{false};
  std::weak_ptr<WebSocket> first;  // set before the newer attempt starts
  sessionHooks h;
  // The first set-up is overtaken at its start by a newer attempt, which
  // gets as far as its own "check" before the first goes on.
  h.flushCsd = [&] {
    // exchange lets only the first set-up run this hook; the newer attempt's set-up passes
    // straight through.
    if (replaced.exchange(true)) return;
    first = f.conn->currentConn();
    f.conn->activate(f.uid(), false);
    EXPECT_TRUE(eventuallyHolds([&] { return checks() == 1; }));
  };
  f.conn->setHooks(h);
  f.conn->activate(f.uid(), false);
  ASSERT_TRUE(f.connected());
  // The first link is gone once its task has left the set-up and its read
  // loop: nothing of it can come later.
  ASSERT_TRUE(eventuallyHolds([&] { return replaced && first.expired(); }));
  // Two sessions started, but only one "check" was sent, so the replaced set-up sent nothing once
  // the newer one had taken over.
  EXPECT_EQ(checks(), 1u);
  EXPECT_EQ(f.device->service().sessionsStarted(), 2u);
  EXPECT_EQ(f.loadingTitles(), (std::vector<std::string>{"Connecting...", "Connecting..."}));
  EXPECT_TRUE(f.infoLines().empty());
}

TEST(StateCodes, TableWithConnectorsForCode14) {
  struct Case {
    int state, connector;
    std::string text;
    rgbaColor color;
  };
  // Code 14 depends on connectorCode: 6 waits for a client, and any other value, such as 5 or 99,
  // reads "Connector connecting". Codes outside the table, such as 0, 20 and -1, read "N/A" in the
  // disabled color.
  const std::vector<Case> cases = {
      {1, 0, "Hardware failure", themeErrorColor},
      {2, 0, "Modem transmitting", colorKorvaneRgba},
      {4, 0, "Modem BCLO active", warningColor},
      {12, 0, "Internet connection error", themeErrorColor},
      {14, 6, "Waiting for client connection", warningColor},
      {14, 5, "Connector connecting", warningColor},
      {14, 99, "Connector connecting", warningColor},
      {15, 0, "Connected", {0, 128, 0, 255}},
      {16, 0, "Rebooting", warningColor},
      {17, 0, "Powering down", warningColor},
      {19, 0, "Call from device", colorKorvaneRgba},
      {0, 0, "N/A", themeDisabledColor},
      {20, 0, "N/A", themeDisabledColor},
      {-1, 0, "N/A", themeDisabledColor},
  };
  SessionFixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    f.conn->withState([&](connectionStateType& s) { s.connectorCode = c.connector; });
    EXPECT_EQ(f.conn->resolveStateCode(c.state), (stateCodeText{c.text, c.color}));
  }
  // The public and internal connector names come from different tables. 14 and -1 give "N/A" in
  // both.
  EXPECT_EQ(connectionType::resolveConnectorCode(0), "Null");
  EXPECT_EQ(connectionType::resolveConnectorCode(2), "Homebrew/MMDVM");
  EXPECT_EQ(connectionType::resolveConnectorCode(8), "REF/XRF (DPlus/DExtra)");
  EXPECT_EQ(connectionType::resolveConnectorCodeInternal(6), "kvn-ip-conn-server");
  EXPECT_EQ(connectionType::resolveConnectorCodeInternal(13), "p25ref");
  for (int bad : {14, -1}) {
    EXPECT_EQ(connectionType::resolveConnectorCode(bad), "N/A");
    EXPECT_EQ(connectionType::resolveConnectorCodeInternal(bad), "N/A");
  }
}

}  // namespace
}  // namespace kvn
