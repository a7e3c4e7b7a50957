#include "veru/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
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
#include "support/temp_dir.h"

namespace kvn {
namespace {

using test::FakeCredentialStore;
using test::fileExists;
using test::readFile;
using test::TempDir;
using test::writeFile;

class NullHandle : public LoadingDialogHandle {
 public:
  void show() override {}
  void hide() override {}
  void setOnClosed(std::function<void()>) override {}
};

// Records every dialog's title and text.
class RecordingDialogs : public Dialogs {
 public:
  std::shared_ptr<DialogHandle> showInfo(const std::string& title, const std::string& text,
                                         std::function<void()>) override {
    std::lock_guard lock(mutex_);
    shown_.push_back(title + "|" + text);
    return std::make_shared<NullHandle>();
  }
  std::shared_ptr<DialogHandle> showConfirm(const std::string& title, const std::string& q,
                                            std::function<void(bool)>) override {
    std::lock_guard lock(mutex_);
    shown_.push_back(title + "|" + q);
    return std::make_shared<NullHandle>();
  }
  std::shared_ptr<LoadingDialogHandle> newLoading(const std::string&) override {
    return std::make_shared<NullHandle>();
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(shown_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> shown_;
};

constexpr const char* kPro = "kvn-zne-pro-1.0";

deviceEntry dev(std::string uid, std::string name, std::string password = "") {
  deviceEntry d;
  d.UID = std::move(uid);
  d.Product = kPro;
  d.Name = std::move(name);
  d.Password = std::move(password);
  return d;
}

// How the file writes one device.
std::string devJson(const std::string& uid, const std::string& name, bool mute = false,
                    bool mic = false, const std::string& fallback = "") {
  return R"({"UID":")" + uid + R"(","Product":"kvn-zne-pro-1.0","Name":")" + name + R"(","Mute":)" +
         (mute ? "true" : "false") + R"(,"MicEnabled":)" + (mic ? "true" : "false") +
         R"(,"FallbackAddress":")" + fallback + R"("})";
}

const std::string kDefaults = R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":3,"Devices":null})";

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { setDialogs(&dialogs); }
  void TearDown() override { setDialogs(nullptr); }

  std::unique_ptr<settingsType> make() {
    std::string folder = dir.path();
    return std::make_unique<settingsType>([folder] { return FolderResult{folder, {}}; }, creds);
  }
  std::string path() const { return dir.file("settings.json"); }
  std::string bytes() const { return readFile(path()); }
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

const std::string kLoadErr = "Error|Can't load settings:\n\n";
const std::string kSaveErr = "Error|Can't save settings:\n\n";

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
  const std::string shackFile = R"({"PTTLockMode":"yes","PTTLockModeTimeoutMin":7,"Devices":[)" +
                                devJson("0000ABCD", "Shack", true, false, "10.0.0.5:8080") + "]}";
  const std::string lowerFile =
      R"({"pttlockmode":true,"pttlockmodetimeoutmin":5,"devices":[{"uid":"0000ABCD","product":"kvn-zne-pro-1.0","name":"Low","mute":true,"micenabled":true,"fallbackaddress":"h:81"}]})";
  const std::string ampFile = R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":3,"Devices":[)" +
                              devJson("0000ABCD", "Tom \\u0026 Jerry") + "," +
                              devJson("0000ABCE", "<raw & text>") + "]}";
  const std::string pwFile =
      R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":3,"Devices":[{"UID":"0000ABCD","Product":"kvn-zne-pro-1.0","Name":"Old","Password":"s3cret","Mute":false,"MicEnabled":false,"FallbackAddress":""},)" +
      devJson("0000ABCE", "Kept") + "]}";
  const std::string shackSaved = R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":7,"Devices":[)" +
                                 devJson("0000ABCD", "Shack", true, false, "10.0.0.5:8080") + "]}";
  deviceEntry shack = dev("0000ABCD", "Shack", "pw1");
  shack.Mute = true;
  shack.FallbackAddress = "10.0.0.5:8080";
  deviceEntry low = dev("0000ABCD", "Low");
  low.Mute = low.MicEnabled = true;
  low.FallbackAddress = "h:81";
  const std::string t0 = R"({"PTTLockMode":true,"PTTLockModeTimeoutMin":0,"Devices":null})";
  const std::string tm2 = R"({"PTTLockMode":true,"PTTLockModeTimeoutMin":-2,"Devices":null})";
  const std::string t3 = R"({"PTTLockMode":true,"PTTLockModeTimeoutMin":3,"Devices":null})";
  const std::string emptied = R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":9,"Devices":[]})";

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
       {dev("0000ABCD", "Tom & Jerry"), dev("0000ABCE", "<raw & text>")},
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
       {dev("0000ABCD", "Old", "s3cret"), dev("0000ABCE", "Kept", "kept-pw")},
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

  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    FakeCredentialStore store;
    for (auto& [k, v] : c.storeBefore) store.put(k, v);
    if (c.file) writeFile(d.file("settings.json"), *c.file);
    std::string folder = d.path();
    settingsType s([folder] { return FolderResult{folder, {}}; }, store);

    s.load();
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
      EXPECT_EQ(readFile(d.file("settings.json.bad")), *c.aside);
    } else {
      EXPECT_FALSE(fileExists(d.file("settings.json.bad")));
    }

