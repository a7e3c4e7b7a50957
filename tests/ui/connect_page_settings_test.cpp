// The Settings tab without a window: the items per connector, the
// validators, the record "Save" sends, and when the form is rebuilt.
#include "ui/connect_page_settings.h"

#include <gtest/gtest.h>

#include "platform/json.h"
#include "support/scripted_device.h"
#include "ui/kit/controls.h"
#include "ui/kit/entry.h"
#include "ui/kit/layouts.h"
#include "ui/kit/text.h"
#include "veru/ws.h"

namespace kvn {
namespace {

using test::ScriptedDevice;

// The setup's microphone settings (support/scripted_device.h).
const connectionMicSettings deviceMic{2620001, "K1ABC", "Hello", "/P", 1, 2, 3, 4, 0, 1, -6};

// Depth-first search that gives the first widget whose layout is a kit::FormLayout, w itself
// included. It gives null if no widget below w has one.
nanogui::Widget* formIn(nanogui::Widget* w) {
  if (dynamic_cast<kit::FormLayout*>(w->layout())) return w;
  for (nanogui::Widget* c : w->children())
    if (nanogui::Widget* f = formIn(c)) return f;
  return nullptr;
}

// The form's rows as settingsFormItems names them, read off the widgets.
std::vector<std::string> shownItems(nanogui::Widget* container) {
  std::vector<std::string> out;
  nanogui::Widget* form = formIn(container);
  if (!form) return out;
  // The form's children come in label/field pairs. The i + 1 < size bound drops an unpaired last
  // child. A check-box row has an empty label and is named by its caption. Any other row with an
  // empty label is recorded as "(help)". For example, the children [Text "", field, Text "TX
  // message:", field] give {"(help)", "TX message:"}.
  const auto& ch = form->children();
  for (size_t i = 0; i + 1 < ch.size(); i += 2) {
    const std::string label = dynamic_cast<kit::Text*>(ch[i])->text();
    if (auto* box = dynamic_cast<kit::CheckBox*>(ch[i + 1])) {
      EXPECT_EQ(label, "");
      out.push_back(box->caption());
    } else {
      out.push_back(label.empty() ? "(help)" : label);
    }
  }
  return out;
}

// readJsonObject gives a false result when it succeeds, so an error fails the test. In that case m
// is returned as far as it was read.
connectionMicSettings decodeMic(const std::string& data) {
  connectionMicSettings m;
  EXPECT_FALSE(readJsonObject(data, [&](const JsonObject& o) { readMicSettings(o, m); })) << data;
  return m;
}

// A connected session and a Settings tab over it; both live to the end of
// the program, like the app's.
struct SettingsTab {
  // The device and the tab are never freed. The destructor only stops the device, which leaves
  // both objects usable by work still posted.
  ScriptedDevice* d = test::keptForever(new ScriptedDevice);
  connectPageSettingsType* tab;
  SettingsTab() {
    // The tab is built and initialised before the session connects. runPosted then runs what the
    // connect posted to the loop, such as the first rebuild.
    tab = test::keptForever(new connectPageSettingsType(*d->f->conn, d->post()));
    tab->init();
    EXPECT_TRUE(d->connect());
    d->runPosted();
  }
  ~SettingsTab() { d->stop(); }
  // The state as the device might have it, then the tab's rebuild.
  void show(std::int64_t connector, const connectionMicSettings& mic = deviceMic) {
    // The connector code and the mic settings are written into the connection's state first.
    // update() then rebuilds the form from that state.
    d->f->conn->withState([&](connectionStateType& s) {
      s.connectorCode = connector;
      s.micSettings = mic;
    });
    tab->update();
  }
  // current() gives the live build. Its pointer changes on each rebuild, which later tests use to
  // tell whether a rebuild happened.
  settingsBuild& b() { return *tab->current(); }
  // Taps "Save" and gives the record that went out.
  connectionMicSettings save() {
    // Calls Save's callback directly. It then waits until exactly one more "micsettings" request
    // exists and decodes the newest one, which has to be a post.
    const size_t before = d->requests("micsettings").size();
    b().save->callback()();
    EXPECT_TRUE(
        test::eventuallyHolds([&] { return d->requests("micsettings").size() == before + 1; }));
    auto posts = d->requests("micsettings");
    EXPECT_EQ(posts.back().type, "post");
    return decodeMic(posts.back().data);
  }
};

// Codes 0, 7, 10 and 12 show only the two AGC rows. Codes -1 and 2^32 fall outside 0..13 and get
// the same rows as 14. Only 3, 8, 14 and those two show the notes.
TEST(SettingsTab, ItemsPerConnector) {
  const std::string id = "Send calls to ID:", call = "Send calls to callsign:",
                    suffix = "Source callsign suffix:", tx = "TX message:",
                    dmr = "DMR mic gain (dB):", dstar = "D-STAR mic gain (dB):",
                    c4fm = "C4FM mic gain (dB):", nxdn = "NXDN mic gain (dB):", help = "(help)",
                    pc = "Private call";
  struct Case {
    std::int64_t code;
    std::vector<std::string> items;  // before the two AGC items
    bool notes;
  } cases[] = {
      {0, {}, false},
      {1, {help, pc, id, tx, dmr}, false},
      {2, {help, pc, id, tx, dmr}, false},
      {3, {help, call, suffix, tx, dstar}, true},
      {4, {c4fm}, false},
      {5, {help, pc, id, suffix, tx, dmr}, false},
      {6, {help, pc, id, suffix, tx, dmr}, false},
      {7, {}, false},
      {8, {help, call, suffix, tx, dstar}, true},
      {9, {c4fm}, false},
      {10, {}, false},
      {11, {help, pc, id, tx, nxdn}, false},
      {12, {}, false},
      {13, {help, pc, id, tx}, false},
      {14, {help, call, tx}, true},
      {-1, {help, call, tx}, true},
      {std::int64_t(1) << 32, {help, call, tx}, true},  // not code 0 cut short
  };
  SettingsTab t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    std::vector<std::string> items = c.items;
    items.push_back("Mic AGC");
    items.push_back("Mic AGC gain (dB):");
    t.show(c.code);
    EXPECT_EQ(shownItems(t.tab->container), items);
    EXPECT_EQ(t.b().notes[0]->visible(), c.notes);
    EXPECT_EQ(t.b().notes[1]->visible(), c.notes);
    // Codes outside 0..13 are mapped to -1 before the cast. A plain static_cast<int> of 2^32 would
    // give 0, and the test would then compare against code 0's rows.
    const int code = c.code >= 0 && c.code <= 13 ? static_cast<int>(c.code) : -1;
    EXPECT_EQ(settingsFormItems(settingsTabFlagsFor(connectorInternalName(code))), items);
    // At most one network, and "Save" at the top.
    const settingsTabFlags f = t.b().flags;
    // Each network flag counts as 0 or 1, so the sum bounds how many are set in one build.
    EXPECT_LE(f.dmrNetwork + f.dstarNetwork + f.c4fmNetwork + f.nxdnNetwork, 1);
    EXPECT_EQ(t.b().save->caption(), "Save");
  }
  // Showing and rebuilding the form for every connector never sent a "micsettings" request.
  EXPECT_TRUE(t.d->requests("micsettings").empty());
}

TEST(SettingsTab, HelpSaysWhereTheCallsGo) {
  SettingsTab t;
  t.show(2);
  // The help callback is called directly. Each dialog is recorded as "title|text", and the title
  // differs between the ID (code 2) and callsign (code 3) forms.
  t.b().help->callback()();
  t.show(3);
  t.b().help->callback()();
  EXPECT_EQ(t.d->f->dialogs.lines(),
            (std::vector<std::string>{
                "Send calls to ID|This is the destination ID where the calls from the Korvane "
                "Zovo app will be sent when PTT is pressed.",
                "Send calls to callsign|This is the destination callsign where the calls from "
                "the Korvane Zovo app will be sent when PTT is pressed."}));
}

// The ID validator accepts plain digit strings of any length, with no sign or spaces. The gain
// validator accepts -32..32. The AGC gain validator accepts only -32..-1, so "0" and "1" fail.
TEST(SettingsTab, Validators) {
  struct Case {
    std::string text;
    bool id, gain, agcGain;
  } cases[] = {
      {"0", true, true, false},
      {"-32", false, true, true},
      {"32", true, true, false},
      {"-33", false, false, false},
      {"33", true, false, false},
      {"+1", false, false, false},
      {" 1", false, false, false},
      {"1 ", false, false, false},
      {"", false, false, false},
      {"-1", false, true, true},
      {"1", true, true, false},
      {"-5", false, true, true},
      {"12a", false, false, false},
      {"2620001", true, false, false},
      {"99999999999999999999", true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(idValidator(c.text), c.id ? "" : "Invalid ID") << c.text;
    EXPECT_EQ(gainValidator(c.text), c.gain ? "" : "Invalid gain") << c.text;
    EXPECT_EQ(agcGainValidator(c.text), c.agcGain ? "" : "Invalid gain") << c.text;
  }
}

// Each case's current values are in the state both when the form is built and when Save is tapped.
// The case's edit is applied between the two.
TEST(SettingsTab, SaveSendsTheFormOverTheCurrentValues) {
  struct Case {
    std::string name;
    std::int64_t code;
    connectionMicSettings current;  // at build time and at the tap
    std::function<void(settingsBuild&)> edit;
    connectionMicSettings sent;
  };
  // A stored 2 in a check-box field shows as checked, and Save sends 1 for it, as the "check boxes
  // of 2 send 1" case shows.
  connectionMicSettings twos = deviceMic;
  twos.PrivateCall = 2;
  twos.AGCEnabled = 2;
  const Case cases[] = {
      {"fcs: no destination",
       4,
       deviceMic,
       [](settingsBuild&) {},
       {2620001, "", "Hello", "", 1, 2, 3, 4, 0, 1, -6}},
      {"dcs: the callsign and a kept private-call state",
       3,
       twos,
       [](settingsBuild& b) { b.dst->setText("DL0ABC"); },
       {2620001, "DL0ABC", "Hello", "/P", 1, 2, 3, 4, 1, 1, -6}},
      {"p25ref: the ID, no gain entry",
       13,
       deviceMic,
       [](settingsBuild& b) {
         // For P25Reflector (13), the typed 3100 is sent as DstID and the checked box as
         // PrivateCall 1. The suffix goes out empty, while the current callsign is kept.
         b.dst->setText("3100");
         b.privateCall->setChecked(true);
       },
       {3100, "K1ABC", "Hello", "", 1, 2, 3, 4, 1, 1, -6}},
      {"check boxes of 2 send 1",
       2,
       twos,
       [](settingsBuild&) {},
       {2620001, "K1ABC", "Hello", "", 1, 2, 3, 4, 1, 1, -6}},
      {"a minus sign in the ID is sent",
       2,
       deviceMic,
       [](settingsBuild& b) { b.dst->setText("-5"); },
       {-5, "K1ABC", "Hello", "", 1, 2, 3, 4, 0, 1, -6}},
      {"letters send the current values",
       5,
       deviceMic,
       [](settingsBuild& b) {
         // None of "12ab", "" or "x" parse, so DstID 2620001, the DMR gain 1 and the AGC gain -6
         // are sent from the current values. Only the suffix "/M" replaces its current value.
         b.dst->setText("12ab");
         b.gains[gainDMR]->setText("");
         b.agcGain->setText("x");
         b.srcSuffix->setText("/M");
       },
       {2620001, "K1ABC", "Hello", "/M", 1, 2, 3, 4, 0, 1, -6}},
      {"what the validators reject is sent when it parses",
       2,
       deviceMic,
       [](settingsBuild& b) {
         // Save does not apply the validators. 40 lies outside -32..32 but parses and is sent,
         // "+3" is sent as 3, and the unchecked AGC box sends 0.
         b.gains[gainDMR]->setText("40");
         b.agcGain->setText("+3");
         b.msg->setText("73");
         b.agc->setChecked(false);
       },
       {2620001, "K1ABC", "73", "", 40, 2, 3, 4, 0, 0, 3}},
      {"a value beyond 64 bits does not parse",
       2,
       deviceMic,
       [](settingsBuild& b) { b.dst->setText("9223372036854775808"); },
       {2620001, "K1ABC", "Hello", "", 1, 2, 3, 4, 0, 1, -6}},
  };
  // One tab serves every case. Each show() rebuilds the form, so edits from one case do not reach
  // the next.
  SettingsTab t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t.show(c.code, c.current);
    c.edit(t.b());
    EXPECT_EQ(t.save(), c.sent);
  }
  // The validators mark what they reject and leave "Save" alone.
  t.show(2);
  t.b().gains[gainDMR]->setText("40");
  t.b().dst->setText("-5");
  EXPECT_EQ(t.b().gains[gainDMR]->errorText(), "Invalid gain");
  EXPECT_EQ(t.b().dst->errorText(), "Invalid ID");
  EXPECT_TRUE(t.b().save->enabled());
  // The current values are read at the tap, not at the build.
  connectionMicSettings later = deviceMic;
  later.DstCallsign = "W1AW";
  later.GainDbToDMR = 9;
  t.d->f->conn->withState([&](connectionStateType& s) { s.micSettings = later; });
  t.b().gains[gainDMR]->setText("");
  connectionMicSettings sent = t.save();
  EXPECT_EQ(sent.DstCallsign, "W1AW");
  EXPECT_EQ(sent.GainDbToDMR, 9);
  EXPECT_EQ(sent.DstID, -5);
}

TEST(SettingsTab, RebuiltOnConnectorMessagesAndSavesNotOnTheFirstReply) {
  SettingsTab t;
  // The session's start: its "connector" message rebuilt the form, on the
  // loop; the "micsettings" reply that followed did not.
  ASSERT_NE(t.tab->current(), nullptr);
  // The state's mic settings are cleared and then fetched again. Once the device's values are
  // back, the build pointer is the same, so a "micsettings" reply alone does not rebuild the form.
  const settingsBuild* first = t.tab->current();
  t.d->f->conn->withState([](connectionStateType& s) { s.micSettings = {}; });
  t.d->f->conn->wsApi().getMicSettings();
  ASSERT_TRUE(t.d->until([&] { return t.d->f->conn->stateCopy().micSettings == deviceMic; }));
  EXPECT_EQ(t.tab->current(), first);

  // A "connector" message while editing: the new connector's items, the
  // device's values, the edits gone. The rebuild waits for the loop.
  t.b().msg->setText("typed");
  // The pushed "connector" message only posts the rebuild. The form is unchanged until runPosted
  // runs the loop's work.
  t.d->push(R"({"type":"connector","id":3})");
  EXPECT_EQ(t.tab->current(), first);
  t.d->runPosted();
  ASSERT_NE(t.tab->current(), first);
  EXPECT_EQ(shownItems(t.tab->container),
            (std::vector<std::string>{
                "(help)", "Send calls to callsign:", "Source callsign suffix:", "TX message:",
                "D-STAR mic gain (dB):", "Mic AGC", "Mic AGC gain (dB):"}));
  // The typed text is gone. The new D-STAR form shows the device's message "Hello", and its
  // destination field shows the callsign "K1ABC".
  EXPECT_EQ(t.b().msg->text(), "Hello");
  EXPECT_EQ(t.b().dst->text(), "K1ABC");
  // The same connector once more still rebuilds.
  const settingsBuild* second = t.tab->current();
  // A message with the same connector id rebuilds again. No comparison with the current connector
  // prevents it.
  t.d->push(R"({"type":"connector","id":3})");
  t.d->runPosted();
  EXPECT_NE(t.tab->current(), second);

  // "Save": the form shows the reply's values, not the typed ones.
  t.b().msg->setText("typed");
  t.b().gains[gainDSTAR]->setText("7");
  t.save();
  // The device's answer fills the form: the values come from the reply, not from the typed text. A
  // single "Settings saved." notice is recorded.
  ASSERT_TRUE(t.d->answer(
      "micsettings",
      R"({"dst_id":7,"dst_callsign":"DB0XYZ","msg":"from device","src_suffix":"/M",)"
      R"("gain_db_to_dmr":0,"gain_db_to_dstar":-3,"gain_db_to_c4fm":0,"gain_db_to_nxdn":0,)"
      R"("private_call":0,"agc_enabled":0,"agc_max_gain_db":-10})"));
  ASSERT_TRUE(t.d->until([&] { return t.b().msg->text() == "from device"; }));
  EXPECT_EQ(t.b().dst->text(), "DB0XYZ");
  EXPECT_EQ(t.b().srcSuffix->text(), "/M");
  EXPECT_EQ(t.b().gains[gainDSTAR]->text(), "-3");
  EXPECT_EQ(t.b().agcGain->text(), "-10");
  EXPECT_FALSE(t.b().agc->checked());
  EXPECT_EQ(t.d->f->dialogs.lines(), (std::vector<std::string>{"Settings|Settings saved."}));

  // A reply that does not decode: a log line and the check; the form keeps
  // what was typed.
  t.d->f->ui->switchPage(pageId::mainPage);
  const settingsBuild* kept = t.tab->current();
  t.b().msg->setText("typed again");
  auto ws = t.d->ws();
  t.save();
  // A string where dst_id needs a number makes the reply fail to decode.
  ASSERT_TRUE(t.d->answer("micsettings", R"({"dst_id":"7"})"));
  ASSERT_TRUE(test::eventuallyHolds([&] { return ws->closed(); }));
  t.d->runPosted();
  EXPECT_EQ(t.tab->current(), kept);
  EXPECT_EQ(t.b().msg->text(), "typed again");
  // The failure adds one log line and no dialog. The one dialog line is still the earlier
  // "Settings saved.", and the build is not replaced.
  EXPECT_EQ(t.d->log.lines().size(), 1u);
  EXPECT_EQ(t.d->f->dialogs.lines().size(), 1u);
}

}  // namespace
}  // namespace kvn
