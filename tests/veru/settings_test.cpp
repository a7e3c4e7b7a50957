/*
 * Exercises settingsType end to end: loading settings.json from the folder a callback names,
 * falling back to defaults on errors, moving passwords from the file into a CredentialStore,
 * keeping unread or corrupt files aside as settings.json.bad-* copies, and saving with owner-only
 * permissions. Every test runs with a RecordingDialogs installed through setDialogs, so
 * user-visible errors are checked as "title|text" strings taken after each step. Helpers build the
 * deviceEntry values and exact JSON bytes that loads and saves must produce. Wrapping fakes hold a
 * credential write, a dialog or a file write at a gate to fix thread interleavings and to prove
 * that saves, syncs and getters neither block each other nor reorder.
 */
#include "veru/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "platform/dialogs.h"
#include "support/fake_credential_store.h"
#include "support/gate.h"
#include "support/settings_access.h"
#include "support/temp_dir.h"

namespace kvn {
namespace {

using test::FakeCredentialStore;
using test::fileExists;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Handle with no effect, returned by every RecordingDialogs call so nothing is displayed;
// setOnClosed drops its callback, so no close callback ever runs.
class NullHandle : public LoadingDialogHandle {
 public:
  void show() override {}
  void hide() override {}
  void setOnClosed(std::function<void()>) override {}
};

// Records every dialog's title and text.
class RecordingDialogs : public Dialogs {
 public:
  // Appends "title|text" under the mutex, because the settings code can show errors from its
  // background tasks while the test thread calls take(); the close callback is dropped.
  std::shared_ptr<DialogHandle> showInfo(const std::string& title, const std::string& text,
                                         std::function<void()>) override {
    std::lock_guard lock(mutex_);
    shown_.push_back(title + "|" + text);
    return std::make_shared<NullHandle>();
  }
  // The answer callback is dropped, so a confirmation never gets a reply.
  std::shared_ptr<DialogHandle> showConfirm(const std::string& title, const std::string& q,
                                            std::function<void(bool)>) override {
    std::lock_guard lock(mutex_);
    shown_.push_back(title + "|" + q);
    return std::make_shared<NullHandle>();
  }
  // Loading dialogs are not recorded, so take() holds only information and confirmation dialogs.
  std::shared_ptr<LoadingDialogHandle> newLoading(const std::string&) override {
    return std::make_shared<NullHandle>();
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    // Swaps in an empty list, so each take() returns just the dialogs shown since the previous one
    // and tests can check step by step.
    return std::exchange(shown_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> shown_;
};

// The product string that dev sets and devJson writes literally; the two must agree for byte
// comparisons of saved files to pass.
constexpr const char* kPro = "kvn-zne-pro-1.0";

// Fields not set here keep deviceEntry's defaults, and PasswordUnread stays at its default, which
// is how load reports a password it took from the file itself (see the "password moved" table
// row).
deviceEntry dev(std::string uid, std::string name, std::string password = "") {
  deviceEntry d;
  d.UID = std::move(uid);
  d.Product = kPro;
  d.Name = std::move(name);
  d.Password = std::move(password);
  return d;
}

// As load gives a device whose password is in the credential store only.
deviceEntry unread(deviceEntry d) {
  // Expected lists need this because getDevices results compare the flag too: a device whose
  // password waits in the store differs from one with no password.
  d.PasswordUnread = true;
  return d;
}

// The devices as the login sees them: passwords not read yet are read.
std::vector<deviceEntry> resolved(settingsType& s) {
  // Works on a copy, so s keeps its unread flags; readPassword fetches from the store, so two
  // objects compare by the passwords a login would use, whether or not either had read them yet.
  std::vector<deviceEntry> list = s.getDevices();
  for (deviceEntry& d : list) {
    if (!d.PasswordUnread) continue;
    d.Password = s.readPassword(d.UID).password;
    d.PasswordUnread = false;
  }
  return list;
}

// How the file writes one device.
std::string devJson(const std::string& uid, const std::string& name, bool mute = false,
                    bool mic = false, const std::string& fallback = "") {
  return R"({"UID":")" + uid + R"(","Product":"kvn-zne-pro-1.0","Name":")" + name + R"(","Mute":)" +
         (mute ? "true" : "false") + R"(,"MicEnabled":)" + (mic ? "true" : "false") +
         R"(,"FallbackAddress":")" + fallback + R"("})";
}

// What a save writes when nothing was set: lock mode off, time-out 3, and Devices null rather than
// [], a difference the "emptied list" row keeps.
const std::string kDefaults = R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":3,"Devices":null})";

// The copies kept aside in folder, oldest first: name -> content.
std::vector<std::pair<std::string, std::string>> asideCopies(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& e : std::filesystem::directory_iterator(folder)) {
    std::string n = e.path().filename().string();
    // The hyphen in the prefix leaves a plain settings.json.bad out, which CorruptFileIsKeptAside
    // relies on to show that such a file is never overwritten.
    if (n.starts_with("settings.json.bad-")) out.emplace_back(n, readFile(e.path().string()));
  }
  // Sorting by name stands in for age, as the copies' suffixes order them; pairs compare by name
  // first.
  std::sort(out.begin(), out.end());
  return out;
}

// Contents only, in the same oldest-first order, for tests that do not care about names.
std::vector<std::string> asideContents(const std::string& folder) {
  std::vector<std::string> out;
  for (auto& [n, c] : asideCopies(folder)) out.push_back(c);
  return out;
}

// Each test gets a fresh temporary folder, fake credential store and dialog recorder; objects made
// by make() share all three, so a second make() acts like the next start of the program.
class SettingsTest : public ::testing::Test {
 protected:
  // setDialogs sets a global; TearDown clears it so no later test reaches this fixture's recorder
  // after it is destroyed.
  void SetUp() override { setDialogs(&dialogs); }
  void TearDown() override { setDialogs(nullptr); }