    s.save();
    EXPECT_EQ(dialogs.take(), std::vector<std::string>{});
    EXPECT_EQ(readFile(d.file("settings.json")), c.saved);
    EXPECT_EQ(store.items(), c.storeAfterSave);

    // What was written reads back the same.
    settingsType again([folder] { return FolderResult{folder, {}}; }, store);
    again.load();
    EXPECT_EQ(dialogs.take(), std::vector<std::string>{});
    EXPECT_EQ(again.getDevices(), s.getDevices());
    EXPECT_EQ(again.getPTTLockMode(), s.getPTTLockMode());
  }
}

TEST_F(SettingsTest, TimeOutIsSavedUncheckedAndValidatedAtLoad) {
  auto s = make();
  s->load();
  EXPECT_FALSE(fileExists(path()));  // nothing until the first save
  s->setPTTLockMode(true);
  s->setPTTLockModeTimeoutMin(-5);
  EXPECT_EQ(s->getPTTLockModeTimeoutMin(), -5);
  s->save();
  EXPECT_EQ(bytes(), R"({"PTTLockMode":true,"PTTLockModeTimeoutMin":-5,"Devices":null})");
  struct stat st;
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto next = make();
  next->load();
  EXPECT_EQ(next->getPTTLockModeTimeoutMin(), 3);
  EXPECT_TRUE(next->getPTTLockMode());
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsTest, RemovingTheLastDeviceWritesAnEmptyListAndRemovesItsItem) {
  auto s = make();
  s->load();
  s->setDevices({dev("0000ABCD", "Shack", "pw")});
  s->save();
  EXPECT_EQ(bytes(), R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":3,"Devices":[)" +
                         devJson("0000ABCD", "Shack") + "]}");
  EXPECT_EQ(creds.items(), (std::map<std::string, std::string>{{"0000ABCD", "pw"}}));

  s->setDevices({});
  s->save();
  EXPECT_EQ(bytes(), R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":3,"Devices":[]})");
  EXPECT_TRUE(creds.items().empty());
  EXPECT_EQ(creds.removes(), 1);
  EXPECT_TRUE(dialogs.take().empty());
}

TEST_F(SettingsTest, OnlyChangedCredentialItemsAreTouched) {
  creds.put("0000AAAA", "a");
  creds.put("0000BBBB", "b");
  writeFile(path(), R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":3,"Devices":[)" +
                        devJson("0000AAAA", "A") + "," + devJson("0000BBBB", "B") + "," +
                        devJson("0000CCCC", "C") + "]}");
  auto s = make();
  s->load();
  EXPECT_EQ(creds.reads(), 3);
  creds.resetCounts();

  struct Step {
    const char* what;
    std::vector<deviceEntry> list;
    int writes, removes;
    std::map<std::string, std::string> after;
  };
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
    EXPECT_EQ(creds.reads(), 0);
    EXPECT_EQ(creds.writes(), st.writes);
    EXPECT_EQ(creds.removes(), st.removes);
    EXPECT_EQ(creds.items(), st.after);
  }
  EXPECT_TRUE(dialogs.take().empty());
}

TEST_F(SettingsTest, CredentialStoreFailureShowsTheSaveErrorAndIsRetried) {
  auto s = make();
  s->load();
  creds.failWith("the keyring is locked");
  s->setDevices({dev("0000ABCD", "Shack", "pw")});
  s->save();
  EXPECT_EQ(dialogs.take(), std::vector<std::string>{kSaveErr + "the keyring is locked"});
  // The file is written all the same, and the password stays in memory.
  EXPECT_EQ(bytes(), R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":3,"Devices":[)" +
                         devJson("0000ABCD", "Shack") + "]}");
  EXPECT_EQ(s->getDevices()[0].Password, "pw");

  creds.failWith("");
  creds.resetCounts();
  s->save();
  EXPECT_EQ(creds.writes(), 1);
  EXPECT_EQ(creds.items(), (std::map<std::string, std::string>{{"0000ABCD", "pw"}}));
  EXPECT_TRUE(dialogs.take().empty());
}

