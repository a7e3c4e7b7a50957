/*
 * Tests the device registry: loading devices from the settings file, editing the list, and what
 * each edit saves to the file and the credential store. They also cover refreshing the card
 * column, the product table, and online UID lookups against a simulated locator server.
 * DevicesTest builds a settings store over a temporary folder and a fake credential store, then a
 * registry wired to a fake clock, the locator's address and a RecordingCards port. LookupTest adds
 * a callback recorder that shares one event list with the dialog observer, so tests can check
 * whether a dialog came before or after the lookup's finished call. In make(), the file is written
 * before settings->load(), and the cards port is set before init(), which already reports
 * "loading".
 */
#include "veru/devices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>

#include "platform/host_port.h"
#include "sim/devices.h"
#include "sim/locator.h"
#include "support/fake_credential_store.h"
#include "support/gate.h"
#include "support/recording_dialogs.h"
#include "support/temp_dir.h"
#include "support/test_cert.h"

namespace kvn {
namespace {

using namespace std::chrono_literals;
using test::fileExists;
using test::readFile;
using test::writeFile;

// Prefix of a failed lookup's dialog line, in the recorder's "title|text" form; the tests append
// the error text to it.
const std::string kLookupErr = "Error|Can't get device information from the online database:\n\n";
// Error text and dialog body expected when a T reply carries a timestamp older than the cutoff.
const std::string kTooOldT =
    "Your Zephnode T's firmware version is too old. Please manually upgrade the firmware by "
    "following the instructions in the user manual's Troubleshooting page.";
// The same message for the S, which checkTimestamp picks by product code.
const std::string kTooOldS =
    "Your Zephnode S's firmware version is too old. Please manually upgrade the firmware by "
    "following the instructions in the user manual's Troubleshooting page.";

// Every entry gets the one product code that ProductTable shows as connectable; fallback and
// password default to empty.
deviceEntry dev(std::string uid, std::string name, std::string fallback = "",
                std::string password = "") {
  deviceEntry d;
  d.UID = std::move(uid);
  d.Product = "kvn-zne-pro-1.0";
  d.Name = std::move(name);
  d.FallbackAddress = std::move(fallback);
  d.Password = std::move(password);
  return d;
}

// As the registry holds a device read from the file: its password is read
// when first needed.
deviceEntry unread(deviceEntry d) {
  // The tests compare whole entries, this flag included, so an entry expected straight from a
  // loaded file needs it set, while one whose password was set or added in the session does not.
  d.PasswordUnread = true;
  return d;
}

// Builds a device object by hand, key for key in the order the store writes, so a saved file can
// be compared byte for byte. Password and PasswordUnread are never written, and values go in
// unescaped, so test names hold no quote or backslash.
std::string devJson(const deviceEntry& d) {
  return R"({"UID":")" + d.UID + R"(","Product":")" + d.Product + R"(","Name":")" + d.Name +
         R"(","Mute":)" + (d.Mute ? "true" : "false") + R"(,"MicEnabled":)" +
         (d.MicEnabled ? "true" : "false") + R"(,"FallbackAddress":")" + d.FallbackAddress +
         R"("})";
}

std::string fileWith(const std::vector<deviceEntry>& ds) {
  // A save writes this same prefix, which the readFile comparisons depend on.
  std::string s = R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":3,"Devices":[)";
  // A comma goes before every device but the first.
  for (size_t i = 0; i < ds.size(); ++i) s += (i ? "," : "") + devJson(ds[i]);
  return s + "]}";
}