  std::unique_ptr<settingsType> make() {
    std::string folder = dir.path();
    // The lambda copies the folder string so it outlives this call; the second member of
    // FolderResult carries no Error here, whereas FolderThatCannotBeFormed fills it.
    return std::make_unique<settingsType>([folder] { return FolderResult{folder, {}}; }, creds);
  }
  std::string path() const { return dir.file("settings.json"); }
  std::string bytes() const { return readFile(path()); }
  // Sorted names in the folder, used to prove that no temporary file or aside copy is left behind.
  std::vector<std::string> folderEntries() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir;
  FakeCredentialStore creds;
  RecordingDialogs dialogs;
};

// Expected text prefixes: title "Error", then the reason after a blank line, joined by the
// recorder's "|".
const std::string kLoadErr = "Error|Can't load settings:\n\n";
const std::string kSaveErr = "Error|Can't save settings:\n\n";

// One row of LoadThenSaveTable: the input file and store items, what load must show and leave
// (dialogs, values, file, aside copy), and what the following save must write to the file and the
// store.
struct LoadCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: no file
  std::map<std::string, std::string> storeBefore;
  std::vector<std::string> dialogs;
  bool lockMode;
  std::int64_t timeout;
  std::vector<deviceEntry> devices;
  std::optional<std::string> fileAfterLoad;  // nullopt: gone
  std::optional<std::string> aside;          // settings.json.bad
  std::string saved;                         // bytes of the next save
  std::map<std::string, std::string> storeAfterSave;
};

TEST_F(SettingsTest, LoadThenSaveTable) {
  // PTTLockMode holds a string, so the file fails to parse, yet the time-out 7 and the device
  // still load: decoding keeps the fields it could read, the file goes aside, and the save writes
  // lock mode false.
  const std::string shackFile = R"({"PTTLockMode":"yes","PTTLockModeTimeoutMin":7,"Devices":[)" +
                                devJson("0000ABCD", "Shack", true, false, "10.0.0.5:8080") + "]}";
  // Lower-case keys are matched without regard to case; the file stays as it is at load and the
  // save writes the usual capitalised keys.
  const std::string lowerFile =
      R"({"pttlockmode":true,"pttlockmodetimeoutmin":5,"devices":[{"uid":"0000ABCD","product":"kvn-zne-pro-1.0","name":"Low","mute":true,"micenabled":true,"fallbackaddress":"h:81"}]})";
  const std::string ampFile = R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":3,"Devices":[)" +
                              devJson("0000ABCD", "Tom \\u0026 Jerry") + "," +
                              devJson("0000ABCE", "<raw & text>") + "]}";
  // Only the first device has a Password key; load moves it to the store and rewrites the file
  // without it, while the second device's password stays in the store, unread.
  const std::string pwFile =
      R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":3,"Devices":[{"UID":"0000ABCD","Product":"kvn-zne-pro-1.0","Name":"Old","Password":"s3cret","Mute":false,"MicEnabled":false,"FallbackAddress":""},)" +
      devJson("0000ABCE", "Kept") + "]}";
  const std::string shackSaved = R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":7,"Devices":[)" +
                                 devJson("0000ABCD", "Shack", true, false, "10.0.0.5:8080") + "]}";
  // Expected result of loading shackFile: its password comes from the store later, hence unread.
  deviceEntry shack = unread(dev("0000ABCD", "Shack"));
  shack.Mute = true;
  shack.FallbackAddress = "10.0.0.5:8080";
  // lowerFile's device with every field set, as a case-insensitive load must give it.
  deviceEntry low = unread(dev("0000ABCD", "Low"));
  low.Mute = low.MicEnabled = true;
  low.FallbackAddress = "h:81";
  // Time-outs 0 and -2 load as 3 with the file left untouched; only the next save writes the 3, as
  // t3 shows.
  const std::string t0 = R"({"PTTLockMode":true,"PTTLockModeTimeoutMin":0,"Devices":null})";
  const std::string tm2 = R"({"PTTLockMode":true,"PTTLockModeTimeoutMin":-2,"Devices":null})";
  const std::string t3 = R"({"PTTLockMode":true,"PTTLockModeTimeoutMin":3,"Devices":null})";
  // A list emptied on purpose must save back as [] and not turn into null.
  const std::string emptied = R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":9,"Devices":[]})";

  // Rows to note: an empty file shows "EOF" and is removed with no aside copy, while a file cut
  // off mid-object is kept aside and removed; "unknown keys and null values" loads without error
  // and leaves the file, and its save drops the unknown key and writes false for the null lock
  // mode.
  const LoadCase cases[] = {
      {"no file", std::nullopt, {}, {}, false, 3, {}, std::nullopt, std::nullopt, kDefaults, {}},
      {"empty file",
       "",
       {},
       {kLoadErr + "EOF"},
       false,
       3,
       {},
       std::nullopt,
       std::nullopt,
       kDefaults,
       {}},
      {"time-out 0", t0, {}, {}, true, 3, {}, t0, std::nullopt, t3, {}},
      {"time-out -2", tm2, {}, {}, true, 3, {}, tm2, std::nullopt, t3, {}},
      {"wrongly typed lock mode beside valid devices",
       shackFile,
       {{"0000ABCD", "pw1"}},
       {kLoadErr + "Error parsing settings file"},
       false,
       7,
       {shack},
       std::nullopt,
       shackFile,
       shackSaved,
       {{"0000ABCD", "pw1"}}},
      {"not JSON at all",
       R"({"PTTLockMode":true,)",
       {},
       {kLoadErr + "Error parsing settings file"},
       false,
       3,
       {},
       std::nullopt,
       R"({"PTTLockMode":true,)",
       kDefaults,
       {}},
      {"lower-case keys",
       lowerFile,
       {},
       {},
       true,
       5,
       {low},
       lowerFile,
       std::nullopt,
       R"({"PTTLockMode":true,"PTTLockModeTimeoutMin":5,"Devices":[)" +
           devJson("0000ABCD", "Low", true, true, "h:81") + "]}",
       {}},
      {"& in a name",
       ampFile,
       {},
       {},
       false,
       3,
       {unread(dev("0000ABCD", "Tom & Jerry")), unread(dev("0000ABCE", "<raw & text>"))},
       ampFile,
       std::nullopt,
       R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":3,"Devices":[)" +
           devJson("0000ABCD", "Tom \\u0026 Jerry") + "," +
           devJson("0000ABCE", "\\u003craw \\u0026 text\\u003e") + "]}",
       {}},
      {"password moved to the credential store",
       pwFile,
       {{"0000ABCE", "kept-pw"}},
       {},
       false,
       3,
       {dev("0000ABCD", "Old", "s3cret"), unread(dev("0000ABCE", "Kept"))},
       R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":3,"Devices":[)" +
           devJson("0000ABCD", "Old") + "," + devJson("0000ABCE", "Kept") + "]}",
       std::nullopt,
       R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":3,"Devices":[)" +
           devJson("0000ABCD", "Old") + "," + devJson("0000ABCE", "Kept") + "]}",
       {{"0000ABCD", "s3cret"}, {"0000ABCE", "kept-pw"}}},
      {"an emptied list stays []",
       emptied,
       {},
       {},
       false,
       9,
       {},
       emptied,
       std::nullopt,
       emptied,
       {}},
      {"unknown keys and null values",
       R"({"Extra":{"a":[1]},"PTTLockMode":null,"PTTLockModeTimeoutMin":4,"Devices":null})",
       {},
       {},
       false,
       4,
       {},
       R"({"Extra":{"a":[1]},"PTTLockMode":null,"PTTLockModeTimeoutMin":4,"Devices":null})",
       std::nullopt,
       R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":4,"Devices":null})",
       {}},
  };

  // Each row has its own folder and store so aside copies and items cannot leak between rows; the
  // dialog recorder is shared and emptied by take() at each step.
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    FakeCredentialStore store;
    for (auto& [k, v] : c.storeBefore) store.put(k, v);
    if (c.file) writeFile(d.file("settings.json"), *c.file);
    std::string folder = d.path();
    settingsType s([folder] { return FolderResult{folder, {}}; }, store);

    s.load();
    // Moving passwords and making aside copies run on the store's tasks, so the file, copies and
    // items are checked only after this wait.
    s.awaitCredentials();
    EXPECT_EQ(dialogs.take(), c.dialogs);
    EXPECT_EQ(s.getPTTLockMode(), c.lockMode);
    EXPECT_EQ(s.getPTTLockModeTimeoutMin(), c.timeout);
    EXPECT_EQ(s.getDevices(), c.devices);
    if (c.fileAfterLoad) {
      EXPECT_EQ(readFile(d.file("settings.json")), *c.fileAfterLoad);
    } else {
      EXPECT_FALSE(fileExists(d.file("settings.json")));
    }
    if (c.aside) {
      EXPECT_EQ(asideContents(d.path()), std::vector<std::string>{*c.aside});
    } else {
      EXPECT_TRUE(asideContents(d.path()).empty());
    }

    // The row reads the file right after awaitCredentials, so that wait is expected to cover the
    // file write as well as the sync.
    s.save();
    s.awaitCredentials();
    EXPECT_EQ(dialogs.take(), std::vector<std::string>{});
    EXPECT_EQ(readFile(d.file("settings.json")), c.saved);
    // For "password moved", the moved password joins the item already there; for the wrongly typed
    // row, the item present before load stays as it was.
    EXPECT_EQ(store.items(), c.storeAfterSave);

    // What was written reads back the same, passwords included.
    settingsType again([folder] { return FolderResult{folder, {}}; }, store);
    again.load();
    EXPECT_EQ(dialogs.take(), std::vector<std::string>{});
    // Compares through resolved, so a password held in memory on one side and still unread on the
    // other counts as equal when the store gives the same value.
    EXPECT_EQ(resolved(again), resolved(s));
    EXPECT_EQ(again.getPTTLockMode(), s.getPTTLockMode());
  }
}

// setPTTLockModeTimeoutMin keeps -5 as given and save writes it; only a later load replaces it
// with 3, and that load leaves no aside copy, so an invalid time-out is not a parse error.
TEST_F(SettingsTest, TimeOutIsSavedUncheckedAndValidatedAtLoad) {
  auto s = make();
  s->load();
  EXPECT_FALSE(fileExists(path()));  // nothing until the first save
  s->setPTTLockMode(true);
  s->setPTTLockModeTimeoutMin(-5);
  EXPECT_EQ(s->getPTTLockModeTimeoutMin(), -5);
  s->save();
  s->awaitSaves();
  EXPECT_EQ(bytes(), R"({"PTTLockMode":true,"PTTLockModeTimeoutMin":-5,"Devices":null})");
  struct stat st;
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // The saved file has mode 0600, owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto next = make();
  next->load();
  EXPECT_EQ(next->getPTTLockModeTimeoutMin(), 3);
  EXPECT_TRUE(next->getPTTLockMode());
  // No temporary file or aside copy remains beside the saved file.
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"settings.json"});
}