TEST_F(SettingsTest, UnreadableStoreItemGivesAnEmptyPassword) {
  writeFile(path(), R"({"Devices":[)" + devJson("0000ABCD", "A") + "]}");
  creds.put("0000ABCD", "pw");
  creds.failWith("no secret service");
  auto s = make();
  s->load();
  EXPECT_TRUE(dialogs.take().empty());
  EXPECT_EQ(s->getDevices(), std::vector<deviceEntry>{dev("0000ABCD", "A")});
}

TEST_F(SettingsTest, FolderThatCannotBeFormed) {
  settingsType s([] { return FolderResult{"", Error("can't find the home folder")}; }, creds);
  s.load();
  EXPECT_EQ(dialogs.take(), std::vector<std::string>{kLoadErr + "can't find the home folder"});
  EXPECT_EQ(s.getPTTLockModeTimeoutMin(), 3);
  s.setDevices({dev("0000ABCD", "A", "pw")});
  s.save();
  EXPECT_EQ(dialogs.take(),
            std::vector<std::string>{
                kSaveErr + "the settings file's location is not known: can't find the home "
                           "folder"});
  // The credential store is still brought in line.
  EXPECT_EQ(creds.items(), (std::map<std::string, std::string>{{"0000ABCD", "pw"}}));
}

// ---- failures that must not lose the user's file ----

TEST_F(SettingsTest, SaveFailingMidWayLeavesThePreviousFile) {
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
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ign, &old), 0);
  rlimit lim, saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  lim = saved;
  lim.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  s->save();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);

  auto shown = dialogs.take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].rfind(kSaveErr + "write ", 0), 0u) << shown[0];
  EXPECT_NE(shown[0].find("File too large"), std::string::npos) << shown[0];
  EXPECT_EQ(bytes(), before);
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"settings.json"});  // no temp left

  s->save();  // and with room again it goes through
  EXPECT_TRUE(dialogs.take().empty());
  EXPECT_NE(bytes(), before);
  auto back = make();
  back->load();
  EXPECT_EQ(back->getDevices().size(), 50u);
}

TEST_F(SettingsTest, SaveThatCannotReplaceTheFileLeavesWhatIsThere) {
  writeFile(path(), kDefaults);
  auto s = make();
  s->load();
  s->setPTTLockMode(true);
  // A directory where the file should be: the rename over it fails.
  std::filesystem::remove(path());
  ASSERT_EQ(::mkdir(path().c_str(), 0700), 0);
  writeFile(path() + "/inside", "keep");
  s->save();
  auto shown = dialogs.take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].rfind(kSaveErr + "rename ", 0), 0u) << shown[0];
  EXPECT_EQ(readFile(path() + "/inside"), "keep");
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"settings.json"});
}

// Runs f while opening any further file fails with EMFILE.
void withoutFreeDescriptors(const std::function<void()>& f) {
  rlimit saved, lim;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  lim = saved;
  lim.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  std::vector<int> fds;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fds.push_back(fd);
  int err = errno;
  f();
  for (int fd : fds) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(err, EMFILE);
}

TEST_F(SettingsTest, FileThatCannotBeOpenedIsNotDeleted) {
  const std::string content = R"({"PTTLockMode":true,"PTTLockModeTimeoutMin":8,"Devices":[)" +
                              devJson("0000ABCD", "Shack") + "]}";
  writeFile(path(), content);
  auto s = make();
  if (::geteuid() == 0) {
    // Root reads through any permission: run out of descriptors instead.
    withoutFreeDescriptors([&] { s->load(); });
  } else {
    ASSERT_EQ(::chmod(path().c_str(), 0), 0);
    s->load();
    ::chmod(path().c_str(), 0600);
  }
  EXPECT_TRUE(dialogs.take().empty());
  EXPECT_FALSE(s->getPTTLockMode());
  EXPECT_EQ(s->getPTTLockModeTimeoutMin(), 3);
  EXPECT_TRUE(s->getDevices().empty());
  EXPECT_EQ(bytes(), content);
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"settings.json"});
}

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
  EXPECT_EQ(dialogs.take(), std::vector<std::string>{kLoadErr + "Error parsing settings file"});
  EXPECT_EQ(readFile(path() + ".bad"), "{\"PTTLockMode\":tru");
  EXPECT_FALSE(fileExists(path()));
  s->save();
  EXPECT_EQ(bytes(), kDefaults);
}