// Records what the registry asked of the card column.
class RecordingCards : public DeviceCardsPort {
 public:
  // The lock is held because the registry's calls and the test's reads of events() can come from
  // different threads.
  void showLoading() override {
    std::lock_guard g(mutex_);
    events_.push_back("loading");
  }
  // Records only the UIDs, in the order the registry hands them over, so a test checks both
  // membership and order.
  void showCards(std::vector<deviceEntry> entries) override {
    std::string e = "cards:";
    for (size_t i = 0; i < entries.size(); ++i) e += (i ? "," : "") + entries[i].UID;
    std::lock_guard g(mutex_);
    events_.push_back(e);
  }
  // Returns a copy taken under the lock.
  std::vector<std::string> events() {
    std::lock_guard g(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

class DevicesTest : public ::testing::Test {
 protected:
  // A registry over a fresh settings store that has read `file` (none: no
  // file).
  std::unique_ptr<devicesType> make(std::optional<std::string> file = std::nullopt) {
    // With no argument no file is written, so a later fileExists(path()) shows that the registry
    // itself saved.
    if (file) writeFile(path(), *file);
    std::string folder = dir.path();
    // The folder provider hands back the temporary folder with an empty second field.
    settings = std::make_unique<settingsType>([folder] { return FolderResult{folder, {}}; }, creds);
    settings->load();
    devicesOptions o;
    o.locatorUrl = locator.baseUrl();
    // Lookup deadlines run on this fake clock, so the tests move time forward with advance().
    o.clock = &clock;
    auto d = std::make_unique<devicesType>(*settings, o);
    // Set before init(), because init() already reports "loading" to the port.
    d->setCardsPort(&cards);
    d->init();
    return d;
  }
  std::string path() const { return dir.file("settings.json"); }

  test::TempDir dir;
  test::FakeCredentialStore creds;
  test::ScopedRecordingDialogs dialogs;
  std::unique_ptr<settingsType> settings;
  RecordingCards cards;
  FakeClock clock;
  sim::LocatorServer locator{"127.0.0.1", 0, sim::defaultDevices()};
};

// Two entries share UID A: the first one in the file stays where it is, the later one is dropped
// with no dialog, and only refresh() sends the card list.
TEST_F(DevicesTest, InitKeepsFileOrderAndTheFirstOccurrenceOfAUid) {
  auto a1 = dev("0000000A", "first A", "h1:81");
  auto b = dev("0000000B", "B");
  auto a2 = dev("0000000A", "second A", "h2:82");
  auto reg = make(fileWith({a1, b, a2}));
  // Both are unread because they came from the file.
  EXPECT_EQ(reg->list(), (std::vector<deviceEntry>{unread(a1), unread(b)}));
  EXPECT_EQ(cards.events(), std::vector<std::string>{"loading"});
  reg->refresh();
  EXPECT_EQ(cards.events(), (std::vector<std::string>{"loading", "cards:0000000A,0000000B"}));
  EXPECT_TRUE(dialogs.lines().empty());
}

// Starts with no file. The two entries added here show that addOrUpdate does not save, since no
// file exists at the end.
TEST_F(DevicesTest, OperationsOnAMissingUidChangeNothingAndWriteNoFile) {
  auto reg = make();
  // The password given through addOrUpdate is not written to the credential store either, as the
  // final count shows.
  reg->addOrUpdate(dev("0000000B", "B", "", "pw-b"));
  reg->addOrUpdate(dev("0000000A", "A", "fa:1"));
  const auto before = reg->list();
  // Compared exactly: a UID in another case is another device.
  for (std::string missing : {"0000000C", "0000000a", ""}) {
    SCOPED_TRACE(missing);
    reg->moveToTopOfTheList(missing);
    reg->remove(missing);
    reg->setPassword(missing, "x");
    reg->setMute(missing, true);
    reg->setMicEnabled(missing, true);
    reg->setFallbackAddress(missing, "h:1");
    EXPECT_EQ(reg->getPassword(missing), "");
    EXPECT_FALSE(reg->getMute(missing));
    EXPECT_FALSE(reg->getMicEnabled(missing));
    EXPECT_EQ(reg->getFallbackAddress(missing), "");
    EXPECT_FALSE(reg->isDeviceAdded(missing));
  }
  EXPECT_EQ(reg->list(), before);
  // No save happened, neither from the adds nor from the ignored operations.
  EXPECT_FALSE(fileExists(path()));
  EXPECT_EQ(cards.events(), std::vector<std::string>{"loading"});
  EXPECT_EQ(creds.writes() + creds.removes(), 0);
}

// moveToTopOfTheList keeps B's settings, saves the file and refreshes the cards.
TEST_F(DevicesTest, MoveToTopKeepsFieldsSavesAndRefreshes) {
  auto a = dev("0000000A", "A"), b = dev("0000000B", "B", "fb:2", "pw-b"), c = dev("0000000C", "C");
  auto reg = make(fileWith({a, b, c}));
  // Setting the password makes B's password known, so B is expected without the unread flag.
  reg->setPassword("0000000B", "pw-b");
  reg->setMute("0000000B", true);
  reg->moveToTopOfTheList("0000000B");
  b.Mute = true;
  EXPECT_EQ(reg->list(), (std::vector<deviceEntry>{b, unread(a), unread(c)}));
  // The save hands credential writes on to the store; this waits for them before checking.
  settings->awaitCredentials();
  EXPECT_EQ(readFile(path()), fileWith({b, a, c}));
  // Only B's password is written; A and C were neither read nor set.
  EXPECT_EQ(creds.items(), (std::map<std::string, std::string>{{"0000000B", "pw-b"}}));
  EXPECT_EQ(cards.events().back(), "cards:0000000B,0000000A,0000000C");
}

// Both devices start with stored passwords.
TEST_F(DevicesTest, RemoveSavesAndDropsThePassword) {
  auto a = dev("0000000A", "A"), b = dev("0000000B", "B");
  creds.put("0000000A", "pw-a");
  creds.put("0000000B", "pw-b");
  auto reg = make(fileWith({a, b}));
  // Reading B's password first shows that removal drops an item that has been read.
  EXPECT_EQ(reg->getPassword("0000000B"), "pw-b");
  reg->remove("0000000B");
  settings->awaitCredentials();
  EXPECT_EQ(readFile(path()), fileWith({a}));
  EXPECT_EQ(creds.items(), (std::map<std::string, std::string>{{"0000000A", "pw-a"}}));
  // A device whose password was never read loses its item all the same.
  reg->remove("0000000A");
  settings->awaitCredentials();
  EXPECT_TRUE(creds.items().empty());
  // The caller refreshes.
  EXPECT_EQ(cards.events(), std::vector<std::string>{"loading"});
}

// B's file entry has a fallback address and a stored password, and the mic flag is set in the
// session.
TEST_F(DevicesTest, AddingFromALookupReplyReplacesTheEntryWithoutItsSettings) {
  auto a = dev("0000000A", "A"), b = dev("0000000B", "B", "fb:2");
  creds.put("0000000B", "pw-b");
  auto reg = make(fileWith({a, b}));
  reg->setMicEnabled("0000000B", true);
  // The fresh entry takes UID, product and name from the reply and goes to the top. Fallback, mic
  // flag and password are not carried over, and the reply's address and timestamp are not stored
  // in it.
  reg->addOrUpdateDatabaseReply({"0000000B", "kvn-znb-1.0", "New B", "10.0.0.9", "ts"});
  deviceEntry fresh;
  fresh.UID = "0000000B";
  fresh.Product = "kvn-znb-1.0";
  fresh.Name = "New B";
  // The fresh entry is not unread: its password is known to be empty.
  EXPECT_EQ(reg->list(), (std::vector<deviceEntry>{fresh, unread(a)}));
  EXPECT_EQ(reg->getPassword("0000000B"), "");
  // Saving an entry with an empty password removes B's old item, so the store ends up empty.
  reg->save();
  settings->awaitCredentials();
  EXPECT_TRUE(creds.items().empty());
  EXPECT_EQ(readFile(path()), fileWith({fresh, a}));
}

TEST_F(DevicesTest, APasswordIsReadOnceWhenFirstNeeded) {
  std::vector<deviceEntry> many;
  for (int i = 0; i < 100; ++i) {
    // The UIDs run from 0000A100 to 0000A199, and entry i has password pw-i; for example, 0000A107
    // has pw-7.
    many.push_back(dev("0000A" + std::to_string(100 + i), "N"));
    creds.put(many.back().UID, "pw-" + std::to_string(i));
  }
  auto reg = make(fileWith(many));
  reg->refresh();
  reg->setMute("0000A150", true);
  reg->save();
  settings->awaitCredentials();
  // Loading, refreshing, a mute change and a save read no password.
  EXPECT_EQ(creds.reads(), 0) << "start-up and saves read no password";
  EXPECT_EQ(creds.writes() + creds.removes(), 0);

  EXPECT_EQ(reg->getPassword("0000A107"), "pw-7");
  // The second call is served from the registry, so the read count stays at 1.
  EXPECT_EQ(reg->getPassword("0000A107"), "pw-7");
  EXPECT_EQ(creds.reads(), 1);
  // A password set while none was read replaces the stored one.
  reg->setPassword("0000A108", "new");
  EXPECT_EQ(reg->getPassword("0000A108"), "new");
  reg->save();
  settings->awaitCredentials();
  // The save writes the new password without reading the old one.
  EXPECT_EQ(creds.reads(), 1);
  EXPECT_EQ(creds.items().at("0000A108"), "new");
  // All 100 items remain; the unread ones are neither removed nor rewritten.
  EXPECT_EQ(creds.items().size(), 100u);
}

// The read loop asks for the mute flag at every voice frame: a settings
// file write that takes long (a slow disk, a slow fsync) must not hold it up.
TEST_F(DevicesTest, ASlowSettingsWriteHoldsUpNoReaderOfTheRegistry) {
  // arrive() tells the test that the writer has started; hold() keeps the write waiting until
  // release().
  test::Gate written;
  std::string folder = dir.path();
  settings = std::make_unique<settingsType>(
      [folder] {
        return FolderResult{folder, {}};
      },
      creds,
      [&](const std::string& path, const std::string& bytes) {
        written.arrive();
        written.hold(5s);  // a bound, so that old code that waits still ends
        writeFile(path, bytes);
        return std::string();
      });
  settings->load();
  devicesOptions o;
  o.locatorUrl = locator.baseUrl();
  o.clock = &clock;
  // No init() and no cards port: this test only needs the mute flag and the save.
  devicesType reg(*settings, o);
  reg.addOrUpdate(dev("0000000A", "A"));
  // The mute tap: setter, then save.
  std::thread tap([&] {
    reg.setMute("0000000A", true);
    reg.save();
  });
  // Waits until the save is inside the held write, so getMute runs while the write is still
  // pending.
  written.waitArrivals(1);
  auto mute = std::async(std::launch::async, [&] { return reg.getMute("0000000A"); });
  // Counts as waiting if the reader has not finished within the same 5s that bounds the hold.
  const bool waited = mute.wait_for(5s) != std::future_status::ready;
  EXPECT_FALSE(waited) << "getMute waited for the settings file's write";
  // Lets the write finish so that the tap thread can be joined.
  written.release();
  tap.join();
  // The reader sees the value set before the save began.
  EXPECT_TRUE(mute.get());
  settings->awaitCredentials();
  auto a = dev("0000000A", "A");
  a.Mute = true;
  // The file written once the hold ended holds the muted A.
  EXPECT_EQ(readFile(path()), fileWith({a}));
}

// The cases show three rules. A UID not yet in the list is put at the top, with or without
// reorder. An existing UID with reorder is replaced and moved to the top. An existing UID without
// reorder leaves the list exactly as it was, the old B included.
TEST(DeviceLists, AddOrUpdateListWithAndWithoutReorder) {
  auto a = dev("0000000A", "A"), b = dev("0000000B", "B"), c = dev("0000000C", "C");
  auto newB = dev("0000000B", "new B", "x:1");
  struct Case {
    std::vector<deviceEntry> list;
    deviceEntry entry;
    bool reorder;
    std::vector<deviceEntry> want;
  } cases[] = {
      {{}, a, true, {a}},
      {{}, a, false, {a}},
      {{a, c}, b, false, {b, a, c}},
      {{a, b, c}, newB, true, {newB, a, c}},
      {{a, b, c}, newB, false, {a, b, c}},
      {{a, b, c}, c, true, {c, a, b}},
      {{a, b}, dev("0000000b", "lower"), false, {dev("0000000b", "lower"), a, b}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    auto& k = cases[i];
    EXPECT_EQ(devicesType::addOrUpdateList(k.list, k.entry, k.reorder), k.want);
  }
  // UIDs are matched exactly: a lower-case UID is a different device.
  EXPECT_TRUE(devicesType::isDeviceAddedToList({a, b}, "0000000B"));
  EXPECT_FALSE(devicesType::isDeviceAddedToList({a, b}, "0000000b"));
  EXPECT_FALSE(devicesType::isDeviceAddedToList({}, ""));
}

// Codes are matched without regard to case, but a leading space is not trimmed. An unknown code is
// echoed back as the name, with no connect and no picture; only the pro code is connectable.
TEST(DeviceProducts, ProductTable) {
  struct Case {
    std::string code, name;
    bool connect;
    std::optional<std::string> picture;
  } cases[] = {
      {"kvn-znw-1.0", "Zephnode S", false, "res/kvn-znw.png"},
      {"kvn-znb-1.0", "Zephnode T", false, "res/kvn-znb.png"},
      {"kvn-zne-std-1.0", "Zephnode V", false, "res/kvn-zne.png"},
      {"kvn-zne-pro-1.0", "Zephnode V Plus", true, "res/kvn-zne.png"},
      {"KVN-ZNE-PRO-1.0", "Zephnode V Plus", true, "res/kvn-zne.png"},
      {"Kvn-Znb-1.0", "Zephnode T", false, "res/kvn-znb.png"},
      {"Kvn-Zne-Pro-2.0", "Kvn-Zne-Pro-2.0", false, std::nullopt},
      {" kvn-zne-pro-1.0", " kvn-zne-pro-1.0", false, std::nullopt},
      {"", "", false, std::nullopt},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.code);
    productInfo p = devicesType::resolveProductName(k.code);
    EXPECT_EQ(p.productName, k.name);
    EXPECT_EQ(p.connectAvailable, k.connect);
    // ASSERT, so that the dereference below runs only when a picture is expected.
    ASSERT_EQ(p.imgRes.has_value(), k.picture.has_value());
    if (k.picture) {
      EXPECT_EQ(p.imgRes->path, *k.picture);
      // A PNG signature: the bytes are the picture's.
      ASSERT_GT(p.imgRes->bytes.size(), 8u);
      EXPECT_EQ(p.imgRes->bytes[1], 'P');
    }
  }
}

// Only the two V codes get a subprotocol. The case of the code does not matter, but the version
// must match exactly.
TEST(DeviceProducts, WebSocketSubprotocol) {
  for (auto [code, want] :
       std::vector<std::pair<std::string, std::string>>{{"kvn-zne-pro-1.0", "zephnodev"},
                                                        {"kvn-zne-std-1.0", "zephnodev"},
                                                        {"KVN-ZNE-STD-1.0", "zephnodev"},
                                                        {"kvn-znb-1.0", ""},
                                                        {"kvn-znw-1.0", ""},
                                                        {"kvn-zne-pro-1.1", ""},
                                                        {"", ""}}) {
    EXPECT_EQ(devicesType::resolveWSSubprotocol(code), want) << code;
  }
}

// One lookup's outcome and the order of finished and dialogs.
struct Outcome {
  std::optional<databaseReply> reply;
  bool notFound = false;
  // A default-constructed Error means no error and tests false.
  Error err;
  int calls = 0;
  std::vector<std::string> events;  // "finished", "dialog:<title>|<text>"
};

class LookupTest : public DevicesTest {
 protected:
  void SetUp() override {
    // Dialogs go into the same list as "finished", so the order between the callback and the
    // dialog can be checked.
    dialogs.setObserver([this](const test::DialogRecord& r) {
      std::lock_guard g(mutex_);
      events_.push_back("dialog:" + r.line());
    });
    reg = make();
  }
  void TearDown() override {
    locator.stop();  // ends slow answers
    // Waits for outstanding lookups before the observer is cleared, since the observer captures
    // this fixture.
    reg->awaitLookups();
    dialogs.setObserver({});
  }

  queryFromDatabaseFinishedFunc recorder() {
    // Each call overwrites the last outcome and increments calls, so a count above 1 shows that
    // the lookup reported twice.
    return [this](const std::optional<databaseReply>& reply, bool notFound, const Error& err) {
      std::lock_guard g(mutex_);
      out_.reply = reply;
      out_.notFound = notFound;
      out_.err = err;
      ++out_.calls;
      events_.push_back("finished");
    };
  }
  Outcome result() {
    // Waits for every lookup so that the copy is final.
    reg->awaitLookups();
    std::lock_guard g(mutex_);
    Outcome o = out_;
    o.events = events_;
    return o;
  }
  Outcome lookup(const std::string& uid, bool show = true) {
    reg->queryFromDatabase(uid, show, recorder());
    return result();
  }

  std::unique_ptr<devicesType> reg;
  std::mutex mutex_;
  Outcome out_;
  std::vector<std::string> events_;
};

TEST_F(LookupTest, ReplyForALowerCaseUidAsked) {
  Outcome o = lookup("5e1f0e04");
  // The request path carries the UID in upper case.
  EXPECT_EQ(locator.service().targets(), std::vector<std::string>{"/api/v1/uid/5E1F0E04"});
  ASSERT_TRUE(o.reply);
  EXPECT_EQ(*o.reply, (databaseReply{sim::plusUid, "kvn-zne-pro-1.0", sim::plusName,
                                     "127.0.0.1:18093", "2023-03-01T12:00:00Z"}));
  EXPECT_FALSE(o.err);
  // A successful lookup shows no dialog.
  EXPECT_EQ(o.events, std::vector<std::string>{"finished"});
}

// The locator answers with lower-case UIDs; the registry upper-cases the reply's UID.
TEST_F(LookupTest, ReplyUidIsUpperCased) {
  locator.service().setControls({.lowerCaseUids = true});
  Outcome o = lookup("5E1F0E03");
  ASSERT_TRUE(o.reply);
  EXPECT_EQ(o.reply->UID, "5E1F0E03");
  EXPECT_EQ(o.reply->Name, "Kitchen Node");
}

TEST_F(LookupTest, NotFoundWithAndWithoutTheDialog) {
  for (bool show : {true, false}) {
    SCOPED_TRACE(show);
    // Clears the event list between rounds; out_ is simply overwritten.
    events_.clear();
    Outcome o = lookup("0BADF00D", show);
    EXPECT_FALSE(o.reply);
    EXPECT_TRUE(o.notFound);
    EXPECT_EQ(o.err.text(), "404 Not Found");
    std::vector<std::string> want{"finished"};
    if (show) want.push_back("dialog:" + kLookupErr + "404 Not Found");
    EXPECT_EQ(o.events, want);
  }
}

TEST_F(LookupTest, FailuresReportOnceThenShowTheDialog) {
  struct Case {
    const char* name;
    sim::LocatorControls controls;
    std::string error;
  } cases[] = {
      {"server error", {.failStatus = 500}, "500 Internal Server Error"},
      {"other status", {.failStatus = 503}, "503 Service Unavailable"},
      {"not JSON", {.notJson = true}, "error parsing response"},
  };
  // Each case reconfigures the same locator; none of these failures counts as not found.
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    events_.clear();
    locator.service().setControls(k.controls);
    // Not shown for 404s only.
    Outcome o = lookup("5E1F0E04", false);
    EXPECT_FALSE(o.reply);
    EXPECT_FALSE(o.notFound);
    EXPECT_EQ(o.err.text(), k.error);
    EXPECT_EQ(o.events, (std::vector<std::string>{"finished", "dialog:" + kLookupErr + k.error}));
  }
}

TEST_F(LookupTest, TransportFailure) {
  locator.stop();  // nothing listens on its port now
  Outcome o = lookup("5E1F0E04");
  EXPECT_FALSE(o.reply);
  ASSERT_TRUE(o.err);
  // A refused connection gives its own error, distinct from both the timeout error and the cancel
  // error.
  EXPECT_NE(o.err, lookupTimeoutError());
  EXPECT_NE(o.err, lookupCancelledError());
  EXPECT_EQ(o.events,
            (std::vector<std::string>{"finished", "dialog:" + kLookupErr + o.err.text()}));
}

TEST_F(LookupTest, SlowReplyEndsAtTheDeadlineWithTimeout) {
  locator.service().setControls({.delay = 1h});
  reg->queryFromDatabase("5E1F0E04", true, recorder());
  // Without this wait, the clock could be advanced before the deadline is armed, and the lookup
  // would wait out the full hour delay.
  ASSERT_TRUE(clock.awaitSleepers(1));  // the deadline's watch
  // 5s of fake time is enough to pass the lookup's deadline.
  clock.advance(5s);
  Outcome o = result();
  // finished is called once, with the timeout error, and the dialog follows it.
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.err, lookupTimeoutError());
  EXPECT_EQ(o.err.text(), "timeout");
  EXPECT_EQ(o.events, (std::vector<std::string>{"finished", "dialog:" + kLookupErr + "timeout"}));
}

TEST_F(LookupTest, CancelEndsTheLookupWithoutADialog) {
  locator.service().setControls({.delay = 1h});
  auto cancel = reg->queryFromDatabase("5E1F0E04", true, recorder());
  // A pending lookup returns a non-empty cancel function.
  ASSERT_TRUE(cancel);
  cancel();
  Outcome o = result();
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.err, lookupCancelledError());
  // A cancelled lookup calls finished with the cancel error and shows no dialog, even with show
  // set to true.
  EXPECT_EQ(o.events, std::vector<std::string>{"finished"});
  // Late calls and a deadline passing afterwards change nothing.
  cancel();
  clock.advance(10s);
  EXPECT_EQ(result().calls, 1);
  EXPECT_TRUE(dialogs.lines().empty());
}