// Removing the last device must write [] and remove its item, with exactly one remove call.
TEST_F(SettingsTest, RemovingTheLastDeviceWritesAnEmptyListAndRemovesItsItem) {
  auto s = make();
  s->load();
  s->setDevices({dev("0000ABCD", "Shack", "pw")});
  s->save();
  s->awaitCredentials();
  EXPECT_EQ(bytes(), R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":3,"Devices":[)" +
                         devJson("0000ABCD", "Shack") + "]}");
  EXPECT_EQ(creds.items(), (std::map<std::string, std::string>{{"0000ABCD", "pw"}}));

  s->setDevices({});
  s->save();
  s->awaitCredentials();
  EXPECT_EQ(bytes(), R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":3,"Devices":[]})");
  EXPECT_TRUE(creds.items().empty());
  EXPECT_EQ(creds.removes(), 1);
  EXPECT_TRUE(dialogs.take().empty());
}

// Load reads no password; saves must compare against passwords already known and write or remove
// only the items that differ.
TEST_F(SettingsTest, OnlyChangedCredentialItemsAreTouched) {
  creds.put("0000AAAA", "a");
  creds.put("0000BBBB", "b");
  writeFile(path(), R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":3,"Devices":[)" +
                        devJson("0000AAAA", "A") + "," + devJson("0000BBBB", "B") + "," +
                        devJson("0000CCCC", "C") + "]}");
  auto s = make();
  s->load();
  EXPECT_EQ(creds.reads(), 0) << "passwords are read when needed";
  // Reading all three once makes every password known, so the saves below need no read; 0000CCCC
  // has no item at all.
  for (const char* uid : {"0000AAAA", "0000BBBB", "0000CCCC"}) s->readPassword(uid);
  EXPECT_EQ(creds.reads(), 3);
  creds.resetCounts();

  struct Step {
    const char* what;
    std::vector<deviceEntry> list;
    int writes, removes;
    std::map<std::string, std::string> after;
  };
  // Rows: an empty password on a device with no item writes nothing; a changed or new password
  // writes; emptying a password or dropping a device removes its item; a rename with the same
  // password touches nothing.
  const Step steps[] = {
      {"unchanged",
       {dev("0000AAAA", "A", "a"), dev("0000BBBB", "B", "b"), dev("0000CCCC", "C")},
       0,
       0,
       {{"0000AAAA", "a"}, {"0000BBBB", "b"}}},
      {"one changed, one new",
       {dev("0000AAAA", "A", "a2"), dev("0000BBBB", "B", "b"), dev("0000CCCC", "C", "c")},
       2,
       0,
       {{"0000AAAA", "a2"}, {"0000BBBB", "b"}, {"0000CCCC", "c"}}},
      {"one emptied, one dropped from the list",
       {dev("0000AAAA", "A", "a2"), dev("0000BBBB", "B")},
       0,
       2,
       {{"0000AAAA", "a2"}}},
      {"renamed only",
       {dev("0000AAAA", "Renamed", "a2"), dev("0000BBBB", "B")},
       0,
       0,
       {{"0000AAAA", "a2"}}},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    creds.resetCounts();
    s->setDevices(st.list);
    s->save();
    s->awaitCredentials();
    EXPECT_EQ(creds.reads(), 0);
    EXPECT_EQ(creds.writes(), st.writes);
    EXPECT_EQ(creds.removes(), st.removes);
    EXPECT_EQ(creds.items(), st.after);
  }
  EXPECT_TRUE(dialogs.take().empty());
}

// A failing store must not stop the file save; the unsynced password stays in memory, and the next
// save retries it even though the list did not change.
TEST_F(SettingsTest, CredentialStoreFailureShowsTheSaveErrorAndIsRetried) {
  auto s = make();
  s->load();
  creds.failWith("the keyring is locked");
  s->setDevices({dev("0000ABCD", "Shack", "pw")});
  s->save();
  s->awaitCredentials();
  EXPECT_EQ(dialogs.take(), std::vector<std::string>{kSaveErr + "the keyring is locked"});
  // The file is written all the same, and the password stays in memory.
  EXPECT_EQ(bytes(), R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":3,"Devices":[)" +
                         devJson("0000ABCD", "Shack") + "]}");
  // The password is still in memory although neither the store nor the file holds it.
  EXPECT_EQ(s->getDevices()[0].Password, "pw");

  creds.failWith("");
  creds.resetCounts();
  // No setDevices here: the failed write is still pending, so this save retries it, giving exactly
  // one write.
  s->save();
  s->awaitCredentials();
  EXPECT_EQ(creds.writes(), 1);
  EXPECT_EQ(creds.items(), (std::map<std::string, std::string>{{"0000ABCD", "pw"}}));
  EXPECT_TRUE(dialogs.take().empty());
}

// Load reads no password, so a broken store shows nothing at start; readPassword reports failed
// with an empty password and still shows no dialog.
TEST_F(SettingsTest, UnreadableStoreItemGivesAnEmptyPassword) {
  writeFile(path(), R"({"Devices":[)" + devJson("0000ABCD", "A") + "]}");
  creds.put("0000ABCD", "pw");
  creds.failWith("no secret service");
  auto s = make();
  s->load();
  EXPECT_TRUE(dialogs.take().empty());
  EXPECT_EQ(s->getDevices(), std::vector<deviceEntry>{unread(dev("0000ABCD", "A"))});
  CredentialResult r = s->readPassword("0000ABCD");
  EXPECT_EQ(r.status, CredentialResult::failed);
  EXPECT_EQ(r.password, "");
  EXPECT_TRUE(dialogs.take().empty());
}