TEST_F(SettingsTest, LargeFilesTheStoreWroteReadBack) {
  std::vector<deviceEntry> many;
  for (int i = 0; i < 2000; ++i)
    many.push_back(dev("1000" + std::to_string(1000 + i), std::string(100, 'n') + "&"));
  auto s = make();
  s->load();
  s->setDevices(many);
  s->save();
  ASSERT_GT(bytes().size(), 300000u);
  auto back = make();
  back->load();
  EXPECT_TRUE(dialogs.take().empty());
  EXPECT_EQ(back->getDevices(), many);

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
  GatedStore(CredentialStore& inner, std::string gated) : inner_(inner), gated_(std::move(gated)) {}
  void watch(settingsType* s) { s_ = s; }
  CredentialResult read(const std::string& a) override { return inner_.read(a); }
  CredentialResult write(const std::string& a, const std::string& pw) override {
    checkFree();
    {
      std::unique_lock lock(m_);
      order_.push_back(pw);
      if (pw == gated_) {
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
      }
    }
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
    if (s_->mutex.try_lock()) {
      s_->mutex.unlock();
    } else {
      held_ = true;
    }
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

  EXPECT_EQ(gated.order(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(creds.items(), (std::map<std::string, std::string>{{"0000AAAA", "second"}}));
  EXPECT_FALSE(gated.mutexWasHeld());
  EXPECT_TRUE(dialogs.take().empty());
}

// Holds the first information dialog until released; records all of them.
class GatedDialogs : public RecordingDialogs {
 public:
  std::shared_ptr<DialogHandle> showInfo(const std::string& title, const std::string& text,
                                         std::function<void()> f) override {
    {
      std::unique_lock lock(m_);
      ++count_;
      cv_.notify_all();
      if (count_ == 1) cv_.wait(lock, [&] { return open_; });
    }
    return RecordingDialogs::showInfo(title, text, std::move(f));
  }
  void waitCount(int n) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return count_ >= n; });
  }
  void release() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int count_ = 0;
  bool open_ = false;
};

TEST_F(SettingsTest, ALaterSaveWaitsForAnEarlierSavesCredentialSync) {
  // Save a is held up after writing (its error dialog) and before its sync;
  // save b, which wrote after it, must not sync first.
  GatedDialogs gate;
  setDialogs(&gate);
  GatedStore store(creds, "");
  std::string folder = dir.path();
  settingsType s([folder] { return FolderResult{folder, {}}; }, store);
  s.load();
  ASSERT_EQ(::mkdir(path().c_str(), 0700), 0);  // every file write fails

  s.setDevices({dev("0000AAAA", "A", "first")});
  std::thread a([&] { s.save(); });
  gate.waitCount(1);
  s.setDevices({dev("0000AAAA", "B", "second")});
  std::thread b([&] { s.save(); });
  gate.waitCount(2);  // b has written and is about to sync
  for (int i = 0; i < 50 && store.order().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(store.order().empty());
  gate.release();
  a.join();
  b.join();
  setDialogs(&dialogs);

  EXPECT_EQ(store.order(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(creds.items(), (std::map<std::string, std::string>{{"0000AAAA", "second"}}));
  EXPECT_EQ(gate.take().size(), 2u);
}

// A file write that takes as long as the test wants, recording what each
// write carried.
class SlowWriter {
 public:
  settingsType::fileWriter writer() {
    return [this](const std::string&, const std::string& bytes) {
      std::unique_lock lock(m_);
      written_.push_back(bytes);
      cv_.notify_all();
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
  SlowWriter slow;
  std::string folder = dir.path();
  settingsType s([folder] { return FolderResult{folder, {}}; }, creds, slow.writer());
  s.load();
  s.setPTTLockMode(true);
  s.setPTTLockModeTimeoutMin(7);
  std::thread a([&] { s.save(); });
  slow.waitWrites(1);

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
  if (waited) {
    slow.release();
    a.join();
    return;
  }

  // A newer save meanwhile: it writes after the stuck one, never before.
  s.setPTTLockModeTimeoutMin(9);
  std::thread b([&] { s.save(); });
  EXPECT_EQ(s.getPTTLockModeTimeoutMin(), 9);
  slow.release();
  a.join();
  b.join();
  EXPECT_EQ(reads.get(), (std::pair<bool, std::int64_t>{true, 7}));
  const auto w = slow.written();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_NE(w[0].find("\"PTTLockModeTimeoutMin\":7"), std::string::npos) << w[0];
  EXPECT_NE(w[1].find("\"PTTLockModeTimeoutMin\":9"), std::string::npos) << w[1];
  EXPECT_TRUE(dialogs.take().empty());
}

}  // namespace
}  // namespace kvn