TEST_F(LookupTest, AMalformedUidFailsAtOnceWithoutARequest) {
  // Rejected inputs: empty, 7 or 9 digits, a non-hex letter, path and query characters, a space
  // and a trailing newline. Lower case was accepted earlier, so the hex check ignores case.
  for (std::string uid : {"", "5E1F0E0", "5E1F0E045", "5E1F0E0G", "../../x", "5E1F 0E0",
                          "5E1F0E04\n", "5E1F0E04?a=b", "5E1F0E04/../5E1F0E03"}) {
    SCOPED_TRACE(uid);
    events_.clear();
    auto cancel = reg->queryFromDatabase(uid, true, recorder());
    {
      // Already done, on this thread.
      std::lock_guard g(mutex_);
      // An empty cancel function means nothing is pending.
      EXPECT_FALSE(cancel);
      ASSERT_EQ(events_.size(), 2u);
      EXPECT_EQ(events_[0], "finished");
      EXPECT_FALSE(out_.reply);
      EXPECT_FALSE(out_.notFound);
      EXPECT_EQ(events_[1], "dialog:" + kLookupErr + out_.err.text());
      EXPECT_NE(out_.err.text().find("not 8 hexadecimal digits"), std::string::npos);
    }
  }
  // No input reached the server.
  EXPECT_TRUE(locator.service().targets().empty());
}