// When the folder callback returns an Error, load shows it and keeps defaults; save shows it
// wrapped in its own message but still brings the credential store in line.
TEST_F(SettingsTest, FolderThatCannotBeFormed) {
  settingsType s([] { return FolderResult{"", Error("can't find the home folder")}; }, creds);
  s.load();
  EXPECT_EQ(dialogs.take(), std::vector<std::string>{kLoadErr + "can't find the home folder"});
  EXPECT_EQ(s.getPTTLockModeTimeoutMin(), 3);
  s.setDevices({dev("0000ABCD", "A", "pw")});
  s.save();
  s.awaitCredentials();
  EXPECT_EQ(dialogs.take(),
            std::vector<std::string>{
                kSaveErr + "the settings file's location is not known: can't find the home "
                           "folder"});
  // The credential store is still brought in line.
  EXPECT_EQ(creds.items(), (std::map<std::string, std::string>{{"0000ABCD", "pw"}}));
}

// ---- failures that must not lose the user's file ----

TEST_F(SettingsTest, SaveFailingMidWayLeavesThePreviousFile) {
  // 50 devices make the JSON far longer than the 100-byte limit set below, so the write stops
  // part-way.
  const std::string before = R"({"PTTLockMode":true,"PTTLockModeTimeoutMin":3,"Devices":[)" +
                             devJson("0000ABCD", "Shack") + "]}";
  writeFile(path(), before);
  auto s = make();
  s->load();
  std::vector<deviceEntry> many;
  for (int i = 0; i < 50; ++i) many.push_back(dev("0000AB" + std::to_string(10 + i), "N"));
  s->setDevices(many);

  // Files may grow to 100 bytes only: the write stops part-way with EFBIG.
  struct sigaction ign {
  }, old{};
  // Ignoring SIGXFSZ makes a write past RLIMIT_FSIZE fail with EFBIG instead of killing the
  // process; both settings are process-wide, so they reach the save task's thread too, and are put
  // back right after.
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ign, &old), 0);
  rlimit lim, saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  lim = saved;
  lim.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  s->save();
  s->awaitSaves();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);

  auto shown = dialogs.take();
  ASSERT_EQ(shown.size(), 1u);
  // The message begins with "write " and carries the system's text for EFBIG.
  EXPECT_EQ(shown[0].rfind(kSaveErr + "write ", 0), 0u) << shown[0];
  EXPECT_NE(shown[0].find("File too large"), std::string::npos) << shown[0];
  // The old file is byte for byte unchanged and the partial temporary file is gone: the save
  // writes elsewhere and replaces the file only after a full write.
  EXPECT_EQ(bytes(), before);
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"settings.json"});  // no temp left

  // With no new setDevices, this save still writes all 50 devices, since a save writes the current
  // state.
  s->save();  // and with room again it goes through
  s->awaitSaves();
  EXPECT_TRUE(dialogs.take().empty());
  EXPECT_NE(bytes(), before);
  auto back = make();
  back->load();
  EXPECT_EQ(back->getDevices().size(), 50u);
}

// A rename over a directory fails, so the save must report a "rename " error, leave the directory
// and its content alone, and remove its temporary file.
TEST_F(SettingsTest, SaveThatCannotReplaceTheFileLeavesWhatIsThere) {
  writeFile(path(), kDefaults);
  auto s = make();
  s->load();
  s->setPTTLockMode(true);
  // A directory where the file should be: the rename over it fails.
  std::filesystem::remove(path());
  // A directory holding a file now stands at the settings path, so no rename onto it can succeed.
  ASSERT_EQ(::mkdir(path().c_str(), 0700), 0);
  writeFile(path() + "/inside", "keep");
  s->save();
  s->awaitSaves();
  auto shown = dialogs.take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].rfind(kSaveErr + "rename ", 0), 0u) << shown[0];
  EXPECT_EQ(readFile(path() + "/inside"), "keep");
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"settings.json"});
}

// Runs f on a thread whose file accesses are checked as the user nobody,
// when this process is root (root reads and writes through any mode). The
// threads it starts (a store's tasks) inherit that.
void asNobody(const std::function<void()>& f) {
  // setfsuid and setfsgid change only the calling thread's file-access ids on Linux, so the test's
  // own thread stays root; the join keeps f's by-reference captures valid.
  std::thread([&] {
    // Only root passes over file modes; any other user is already denied by the modes the tests
    // set, so nothing needs changing.
    if (::geteuid() == 0) {
      ::setfsgid(65534);
      ::setfsuid(65534);
    }
    f();
  }).join();
}

// The folder and its file as nobody's, where asNobody needs it.
void giveToNobody(const std::string& path) {
  // Only as root: hands ownership to nobody, so that under asNobody the modes the tests set decide
  // access, as they would for a non-root owner.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;
  }
}

// A store that loaded a file it had no permission to open; its tasks see
// the files as nobody does.
class UnreadableFileTest : public SettingsTest {
 protected:
  // Writes the content, makes the file mode 0 and loads as nobody, so load's open fails; the
  // object is made inside asNobody so the tasks it starts inherit nobody's file-access ids.
  std::unique_ptr<settingsType> loadUnreadable(const std::string& content) {
    writeFile(path(), content);
    giveToNobody(dir.path());
    giveToNobody(path());
    EXPECT_EQ(::chmod(path().c_str(), 0), 0);
    std::unique_ptr<settingsType> s;
    asNobody([&] {
      s = make();
      s->load();
    });
    return s;
  }
  // Saves and waits as nobody, so the aside move and the write are checked with the same
  // permissions as the load.
  static void saved(settingsType& s) {
    asNobody([&] {
      s.save();
      s.awaitSaves();
    });
  }
};

// An unopenable file is neither read nor moved at load; the first save keeps it aside before
// writing, so the user's unread content survives.
TEST_F(UnreadableFileTest, FileThatCannotBeOpenedIsShownAndKeptAsideBeforeASave) {
  const std::string content = R"({"PTTLockMode":true,"PTTLockModeTimeoutMin":8,"Devices":[)" +
                              devJson("0000ABCD", "Shack") + "]}";
  auto s = loadUnreadable(content);
  EXPECT_EQ(dialogs.take(),
            std::vector<std::string>{kLoadErr + "can't open " + path() + ": Permission denied"});
  EXPECT_FALSE(s->getPTTLockMode());
  EXPECT_EQ(s->getPTTLockModeTimeoutMin(), 3);
  EXPECT_TRUE(s->getDevices().empty());
  // At load the file stays where it is, with no copy beside it.
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"settings.json"});

  // The first save keeps the unread file under a name of its own.
  s->setPTTLockModeTimeoutMin(4);
  saved(*s);
  EXPECT_TRUE(dialogs.take().empty());
  EXPECT_EQ(bytes(), R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":4,"Devices":null})");
  auto aside = asideCopies(dir.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].second, content);
  // The second save finds nothing unread left to keep, so the single copy stays unchanged.
  saved(*s);  // later saves replace the new file only
  EXPECT_EQ(asideCopies(dir.path()), aside);
}

// If the unread file cannot be kept aside, the save must fail rather than overwrite it.
TEST_F(UnreadableFileTest, ASaveThatCannotKeepTheUnreadFileAsideFails) {
  const std::string content = R"({"PTTLockMode":true,"PTTLockModeTimeoutMin":8,"Devices":null})";
  auto s = loadUnreadable(content);
  ASSERT_EQ(dialogs.take().size(), 1u);
  // Without write permission on the folder, neither an aside copy nor a new file can be created
  // there.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);  // no rename in the folder
  saved(*s);
  ::chmod(dir.path().c_str(), 0700);
  // The folder mode was put back before any ASSERT, so a failing check still leaves a folder
  // TempDir can remove.
  auto shown = dialogs.take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].starts_with(kSaveErr + "can't keep the settings file that was not read: "))
      << shown[0];
  EXPECT_NE(shown[0].find("Permission denied"), std::string::npos) << shown[0];
  ::chmod(path().c_str(), 0600);
  EXPECT_EQ(bytes(), content);
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"settings.json"});
}

