// The Switch tab without a window: preselection from the state, the two
// confirmations, "No", and what the replies to a connector or profile
// switch do to the state, the status and the selects.
#include "ui/connect_page_switch.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/json.h"
#include "support/app_screen.h"
#include "support/scripted_device.h"
#include "ui/kit/controls.h"
#include "veru/ws.h"

namespace kvn {
namespace {

using namespace std::chrono_literals;
using test::ScriptedDevice;
using test::scriptedDeviceSetup;

// The connectors in code order, 0 to 13, as the select lists them. A code's index in this list is
// the select index.
const std::vector<std::string> connectorNames = {"Null",
                                                 "DMRplus dongle",
                                                 "Homebrew/MMDVM",
                                                 "DCS/XLX",
                                                 "FCS",
                                                 "Korvane IP Connector Client",
                                                 "Korvane IP Connector Server",
                                                 "TuneFix",
                                                 "REF/XRF (DPlus/DExtra)",
                                                 "YSFReflector",
                                                 "DAPNET",
                                                 "NXDNReflector",
                                                 "APRS",
                                                 "P25Reflector"};

// Dialogs are recorded as "title|text". This question follows from picking index 5.
const std::string connectorQuestion =
    "Active connector switch|Do you want to activate the \"Korvane IP Connector Client\" "
    "connector?";
// "Club" is index 2 of the default setup's profiles.
const std::string profileQuestion =
    "Configuration profile switch|Do you want to switch the configuration profile to "
    "\"Club\"?\n\nThe device will reboot.";

// A connected session and a Switch tab over it, built as the tab handler
// does. Both live to the end of the program, like the app's.
struct SwitchTab {
  // The session connects before the tab is built, so init() and update() read the connected state.
  ScriptedDevice* d;
  connectPageSwitchType* tab;
  explicit SwitchTab(scriptedDeviceSetup setup = {})
      : d(test::keptForever(new ScriptedDevice(std::move(setup)))) {
    EXPECT_TRUE(d->connect());
    tab = test::keptForever(new connectPageSwitchType(*d->f->conn, d->post()));
    tab->init();
    tab->update();
  }
  ~SwitchTab() { d->stop(); }
  connectionType& conn() { return *d->f->conn; }
  bool activated() { return conn().isActivated(); }
  // These read the connector and profile text from the last status the UI was given.
  std::string statusConnector() { return d->f->ui->lastStatus()->connector; }
  std::string statusProfile() { return d->f->ui->lastStatus()->profile; }
};

// Runs decodeDeviceMessage over msg with a reader that takes key as an int64, and gives the
// error's text. That text is the log line expected when a reply fails the same way.
std::string decodeError(const std::string& msg, const char* key) {
  return decodeDeviceMessage(msg, true,
                             [&](const JsonObject& o, JsonReader&) {
                               std::int64_t v = 0;
                               o.get(key, v);
                             })
      .text();
}

TEST(SwitchTab, SelectsArePresetFromTheStateAndSendNothing) {
  struct Case {
    scriptedDeviceSetup setup;
    int connector, profile;  // selected; -1 shows the placeholder
  };
  // The default setup has connector 2 and profile 0. Connector 14 or -1 has no option, which
  // leaves the placeholder (-1). So do an empty profile list and an active profile of 3 when only
  // three names exist.
  scriptedDeviceSetup none, high, negative, noProfiles, pastTheList;
  none.activeProfile = 1;
  high.connector = 14;
  negative.connector = -1;
  noProfiles.profiles = {};
  pastTheList.activeProfile = 3;
  const Case cases[] = {
      {none, 2, 1}, {high, -1, 0}, {negative, -1, 0}, {noProfiles, 2, -1}, {pastTheList, 2, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connector);
    SwitchTab t(c.setup);
    EXPECT_EQ(t.tab->connectorSelect->options(), connectorNames);
    EXPECT_EQ(t.tab->connectorSelect->selectedIndex(), c.connector);
    EXPECT_EQ(t.tab->profileSelect->options(), c.setup.profiles);
    EXPECT_EQ(t.tab->profileSelect->selectedIndex(), c.profile);
    // What a select without a choice shows.
    EXPECT_EQ(selectPlaceholder, std::string("(Select one)"));
    EXPECT_EQ(test::textsIn(t.tab->container),
              (std::vector<std::string>{"Active connector:", "Configuration profile:"}));
    // Presetting the selects from the state is not a pick: no question and no request.
    EXPECT_TRUE(t.d->f->dialogs.lines().empty());
    EXPECT_TRUE(t.d->requests("connector").empty());
    EXPECT_TRUE(t.d->requests("cpsettings").empty());
  }
}

// Picking the option already active asks nothing and posts nothing.
TEST(SwitchTab, TheActiveOptionChosenAgainAsksAndSendsNothing) {
  scriptedDeviceSetup s;
  s.activeProfile = 1;
  SwitchTab t(s);
  t.tab->connectorSelect->pick(2);
  t.tab->profileSelect->pick(1);
  EXPECT_TRUE(t.d->f->dialogs.lines().empty());
  EXPECT_TRUE(t.d->requests("connector").empty());
  EXPECT_TRUE(t.d->requests("cpsettings").empty());
}

TEST(SwitchTab, NoSetsTheSelectBackAndSendsNothing) {
  struct Case {
    bool connector;  // else the profile select
    std::int64_t stateConnector;
    int picked, shownAfter;
    std::string question;
  } cases[] = {
      {true, 2, 5, 2, connectorQuestion},
      {false, 2, 2, 0, profileQuestion},
      // No option stands for the state's code: the choice stays.
      {true, 14, 5, 5, connectorQuestion},
  };
  // After "No", the select goes back to the state's index. When the state's code has no option, as
  // with 14, the picked 5 stays shown.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    scriptedDeviceSetup s;
    s.connector = c.stateConnector;
    SwitchTab t(s);
    t.d->f->dialogs.setConfirmAnswer(false);
    kit::Select* sel = c.connector ? t.tab->connectorSelect : t.tab->profileSelect;
    sel->pick(c.picked);
    EXPECT_EQ(sel->selectedIndex(), c.shownAfter);
    // The handler is attached again: the next choice asks again.
    sel->pick(c.picked);
    EXPECT_EQ(t.d->f->dialogs.lines(), (std::vector<std::string>{c.question, c.question}));
    // "No" leaves the session activated, and nothing is posted even after the loop's work runs.
    EXPECT_TRUE(t.activated());
    t.d->runPosted();
    EXPECT_TRUE(t.d->requests("connector").empty());
    EXPECT_TRUE(t.d->requests("cpsettings").empty());
  }
}

// The request pool's task is held up in a write (a network that takes
// nothing, up to the write deadline): a "Yes" hands its request over without
// the event loop waiting for the pool to take it.
TEST(SwitchTab, YesDoesNotWaitForThePoolOnTheEventLoop) {
  for (bool connector : {true, false}) {
    SCOPED_TRACE(connector ? "connector" : "profile");
    SwitchTab t;
    t.d->f->dialogs.setConfirmAnswer(true);
    auto ws = t.d->ws();
    // With writes held, the detached "stuck" request ties up the pool's task inside a write.
    // waitHeld confirms that before the pick.
    ws->holdWrites(true);
    cgiReqHandlerType& pool = t.conn().reqHandler();
    std::thread([&pool] { pool.sendReq("stuck", [](const std::string&) {}); }).detach();
    ASSERT_TRUE(ws->waitHeld());
    // The pick runs on its own thread, standing in for the event loop. If "Yes" waited for the
    // pool, it would not return within 10 s while writes are held.
    auto answered = std::async(std::launch::async, [&] {
      if (connector)
        t.tab->connectorSelect->pick(5);
      else
        t.tab->profileSelect->pick(2);
    });
    const bool returned = answered.wait_for(10s) == std::future_status::ready;
    // Writes are released before the check, so the held request and the switch request can
    // complete either way.
    ws->holdWrites(false);
    EXPECT_TRUE(returned) << "the event loop waited for the request pool";
    const char* cgi = connector ? "connector" : "cpsettings";
    EXPECT_TRUE(test::eventuallyHolds([&] { return !t.d->requests(cgi).empty(); }));
  }
}

// The reply's connector is stored even when it differs from the pick. Keys match in any case. Code
// 20 has no name, so the status shows "N/A".
TEST(SwitchTab, ConnectorRepliesSetStateStatusAndSelect) {
  struct Case {
    std::string name;
    std::string respKey, record;
    std::int64_t code;
    std::string shown;
  } cases[] = {
      {"the chosen one", "resp", R"({"connector":5})", 5, "Korvane IP Connector Client"},
      {"another one wins", "resp", R"({"connector":8})", 8, "REF/XRF (DPlus/DExtra)"},
      {"keys in other case", "Resp", R"({"Connector":5})", 5, "Korvane IP Connector Client"},
      {"one outside the options", "resp", R"({"connector":20})", 20, "N/A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchTab t;
    t.d->f->dialogs.setConfirmAnswer(true);
    t.tab->connectorSelect->pick(5);
    EXPECT_EQ(t.d->f->dialogs.lines(), (std::vector<std::string>{connectorQuestion}));
    // The reply is built with the id of the request it answers, under the case's "resp" key
    // spelling.
    ASSERT_TRUE(t.d->answerWith("connector", [&](std::int64_t id) {
      return R"({"type":"resp","id":)" + std::to_string(id) + ",\"" + c.respKey + "\":" + c.record +
             "}";
    }));
    EXPECT_EQ(t.d->requests("connector").back().type, "post");
    EXPECT_EQ(t.d->requests("connector").back().data, R"({"connector":5})");
    // A code below 14 moves the select to that index. For 20 there is no option, so the select
    // keeps the pick 5.
    const int shownIndex = c.code < 14 ? static_cast<int>(c.code) : 5;
    ASSERT_TRUE(t.d->until([&] {
      return t.conn().stateCopy().connectorCode == c.code && t.statusConnector() == c.shown &&
             t.tab->connectorSelect->selectedIndex() == shownIndex;
    }));
    // The re-selection asked nothing.
    EXPECT_EQ(t.d->f->dialogs.lines().size(), 1u);
    EXPECT_TRUE(t.d->log.lines().empty());
  }
}

TEST(SwitchTab, AConnectorReplyThatDoesNotDecodeLogsAndChecksTheConnection) {
  const std::string reply = R"({"connector":"5"})";
  // Off the connect page the check only closes the WebSocket.
  {
    SwitchTab t;
    t.d->f->dialogs.setConfirmAnswer(true);
    t.tab->connectorSelect->pick(5);
    // Leaves the connect page before the undecodable reply.
    t.d->f->ui->switchPage(pageId::mainPage);
    auto ws = t.d->ws();
    ASSERT_TRUE(t.d->answer("connector", reply));
    ASSERT_TRUE(test::eventuallyHolds([&] { return ws->closed(); }));
    t.d->runPosted();
    // The log line is the decode error for the reply wrapped under "resp", without the "orig json"
    // text. The state keeps connector 2.
    EXPECT_EQ(
        t.d->log.lines(),
        (std::vector<std::string>{decodeError(R"({"resp":{"connector":"5"}})", "connector")}));
    EXPECT_EQ(t.d->log.lines()[0].find("orig json"), std::string::npos);
    EXPECT_EQ(t.conn().stateCopy().connectorCode, 2);
    EXPECT_EQ(t.tab->connectorSelect->selectedIndex(), 5);  // the choice, as before the reply
  }
  // On the connect page it closes the page and reconnects.
  {
    SwitchTab t;
    t.d->f->dialogs.setConfirmAnswer(true);
    t.tab->connectorSelect->pick(5);
    ASSERT_TRUE(t.d->answer("connector", reply));
    // On the connect page the check closes the page and dials again: two dials and the pages
    // connect, main, connect.
    ASSERT_TRUE(test::eventuallyHolds([&] {
      return t.d->dials() == 2 &&
             t.d->f->ui->pages() == std::vector<std::string>{"connect", "main", "connect"};
    }));
    EXPECT_EQ(t.d->log.lines().size(), 1u);
  }
}

TEST(SwitchTab, ProfileSwitchClearsActivatedUntilTheReply) {
  struct Case {
    std::string name;
    std::string reply;
    std::vector<std::string> pages;
    bool activated;
    std::vector<std::string> names;
    std::int64_t active;
    std::string status;
    size_t logLines;
  } cases[] = {
      {"a reboot closes the page",
       R"({"reboot":1,"active_cp":2,"cp_names":["Home","Portable","Club"]})",
       {"connect", "main"},
       false,
       {"Home", "Portable", "Club"},
       0,
       "Home",
       0},
      {"no reboot",
       R"({"reboot":0,"active_cp":1,"cp_names":["A","B"]})",
       {"connect"},
       true,
       {"A", "B"},
       1,
       "B",
       0},
      {"no names", R"({"reboot":0,"active_cp":0})", {"connect"}, true, {}, 0, "N/A", 0},
      // With activated clear the check only closes the WebSocket.
      {"undecodable",
       R"({"reboot":"0"})",
       {"connect"},
       false,
       {"Home", "Portable", "Club"},
       0,
       "Home",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchTab t;
    t.d->f->dialogs.setConfirmAnswer(true);
    t.tab->profileSelect->pick(2);
    // The pick clears activated before any reply, already when the post goes out.
    EXPECT_FALSE(t.activated());  // already when the post went out
    ASSERT_TRUE(test::eventuallyHolds([&] { return !t.d->requests("cpsettings").empty(); }));
    EXPECT_EQ(t.d->requests("cpsettings").back().type, "post");
    EXPECT_EQ(t.d->requests("cpsettings").back().data, R"({"active_cp":2})");
    auto ws = t.d->ws();
    ASSERT_TRUE(t.d->answer("cpsettings", c.reply));
    ASSERT_TRUE(t.d->until([&] {
      connectionStateType s = t.conn().stateCopy();
      return t.d->f->ui->pages() == c.pages && t.activated() == c.activated &&
             s.profileNames == c.names && s.profileActiveIdx == c.active &&
             t.statusProfile() == c.status && t.d->log.lines().size() == c.logLines &&
             ws->closed() == (c.name != "no reboot" && c.name != "no names");
    }));
    // No notice of this tab's own, no reconnect, and the select keeps the choice.
    EXPECT_EQ(t.d->f->dialogs.lines(), (std::vector<std::string>{profileQuestion}));
    EXPECT_EQ(t.d->dials(), 1u);
    EXPECT_EQ(t.tab->profileSelect->selectedIndex(), 2);
  }
}

}  // namespace
}  // namespace kvn