TEST_F(LookupTest, AHostileLocalIpIsReturnedButNeverBecomesAUrl) {
  // Local IPs that are not a plain host and port.
  const char* hostile[] = {"evil.example@127.0.0.1",
                           "127.0.0.1/phish",
                           "127.0.0.1:80/x?y",
                           "127.0.0.1#frag",
                           "127.0.0.1 .evil",
                           "javascript:alert(1)",
                           "127.0.0.1\r\nX: y",
                           "",
                           "[::1]:99999"};
  for (const char* ip : hostile) {
    SCOPED_TRACE(ip);
    sim::SimDevice d{"0000ABCD", "kvn-zne-pro-1.0", "Hostile", "", ip};
    locator.service().upsert(d);
    Outcome o = lookup("0000ABCD");
    ASSERT_TRUE(o.reply);
    // The reply carries the value verbatim.
    EXPECT_EQ(o.reply->LocalIP, ip);
    std::string url = "unchanged";
    // formHttpUrl returns true and leaves the output untouched for these values; for a plain
    // host:port it returns false and fills in the URL.
    EXPECT_TRUE(formHttpUrl(o.reply->LocalIP, url));
    EXPECT_EQ(url, "unchanged");
  }
  std::string url;
  EXPECT_FALSE(formHttpUrl("127.0.0.1:18093", url));
  EXPECT_EQ(url, "http://127.0.0.1:18093/");
}