// A directory at the path opens but its read fails with "Is a directory"; it is reported, left in
// place and not kept aside, and the values stay defaults.
TEST_F(SettingsTest, ReadErrorIsShownAndTheFileKept) {
  ASSERT_EQ(::mkdir(path().c_str(), 0700), 0);
  auto s = make();
  s->load();
  EXPECT_EQ(dialogs.take(),
            std::vector<std::string>{kLoadErr + "read " + path() + ": Is a directory"});
  EXPECT_TRUE(std::filesystem::is_directory(path()));
  EXPECT_EQ(s->getPTTLockModeTimeoutMin(), 3);
}

TEST_F(SettingsTest, CorruptFileIsKeptAsideAndTheNextSaveWritesAFreshOne) {
  writeFile(path(), "{\"PTTLockMode\":tru");
  writeFile(path() + ".bad", "older");
  auto s = make();
  s->load();
  s->awaitCredentials();  // the copy is made on the store's tasks
  EXPECT_EQ(dialogs.take(), std::vector<std::string>{kLoadErr + "Error parsing settings file"});
  EXPECT_EQ(asideContents(dir.path()), std::vector<std::string>{"{\"PTTLockMode\":tru"});
  EXPECT_EQ(readFile(path() + ".bad"), "older");
  EXPECT_FALSE(fileExists(path()));
  s->save();
  s->awaitSaves();
  EXPECT_EQ(bytes(), kDefaults);
}

// Passwords that reached the credential store leave the copies.
TEST_F(SettingsTest, CopiesKeptAsideHoldNoMovedPasswordHaveNamesOfTheirOwnAndAreFew) {
  // Cases: a trailing comma, a lower-case key with spaces, an escaped key with escaped quotes in
  // the value, capitals in a file cut off, and the text "Password" inside another value. Only the
  // real password key's value is blanked, and only because the store took it.
  struct Case {
    std::string file, kept;
  } cases[] = {
      {R"({"Devices":[{"UID":"0000ABCD","Password":"s3cret-0"},]})",
       R"({"Devices":[{"UID":"0000ABCD","Password":""},]})"},
      {R"({"Devices":[{"password" : "s3cret-1", "UID":"0000ABCD"}], "PTTLockMode":1})",
       R"({"Devices":[{"password" : "", "UID":"0000ABCD"}], "PTTLockMode":1})"},
      {R"({"Devices":[{"UID":"0000ABCD","Passw\u006frd":"s3cret-\"2\""}] x)",
       R"({"Devices":[{"UID":"0000ABCD","Passw\u006frd":""}] x)"},
      {R"({"Devices":[{"uid":"0000ABCD","Name":"Password","PASSWORD":"s3cret-3")",
       R"({"Devices":[{"uid":"0000ABCD","Name":"Password","PASSWORD":"")"},
      {R"({"Devices":[{"Password":"s3cret-4","Name":"x\"Password\":\"y","UID":"0000ABCD"}]}})",
       R"({"Devices":[{"Password":"","Name":"x\"Password\":\"y","UID":"0000ABCD"}]}})"},
  };
  // kept collects every expected copy so far; pruning must leave only the newest min(count,
  // settingsAsideKept) of them.
  std::vector<std::string> kept;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    writeFile(path(), c.file);
    auto s = make();
    s->load();
    s->awaitCredentials();
    EXPECT_EQ(dialogs.take().size(), 1u);
    kept.push_back(c.kept);
    auto aside = asideContents(dir.path());
    // Once more cases have run than settingsAsideKept allows, the oldest expected copies drop off
    // the front of the comparison.
    const std::size_t n = std::min<std::size_t>(kept.size(), settingsAsideKept);
    EXPECT_EQ(aside, std::vector<std::string>(kept.end() - n, kept.end()));
    for (const auto& [name, content] : asideCopies(dir.path())) {
      struct stat st;
      ASSERT_EQ(::stat(dir.file(name).c_str(), &st), 0);
      // Every kept copy has mode 0600.
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
  }
}

// A password in a file that does not parse stays in the copy kept aside
// (as it stood in the file) unless the credential store took it: when the
// store fails, when its object names no UID, or when the file ends inside it.
TEST_F(SettingsTest, APasswordThatCouldNotBeMovedStaysInTheCopy) {
  // Each row loads a file that fails to parse. A password with no UID in its own object, or a UID
  // only in a nested object, stays in the copy; in "no UID beside it" the later object with a UID
  // still gives up "pw-b".
  struct Case {
    const char* name;
    std::string file, kept;
    std::string failure;  // of the credential store
    std::map<std::string, std::string> moved;
  } cases[] = {
      {"the store fails",
       R"({"Devices":[{"UID":"0000ABCD","Password":"s3cret"},]})",
       R"({"Devices":[{"UID":"0000ABCD","Password":"s3cret"},]})",
       "no secret service",
       {}},
      {"no UID beside it",
       R"({"Devices":[{"Name":"A","Password":"s3cret"},{"UID":"0000ABCE","Password":"pw-b"}] x)",
       R"({"Devices":[{"Name":"A","Password":"s3cret"},{"UID":"0000ABCE","Password":""}] x)",
       "",
       {{"0000ABCE", "pw-b"}}},
      {"cut off inside it",
       R"({"Devices":[{"UID":"0000ABCD","Password":"s3cr)",
       R"({"Devices":[{"UID":"0000ABCD","Password":"s3cr)",
       "",
       {}},
      {"an inner object's UID is not its own",
       R"({"Devices":[{"X":{"UID":"0000ABCD"},"Password":"s3cret"}]]})",
       R"({"Devices":[{"X":{"UID":"0000ABCD"},"Password":"s3cret"}]]})",
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    FakeCredentialStore store;
    store.failWith(c.failure);
    writeFile(d.file("settings.json"), c.file);
    std::string folder = d.path();
    settingsType s([folder] { return FolderResult{folder, {}}; }, store);
    s.load();
    s.awaitCredentials();
    std::vector<std::string> want = {kLoadErr + "Error parsing settings file"};
    // Rows with a store failure also expect the store's message as a save error after the load
    // error.
    if (!c.failure.empty()) want.push_back(kSaveErr + c.failure);
    EXPECT_EQ(dialogs.take(), want);
    store.failWith("");
    EXPECT_EQ(store.items(), c.moved);
    auto aside = asideCopies(d.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].second, c.kept);
    struct stat st;
    ASSERT_EQ(::stat(d.file(aside[0].first).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The unparsed file is removed after being kept aside.
    EXPECT_FALSE(fileExists(d.file("settings.json")));
    // Later saves keep the copy as it is.
    s.save();
    s.awaitCredentials();
    EXPECT_EQ(asideCopies(d.path()), aside);
  }
}

// Copies beyond the newest few are removed, but never one that still holds
// a password: that password is nowhere else.
TEST_F(SettingsTest, PruningNeverRemovesACopyThatHoldsAPassword) {
  // Four copies arise: three written here and one from the bad settings.json. The copy with an
  // empty Password value is removed, but the oldest stays because its password has no UID and so
  // never reached the store.
  const std::string withPassword = R"({"Devices":[{"Name":"A","Password":"only-here"}] x)";
  writeFile(path() + ".bad-20000101-000000.000001", withPassword);
  writeFile(path() + ".bad-20000101-000000.000002", R"({"Devices":[{"Password":""}] x)");
  writeFile(path() + ".bad-20000101-000000.000003", "{x");
  writeFile(path(), "{y");
  auto s = make();
  s->load();
  s->awaitCredentials();
  EXPECT_EQ(dialogs.take().size(), 1u);
  // Expected survivors, oldest first.
  EXPECT_EQ(asideContents(dir.path()), (std::vector<std::string>{withPassword, "{x", "{y"}));
}