TEST_F(LookupTest, OldFirmwareThroughTheLocator) {
  // The expected texts below are the T's, and the reply is dropped.
  sim::SimDevice t = sim::defaultDevices()[1];
  t.oldFirmware = true;
  locator.service().upsert(t);
  testing::internal::CaptureStderr();
  Outcome o = lookup(t.UID);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(o.reply);
  EXPECT_EQ(o.err.text(), kTooOldT);
  // This dialog has only the "Error" title and the message, without the lookup prefix.
  EXPECT_EQ(o.events, (std::vector<std::string>{"finished", "dialog:Error|" + kTooOldT}));
  // The registry logs the rejected stamp to stderr, followed by a number.
  EXPECT_TRUE(err.ends_with(" 2021-06-15T08:30:00Z   1623745800\n")) << err;
}

// What the cases show: only the lower-case T and S codes are checked. Stamps that fail to parse (a
// space separator, lower-case t or z, an invalid day) pass. Offsets are honoured: the "+02:00" and
// "-05:00" stamps are the same instant as the first passing Z stamp, while "+02:01" is one minute
// earlier and fails. Fractional seconds just below the cutoff still fail, and only the T writes a
// line to stderr.
TEST(CheckTimestamp, Boundaries) {
  struct Case {
    std::string product, stamp;
    std::string error;       // "" passes
    std::string stderrLine;  // "" none
  } cases[] = {
      {"kvn-znb-1.0", "2021-09-30T22:00:00Z", "", ""},
      {"kvn-znb-1.0", "2021-09-30T21:59:59Z", kTooOldT, "2021-09-30T21:59:59Z   1633039199"},
      {"kvn-znb-1.0", "2021-09-30T21:59:59.999999999Z", kTooOldT,
       "2021-09-30T21:59:59.999999999Z   1633039199"},
      {"kvn-znb-1.0", "2021-10-01T00:00:00+02:00", "", ""},
      {"kvn-znb-1.0", "2021-10-01T00:00:00+02:01", kTooOldT,
       "2021-10-01T00:00:00+02:01   1633039140"},
      {"kvn-znb-1.0", "2021-09-30T17:00:00-05:00", "", ""},
      {"kvn-znw-1.0", "2021-09-30T21:59:59Z", kTooOldS, ""},
      {"kvn-znw-1.0", "2021-09-30T22:00:00Z", "", ""},
      {"kvn-znb-1.0", "not a time", "", ""},
      {"kvn-znb-1.0", "", "", ""},
      {"kvn-znb-1.0", "2021-09-30 21:59:59Z", "", ""},
      {"kvn-znb-1.0", "2021-09-30t21:59:59z", "", ""},
      {"kvn-znb-1.0", "2021-02-30T00:00:00Z", "", ""},
      {"KVN-ZNB-1.0", "2021-09-30T21:59:59Z", "", ""},
      {"Kvn-Znw-1.0", "2020-01-01T00:00:00Z", "", ""},
      {"kvn-zne-pro-1.0", "2020-01-01T00:00:00Z", "", ""},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.product + " " + k.stamp);
    // A fresh dialog recorder for each case, so no dialog from one case is counted in the next.
    test::ScopedRecordingDialogs dialogs;
    std::vector<std::string> events;
    // A failing check calls finished with no reply and notFound false.
    auto finished = [&](const std::optional<databaseReply>& r, bool nf, const Error& e) {
      EXPECT_FALSE(r);
      EXPECT_FALSE(nf);
      events.push_back("finished:" + e.text());
    };
    dialogs.setObserver(
        [&](const test::DialogRecord& r) { events.push_back("dialog:" + r.line()); });
    databaseReply reply{"5E1F0B02", k.product, "n", "127.0.0.1", k.stamp};
    testing::internal::CaptureStderr();
    Error e = devicesType::checkTimestamp(reply, finished);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e.text(), k.error);
    // A passing check calls nothing; a failing one returns its error, calls finished with it, and
    // then shows the dialog.
    if (k.error.empty()) {
      EXPECT_TRUE(events.empty());
    } else {
      EXPECT_EQ(events,
                (std::vector<std::string>{"finished:" + k.error, "dialog:Error|" + k.error}));
    }
    if (k.stderrLine.empty())
      EXPECT_EQ(err, "");
    else
      EXPECT_TRUE(err.ends_with(" " + k.stderrLine + "\n")) << err;
  }
}