// Load removes only regular files named settings.json.tmp- plus exactly six characters: a1B2c3 and
// XXXXXX go; longer1 has seven, d1r three, folder is a directory and other.json has another
// prefix, so all four stay.
TEST_F(SettingsTest, TempFilesOfUnfinishedSavesAreRemovedAtLoad) {
  for (const char* n : {"settings.json.tmp-a1B2c3", "settings.json.tmp-XXXXXX", "settings.json"})
    writeFile(dir.file(n), kDefaults);
  const std::vector<std::string> others = {"other.json.tmp-a1B2c3", "settings.json.tmp-longer1",
                                           "settings.json.tmp-d1r"};
  for (const std::string& n : others) writeFile(dir.file(n), "keep");
  ASSERT_EQ(::mkdir(dir.file("settings.json.tmp-folder").c_str(), 0700), 0);
  auto s = make();
  s->load();
  EXPECT_TRUE(dialogs.take().empty());
  EXPECT_EQ(folderEntries(), (std::vector<std::string>{
                                 "other.json.tmp-a1B2c3", "settings.json", "settings.json.tmp-d1r",
                                 "settings.json.tmp-folder", "settings.json.tmp-longer1"}));
}

// A symbolic link at the settings path is neither followed by load nor replaced by save; both
// report the same reason.
TEST_F(SettingsTest, ASymbolicLinkAtTheSettingsPathIsRefused) {
  const std::string target = dir.file("elsewhere.json");
  const std::string content = R"({"PTTLockMode":true,"PTTLockModeTimeoutMin":8,"Devices":null})";
  writeFile(target, content);
  ASSERT_EQ(::symlink(target.c_str(), path().c_str()), 0);
  auto s = make();
  s->load();
  const std::string why = "refusing the settings file " + path() + ": it is a symbolic link";
  EXPECT_EQ(dialogs.take(), std::vector<std::string>{kLoadErr + why});
  // A true lock mode here would show the link had been read.
  EXPECT_FALSE(s->getPTTLockMode()) << "read through the link";
  s->save();
  s->awaitSaves();
  EXPECT_EQ(dialogs.take(), std::vector<std::string>{kSaveErr + why});
  // The link is still there and its target unchanged.
  EXPECT_TRUE(std::filesystem::is_symlink(path()));
  EXPECT_EQ(readFile(target), content);
}

// ---- passwords that the file held ----

const std::string kMovedFile =
    R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":3,"Devices":[{"UID":"0000ABCD","Product":"kvn-zne-pro-1.0","Name":"Old","Password":"s3cret","Mute":false,"MicEnabled":false,"FallbackAddress":""},)" +
    devJson("0000ABCE", "B") + "]}";
// kMovedFile after the move: the first device loses its Password key and nothing else changes.
const std::string kMovedOut = R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":3,"Devices":[)" +
                              devJson("0000ABCD", "Old") + "," + devJson("0000ABCE", "B") + "]}";

// While the store fails, the password stays in the file through this and later saves; a later run
// with a working store moves it and rewrites the file.
TEST_F(SettingsTest, AMovedPasswordStaysInTheFileUntilTheStoreHasIt) {
  writeFile(path(), kMovedFile);
  creds.failWith("no secret service");
  {
    auto s = make();
    s->load();
    s->awaitCredentials();
    // The failure shows as a save error, as moving a password is a save to the store.
    EXPECT_EQ(dialogs.take(), std::vector<std::string>{kSaveErr + "no secret service"});
    // Byte-identical: the load did not rewrite the file.
    EXPECT_EQ(bytes(), kMovedFile);
    // Other saves of this run keep it too.
    s->setPTTLockMode(true);
    s->save();
    s->awaitCredentials();
    EXPECT_NE(bytes().find(R"("Password":"s3cret")"), std::string::npos) << bytes();
    dialogs.take();
  }
  creds.failWith("");
  // Written again because the save above changed the lock mode.
  writeFile(path(), kMovedFile);
  auto s = make();
  s->load();
  s->awaitCredentials();
  EXPECT_TRUE(dialogs.take().empty());
  EXPECT_EQ(creds.items(), (std::map<std::string, std::string>{{"0000ABCD", "s3cret"}}));
  EXPECT_EQ(bytes(), kMovedOut);
}

// A second device with the same UID is dropped at load; the first one's file password is moved and
// kept in memory, and the rewritten file has no duplicate.
TEST_F(SettingsTest, ARepeatedUidKeepsThePasswordTheFirstOneMoved) {
  writeFile(
      path(),
      R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":3,"Devices":[{"UID":"0000ABCD","Product":"kvn-zne-pro-1.0","Name":"Old","Password":"s3cret","Mute":false,"MicEnabled":false,"FallbackAddress":""},)" +
          devJson("0000ABCE", "B") + "," + devJson("0000ABCD", "Again") + "]}");
  auto s = make();
  s->load();
  s->awaitCredentials();
  EXPECT_TRUE(dialogs.take().empty());
  EXPECT_EQ(creds.items(), (std::map<std::string, std::string>{{"0000ABCD", "s3cret"}}));
  // The first entry keeps its password in memory, not unread, because it came from the file.
  EXPECT_EQ(s->getDevices(), (std::vector<deviceEntry>{dev("0000ABCD", "Old", "s3cret"),
                                                       unread(dev("0000ABCE", "B"))}));
  EXPECT_EQ(bytes(), kMovedOut);
}

// 2000 devices with 101-character names make a file over 300000 bytes that must read back whole,
// passwords included.
TEST_F(SettingsTest, LargeFilesTheStoreWroteReadBack) {
  std::vector<deviceEntry> many;
  for (int i = 0; i < 2000; ++i)
    many.push_back(dev("1000" + std::to_string(1000 + i), std::string(100, 'n') + "&"));
  auto s = make();
  s->load();
  s->setDevices(many);
  s->save();
  s->awaitSaves();
  ASSERT_GT(bytes().size(), 300000u);
  auto back = make();
  back->load();
  EXPECT_TRUE(dialogs.take().empty());
  EXPECT_EQ(resolved(*back), many);

  // Beyond the cap a file is cut short and fails to decode.
  writeFile(path(), R"({"PTTLockMode":true,"X":")" + std::string(settingsReadCap, 'x') + "\"}");
  auto capped = make();
  capped->load();
  EXPECT_EQ(dialogs.take(), std::vector<std::string>{kLoadErr + "Error parsing settings file"});
  EXPECT_FALSE(capped->getPTTLockMode());
}

// ---- concurrency ----

// Wraps the fake: checks that mutex is free during every call, and holds the
// write of one password until released.
class GatedStore : public CredentialStore {
 public:
  // Wraps another store: each write and remove checks that the watched object's mutex is free,
  // writes record their password in order, and the write of the gated password blocks until
  // release().
  GatedStore(CredentialStore& inner, std::string gated) : inner_(inner), gated_(std::move(gated)) {}
  void watch(settingsType* s) { s_ = s; }
  CredentialResult read(const std::string& a) override { return inner_.read(a); }
  CredentialResult write(const std::string& a, const std::string& pw) override {
    checkFree();
    {
      std::unique_lock lock(m_);
      order_.push_back(pw);
      // The gated write wakes waitEntered, then waits with m_ released, so release() and order()
      // can still run.
      if (pw == gated_) {
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
      }
    }
    // The inner store is called outside m_.
    return inner_.write(a, pw);
  }
  CredentialResult remove(const std::string& a) override {
    checkFree();
    return inner_.remove(a);
  }
  void waitEntered() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> order() {
    std::lock_guard lock(m_);
    return order_;
  }
  bool mutexWasHeld() const { return held_; }