TEST(DeviceLookup, OverHttpsWithTheServiceCertificate) {
  test::TempDir dir;
  test::FakeCredentialStore creds;
  test::ScopedRecordingDialogs dialogs;
  auto pem = test::makeSelfSignedCert("127.0.0.1");
  sim::LocatorServer tls("127.0.0.1", 0, sim::defaultDevices(),
                         sim::TlsConfig{pem.certPem, pem.keyPem});
  settingsType s([&] { return FolderResult{dir.path(), {}}; }, creds);
  devicesOptions o;
  o.locatorUrl = tls.baseUrl();
  ASSERT_TRUE(o.locatorUrl.starts_with("https://"));
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted);
    // Reset on each round, so the second round runs without the certificate.
    o.caFile = "";
    if (trusted) {
      o.caFile = dir.file("ca.pem");
      writeFile(o.caFile, pem.certPem);
    }
    // A new registry each round, built from that round's options.
    devicesType reg(s, o);
    std::optional<databaseReply> got;
    Error err;
    reg.queryFromDatabase(sim::plusUid, true, [&](const auto& r, bool, const Error& e) {
      got = r;
      err = e;
    });
    reg.awaitLookups();
    // Without the service's certificate the exchange fails: it is verified.
    EXPECT_EQ(got.has_value(), trusted) << err.text();
  }
  tls.stop();
}

// With an empty base address the lookup fails before returning: one finished call with an error,
// one dialog, and no cancel function.
TEST(DeviceLookup, UnformableBaseAddressFailsAtOnce) {
  test::TempDir dir;
  test::FakeCredentialStore creds;
  test::ScopedRecordingDialogs dialogs;
  settingsType s([&] { return FolderResult{dir.path(), {}}; }, creds);
  devicesOptions o;
  o.locatorUrl = "";  // an unset build setting
  devicesType reg(s, o);
  int calls = 0;
  auto cancel = reg.queryFromDatabase("5E1F0E04", true,
                                      [&](const auto&, bool, const Error& e) { calls += bool(e); });
  EXPECT_FALSE(cancel);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dialogs.lines().size(), 1u);
}

}  // namespace
}  // namespace kvn