 private:
  void checkFree() {
    if (!s_) return;
    // held_ is atomic because writes and removes run on the store's tasks while the test thread
    // reads mutexWasHeld.
    if (!settingsTestAccess::mutexIsFree(*s_)) held_ = true;
  }
  CredentialStore& inner_;
  std::string gated_;
  settingsType* s_ = nullptr;
  std::mutex m_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
  std::atomic<bool> held_{false};
  std::vector<std::string> order_;
};

// Save a blocks in its sync of "first" after writing its file; save b must still write its file,
// and its sync must follow a's, so the store ends with "second".
TEST_F(SettingsTest, RacingSavesSyncCredentialsInFileWriteOrder) {
  GatedStore gated(creds, "first");
  std::string folder = dir.path();
  settingsType s([folder] { return FolderResult{folder, {}}; }, gated);
  s.load();
  gated.watch(&s);

  s.setDevices({dev("0000AAAA", "A", "first")});
  std::thread a([&] { s.save(); });
  gated.waitEntered();  // a has written its file and is syncing

  // While a's sync is held up the store's mutex is free for others.
  EXPECT_TRUE(s.getDevices().size() == 1);
  s.setDevices({dev("0000AAAA", "B", "second")});
  std::thread b([&] { s.save(); });
  // Let b write its file before a's sync goes on.
  for (int i = 0; i < 5000 && bytes().find("\"Name\":\"B\"") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_NE(bytes().find("\"Name\":\"B\""), std::string::npos);
  gated.release();
  a.join();
  b.join();
  s.awaitCredentials();

  // Syncs ran in file-write order.
  EXPECT_EQ(gated.order(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(creds.items(), (std::map<std::string, std::string>{{"0000AAAA", "second"}}));
  // No store call was made with the settings mutex held.
  EXPECT_FALSE(gated.mutexWasHeld());
  EXPECT_TRUE(dialogs.take().empty());
}

// Holds the first information dialog until released; records all of them.
class GatedDialogs : public RecordingDialogs {
 public:
  // Only the call that gate.arrive() numbers 1 waits; later calls pass straight through, and every
  // call is recorded.
  std::shared_ptr<DialogHandle> showInfo(const std::string& title, const std::string& text,
                                         std::function<void()> f) override {
    if (gate.arrive() == 1) gate.hold();
    return RecordingDialogs::showInfo(title, text, std::move(f));
  }
  test::Gate gate;
};

TEST_F(SettingsTest, CredentialSyncsNeitherWaitForADialogNorOvertakeAnEarlierSave) {
  // Save a is held up in its error dialog on the save task, after writing;
  // its sync goes on meanwhile, and save b's after it.
  GatedDialogs held;
  // Replaces the fixture's recorder; the original is put back at the end.
  setDialogs(&held);
  GatedStore store(creds, "");
  std::string folder = dir.path();
  settingsType s([folder] { return FolderResult{folder, {}}; }, store);
  s.load();
  // Each save now shows an error dialog from its save task.
  ASSERT_EQ(::mkdir(path().c_str(), 0700), 0);  // every file write fails

  s.setDevices({dev("0000AAAA", "A", "first")});
  s.save();
  // Save a is now stuck in its error dialog.
  held.gate.waitArrivals(1);
  s.readPassword("0000FFFF");  // the credential work queued before this has ended
  // a's sync has written "first" although a's dialog is still held.
  EXPECT_EQ(store.order(), std::vector<std::string>{"first"});
  s.setDevices({dev("0000AAAA", "B", "second")});
  s.save();
  held.gate.release();
  s.awaitCredentials();
  setDialogs(&dialogs);

  EXPECT_EQ(store.order(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(creds.items(), (std::map<std::string, std::string>{{"0000AAAA", "second"}}));
  // Both saves' errors were shown once the gate opened.
  EXPECT_EQ(held.take().size(), 2u);
}

// The window's thread saves: a credential store that hangs (an unlock
// prompt nobody answers) must hold up neither the save nor the store's
// other callers, and its error still reaches the user.
TEST_F(SettingsTest, SavesDoNotWaitForTheCredentialStore) {
  // 100 devices with store items, all unread after load, so load reads none.
  std::string file = R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":3,"Devices":[)";
  for (int i = 0; i < 100; ++i) {
    creds.put("0000A" + std::to_string(100 + i), "pw");
    file += (i ? "," : "") + devJson("0000A" + std::to_string(100 + i), "N");
  }
  writeFile(path(), file + "]}");
  GatedStore gated(creds, "hangs");
  std::string folder = dir.path();
  settingsType s([folder] { return FolderResult{folder, {}}; }, gated);
  s.load();
  s.awaitCredentials();
  EXPECT_EQ(creds.reads(), 0) << "start-up reads no password";

  std::vector<deviceEntry> list = s.getDevices();
  // Marked read so the save treats "hangs" as a new password to write, which GatedStore holds.
  list[0].Password = "hangs";
  list[0].PasswordUnread = false;
  s.setDevices(list);
  auto saved = std::async(std::launch::async, [&] {
    s.save();
    s.setPTTLockMode(true);
    s.save();
  });
  // Both saves must return within five seconds while the "hangs" write is held.
  const bool waited = saved.wait_for(std::chrono::seconds(5)) != std::future_status::ready;
  EXPECT_FALSE(waited) << "save waited for the credential store";
  gated.waitEntered();
  // awaitSaves covers file writes only, so it returns while the sync is still held.
  s.awaitSaves();
  // Position 1 is the key right after "{", i.e. the second save's content.
  EXPECT_EQ(bytes().find("\"PTTLockMode\":true"), 1u) << "the newest content is on disk";
  // Set before release so the held write, once let through, fails with this message.
  creds.failWith("the prompt was dismissed");
  gated.release();
  saved.wait();
  s.awaitCredentials();
  // One dialog per failed sync; a second save may have joined the first.
  auto shown = dialogs.take();
  EXPECT_FALSE(shown.empty());
  // Each failed sync shows this save error; there may be one or two, as a second save's sync can
  // merge into the first.
  for (const auto& d : shown) EXPECT_EQ(d, kSaveErr + "the prompt was dismissed");
  // The failed write left the item's old value.
  EXPECT_EQ(creds.items().at("0000A100"), "pw");
}

// A file write that takes as long as the test wants, recording what each
// write carried.
class SlowWriter {
 public:
  // Records each call's bytes and blocks only the first until release(); it writes nothing to
  // disk, so its test checks the recorded bytes and not the file.
  settingsType::fileWriter writer() {
    return [this](const std::string&, const std::string& bytes) {
      std::unique_lock lock(m_);
      written_.push_back(bytes);
      cv_.notify_all();
      // cv_.wait releases m_ while blocked, so waitWrites and release can take it.
      if (written_.size() == 1) cv_.wait(lock, [&] { return open_; });
      return std::string();
    };
  }
  void waitWrites(std::size_t n) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return written_.size() >= n; });
  }
  void release() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> written() {
    std::lock_guard lock(m_);
    return written_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> written_;
  bool open_ = false;
};

// The audio thread reads the lock mode and its time-out at every period; a
// save stuck in its write (a slow disk, a slow fsync) must not hold it up.
// Saves still write one after the other, the newer content last.
TEST_F(SettingsTest, ASlowWriteHoldsUpNeitherTheLockModeReadsNorTheOrderOfSaves) {
  // Save a stays in its first write; getters must keep answering, and a later save b must write
  // after a.
  SlowWriter slow;
  std::string folder = dir.path();
  settingsType s([folder] { return FolderResult{folder, {}}; }, creds, slow.writer());
  s.load();
  s.setPTTLockMode(true);
  s.setPTTLockModeTimeoutMin(7);
  std::thread a([&] { s.save(); });
  // a is now inside the held write.
  slow.waitWrites(1);

  // 100 reads of both values on another thread, as an audio thread would make.
  auto reads = std::async(std::launch::async, [&] {
    bool lock = false;
    std::int64_t minutes = 0;
    for (int i = 0; i < 100; ++i) {
      lock = s.getPTTLockMode();
      minutes = s.getPTTLockModeTimeoutMin();
    }
    return std::pair{lock, minutes};
  });
  const bool waited = reads.wait_for(std::chrono::seconds(5)) != std::future_status::ready;
  EXPECT_FALSE(waited) << "the lock-mode getters waited for the file write";
  // On a hang, opens the writer and joins a before returning, since a still-joinable std::thread
  // ends the program when destroyed.
  if (waited) {
    slow.release();
    a.join();
    return;
  }

  // A newer save meanwhile: it writes after the stuck one, never before.
  s.setPTTLockModeTimeoutMin(9);
  std::thread b([&] { s.save(); });
  // The setter took effect at once, without waiting for the write.
  EXPECT_EQ(s.getPTTLockModeTimeoutMin(), 9);
  slow.release();
  a.join();
  b.join();
  s.awaitSaves();
  // Reads during the write saw the values a saved: lock on, time-out 7.
  EXPECT_EQ(reads.get(), (std::pair<bool, std::int64_t>{true, 7}));
  const auto w = slow.written();
  // Exactly two writes, 7 before 9.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_NE(w[0].find("\"PTTLockModeTimeoutMin\":7"), std::string::npos) << w[0];
  EXPECT_NE(w[1].find("\"PTTLockModeTimeoutMin\":9"), std::string::npos) << w[1];
  EXPECT_TRUE(dialogs.take().empty());
}

// Load reads the file with the store's mutex free: a slow read (here a pipe
// that gives its bytes when the test says so) holds up no other caller.
TEST_F(SettingsTest, LoadReadsTheFileWithTheStoresMutexFree) {
  // A FIFO at the settings path makes load's read wait until the test writes to it.
  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
  const int writer = ::open(path().c_str(), O_RDWR | O_CLOEXEC);  // load's open waits for none
  ASSERT_GE(writer, 0);
  test::Gate started;
  std::string folder = dir.path();
  settingsType s(
      [folder, &started] {
        // Arriving here shows load has started and reached the folder callback.
        started.arrive();
        return FolderResult{folder, {}};
      },
      creds);
  std::thread loading([&] { s.load(); });
  started.waitArrivals(1);
  // A setter and a getter during the read must finish within five seconds.
  auto other = std::async(std::launch::async, [&] {
    s.setPTTLockMode(false);
    return s.getDevices().size();
  });
  const bool waited = other.wait_for(std::chrono::seconds(5)) != std::future_status::ready;
  EXPECT_FALSE(waited) << "a setter waited for the settings file's read";
  const std::string content = R"({"PTTLockMode":true,"PTTLockModeTimeoutMin":8,"Devices":null})";
  // Writing the content and then closing the only writer gives load its bytes and then end of
  // file.
  ASSERT_EQ(::write(writer, content.data(), content.size()), ssize_t(content.size()));
  ::close(writer);
  loading.join();
  other.wait();
  // Load ends with the file's value 8.
  EXPECT_EQ(s.getPTTLockModeTimeoutMin(), 8);
  EXPECT_TRUE(dialogs.take().empty());
}

// A file write whose every call arrives at a gate and, while the gate is
// closed, waits there (for at most 5 s, so that code which waits for it
// still ends).
class GatedWriter {
 public:
  // Each call arrives at the gate, waits while it is closed (at most five seconds), then records
  // and really writes the bytes, so bytes() shows what landed.
  settingsType::fileWriter writer() {
    return [this](const std::string& path, const std::string& bytes) {
      gate.arrive();
      gate.hold(std::chrono::seconds(5));
      std::lock_guard lock(m_);
      written_.push_back(bytes);
      writeFile(path, bytes);
      return std::string();
    };
  }
  std::vector<std::string> written() {
    std::lock_guard lock(m_);
    return written_;
  }
  test::Gate gate;

 private:
  std::mutex m_;
  std::vector<std::string> written_;
};

// The window's thread saves: the file's write and fsync run on a task of
// their own, and a save asked for meanwhile writes the newest content once
// the write in flight has ended.
TEST_F(SettingsTest, SavesReturnBeforeTheWriteAndTheNewestContentLandsLast) {
  // Three saves in a row while the first write is held must all return; writes may merge, but the
  // last one carries time-out 7 and the file ends with it.
  GatedWriter slow;
  std::string folder = dir.path();
  settingsType s([folder] { return FolderResult{folder, {}}; }, creds, slow.writer());
  s.load();
  auto saves = std::async(std::launch::async, [&] {
    for (int minutes : {5, 6, 7}) {
      s.setPTTLockModeTimeoutMin(minutes);
      s.save();
    }
  });
  const bool waited = saves.wait_for(std::chrono::seconds(5)) != std::future_status::ready;
  EXPECT_FALSE(waited) << "save waited for the file's write";
  // The saves finished before the gate opened, so none waited for the held write.
  EXPECT_FALSE(slow.gate.released());
  slow.gate.release();
  saves.wait();
  s.awaitCredentials();
  const auto w = slow.written();
  ASSERT_FALSE(w.empty());
  // Between one and three writes, since saves asked for during a write may merge.
  EXPECT_LE(w.size(), 3u);
  EXPECT_EQ(w.back(), R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":7,"Devices":null})");
  EXPECT_EQ(bytes(), w.back());
  EXPECT_TRUE(dialogs.take().empty());
}

// Quitting waits for the save in flight: awaitSaves returns only once the
// newest content asked for has been written.
TEST_F(SettingsTest, AwaitSavesReturnsOnceTheSaveInFlightHasLanded) {
  // One save is held at the gate and a second is asked for; awaitSaves must wait for both.
  GatedWriter slow;
  std::string folder = dir.path();
  settingsType s([folder] { return FolderResult{folder, {}}; }, creds, slow.writer());
  s.load();
  s.setPTTLockMode(true);
  s.save();
  // The first write is now held.
  slow.gate.waitArrivals(1);
  s.setPTTLockModeTimeoutMin(6);
  s.save();
  std::atomic<bool> returned{false};
  std::size_t writtenWhenReturned = 0;
  std::thread quitting([&] {
    s.awaitSaves();
    writtenWhenReturned = slow.written().size();
    returned = true;
  });
  // awaitSaves should still be waiting while the first write is held.
  EXPECT_FALSE(returned.load());
  slow.gate.release();
  quitting.join();
  // Both writes had happened when awaitSaves returned.
  EXPECT_EQ(writtenWhenReturned, 2u);
  EXPECT_EQ(bytes(), R"({"PTTLockMode":true,"PTTLockModeTimeoutMin":6,"Devices":null})");
}

}  // namespace
}  // namespace kvn
