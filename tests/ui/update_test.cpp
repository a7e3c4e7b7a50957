// The self-update against the simulator's update-image service on
// 127.0.0.1: the check's log lines and offer, the download with its
// progress dialog, and the -U hand-over run as a real process.
#include "ui/update.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "build_config.h"
#include "sim/update_images.h"
#include "support/recording_dialogs.h"
#include "support/temp_dir.h"

// The process's environment, which runProcess copies into each child's.
extern char** environ;

namespace kvn {
namespace {

using namespace std::chrono_literals;
using sim::UpdateImageControls;
using sim::UpdateImageService;

// "kvn-link-app-<digits>.dmg": the name a download is saved under.
bool isImageName(std::string_view s) {
  // Needs at least one character between head and tail, all digits: "kvn-link-app-.dmg" fails the
  // length test, while "kvn-link-app-10.dmg" passes.
  constexpr std::string_view head = "kvn-link-app-", tail = ".dmg";
  if (s.size() <= head.size() + tail.size() || !s.starts_with(head) || !s.ends_with(tail))
    return false;
  const std::string_view digits = s.substr(head.size(), s.size() - head.size() - tail.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "opened <folder>/<image name>exit 0": what the opener stand-in wrote.
bool isOpenedImage(std::string_view s) {
  // Once head and tail are cut off, the rest must be a path whose last component, after the final
  // slash, is an image name; a bare name with no slash fails.
  constexpr std::string_view head = "opened ", tail = "exit 0";
  if (!s.starts_with(head) || !s.ends_with(tail)) return false;
  s = s.substr(head.size(), s.size() - head.size() - tail.size());
  const auto slash = s.rfind('/');
  return slash != std::string_view::npos && isImageName(s.substr(slash + 1));
}

// The only request a check sends; it names running version 12, so a record with Version 12 is the
// same version and 13 is newer.
const std::string listTarget =
    "/api/v1/images?Name=KVN-VERU-APP-MAC&Stage=stable&Limit=1&RunningVersion=12";
const std::string imageUrl = "/images/KVN-VERU-APP-MAC-13.dmg";
// Appended to every update error dialog expected in this file.
const std::string hint =
    "\n\nPlease download the new version of the app manually from maker.example.";

// The size as "1.2 MB", shown with a no-break space.
std::string offerLine(std::string size) {
  // Only the first space is replaced; size must contain one, or find gives npos and replace throws
  // std::out_of_range.
  size.replace(size.find(' '), 1, "\u00a0");
  return "Update available|A new version of the Korvane Zovo app is found (size: " + size +
         "). Do you want to update now?";
}

// Polls in real time, within a generous bound.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
  // The condition is tested before any sleep, so one that already holds returns true at once;
  // otherwise it is retried every 2 ms until bound has passed.
  for (auto end = std::chrono::steady_clock::now() + bound; !done();) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Returns the names in dir, sorted, without "." and ".."; a folder that can't be opened gives an
// empty list.
std::vector<std::string> listFolder(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What the download's progress dialog was told, in order: "show",
// "value:<percent>", "hide".
class FakeProgress : public ProgressBarDialogPort {
 public:
  // Every record goes through add under mutex_, as the download and its progress task call from
  // threads other than the test's.
  void Show() override { add("show"); }
  void Hide() override {
    // The callbacks are copied under the lock and run after it is released, newest first; a
    // callback that reads events would otherwise deadlock on the non-recursive mutex.
    std::vector<std::function<void()>> fs;
    {
      std::lock_guard g(mutex_);
      events_.push_back("hide");
      fs = closed_;
    }
    for (auto it = fs.rbegin(); it != fs.rend(); ++it) (*it)();
  }
  // Callbacks accumulate, and each registered one runs on every Hide, which is how the tests'
  // direct Hide() calls stand for a click on Cancel.
  void SetOnClosed(std::function<void()> f) override {
    std::lock_guard g(mutex_);
    closed_.push_back(std::move(f));
  }
  void SetValue(double percent) override {
    char text[32];
    // %g drops trailing zeros, so 100 is recorded as "value:100" and 0 as "value:0", the forms the
    // tests look for.
    std::snprintf(text, sizeof text, "value:%g", percent);
    add(text);
  }
  std::vector<std::string> events() const {
    std::lock_guard g(mutex_);
    return events_;
  }
  bool has(const std::string& event) const {
    auto e = events();
    return std::find(e.begin(), e.end(), event) != e.end();
  }

 private:
  void add(std::string e) {
    std::lock_guard g(mutex_);
    events_.push_back(std::move(e));
  }
  // Mutable so the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::function<void()>> closed_;
};

// Fixture for a selfUpdateType whose log, progress dialogs and exit are captured in members
// instead of reaching a screen or ending the process. Confirmations and messages go to dialogs as
// "Title|text" lines. Tests needing another option take options(), change it and call setOptions
// again.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { update.setOptions(options()); }
  // Waits for any task still running, so none touches the members after the test.
  void TearDown() override { update.awaitTasks(); }

  selfUpdateOptions options() {
    selfUpdateOptions o;
    o.baseUrl = server.baseUrl();
    o.makerSite = "maker.example";
    o.tempDir = temp.path();
    o.log = [this](const std::string& line) {
      std::lock_guard g(mutex);
      logs.push_back(line);
    };
    // Each progress dialog the update asks for becomes a FakeProgress kept in progress, with its
    // title in titles; lastProgress returns the newest.
    o.newProgress = [this](const std::string& title) {
      auto p = std::make_shared<FakeProgress>();
      std::lock_guard g(mutex);
      titles.push_back(title);
      progress.push_back(p);
      return p;
    };
    // Recorded instead of ending the test process; a download that is opened ends in exit(0).
    o.exit = [this](int status) {
      std::lock_guard g(mutex);
      exits.push_back(status);
    };
    return o;
  }
  void set(const UpdateImageControls& c) { server.service().setControls(c); }
  // The check, run to its end.
  void check() {
    // versionCheck returns before its task ends; awaiting the task makes the log and dialogs
    // complete before the caller reads them.
    update.versionCheck();
    update.awaitTasks();
  }
  std::vector<std::string> logLines() {
    std::lock_guard g(mutex);
    return logs;
  }
  std::vector<int> exitCalls() {
    std::lock_guard g(mutex);
    return exits;
  }
  std::shared_ptr<FakeProgress> lastProgress() {
    std::lock_guard g(mutex);
    return progress.empty() ? nullptr : progress.back();
  }
  std::vector<std::string> tempFiles() { return listFolder(temp.path()); }

  sim::UpdateImageServer server;
  test::TempDir temp;
  test::ScopedRecordingDialogs dialogs;
  std::mutex mutex;
  std::vector<std::string> logs, titles;
  std::vector<std::shared_ptr<FakeProgress>> progress;
  std::vector<int> exits;
  // Declared last so it is destroyed first, before the server and folder its options point at.
  selfUpdateType update{{}};
};

// --- texts ---

TEST(SizeText, UnitsOfAThousandWithOneDecimalBelowTen) {
  // Units step by 1000, and values under ten keep one decimal with halves rounding up: 1049 gives
  // 1.0 kB and 1050 gives 1.1 kB. 9950 rounds to 10 and loses its decimal, and 999999 stays 1000
  // kB rather than becoming 1.0 MB.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {9, "9 B"},
      {10, "10 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {1049, "1.0 kB"},
      {1050, "1.1 kB"},
      {9949, "9.9 kB"},
      {9950, "10 kB"},
      {999999, "1000 kB"},
      {1234567, "1.2 MB"},
      {9960000, "10 MB"},
      {123456789, "124 MB"},
      {122450000, "122 MB"},
      {1000000000, "1.0 GB"},
  };
  for (auto& [bytes, text] : cases) EXPECT_EQ(sizeText(bytes), text) << bytes;
}

TEST(ImagePath, OnlyAPathOnTheServiceItself) {
  // A path on the service itself starts with one slash and may carry a query or percent escapes.
  // Rejected are empty or relative paths, a leading double slash, backslashes, "@", ".." segments,
  // blanks, control characters, full URLs and a leading "?".
  for (const char* good : {"/images/a.dmg", "/a", "/a/b.c-d_e~f?x=1", "/%40x"})
    EXPECT_TRUE(isImagePath(good)) << good;
  for (const char* bad :
       {"", "images/a.dmg", "//evil.example/a", "@evil.example/a", "/a@b", "/a\\b", "\\\\evil/a",
        "/a/../b", "/..", "/a b", "/a\tb", "/a\nb", "/a\x7f", "http://evil.example/a", "?/a"})
    EXPECT_FALSE(isImagePath(bad)) << bad;
}

// --- the check ---

std::string record(const std::string& name, const std::string& version, const std::string& size,
                   const std::string& url = "\"/images/x.dmg\"") {
  // name, version and size are spliced in as raw JSON, so callers quote strings themselves and an
  // unquoted 12.5 stays a JSON number.
  return "{\"Name\":" + name + ",\"Version\":" + version + ",\"Size\":" + size + ",\"URL\":" + url +
         "}";
}

UpdateImageControls listOf(const std::string& body) {
  UpdateImageControls c;
  c.listBody = body;
  return c;
}

// A list of one record.
UpdateImageControls single(const std::string& name, const std::string& version,
                           const std::string& size, const std::string& url = "\"/images/x.dmg\"") {
  return listOf("[" + record(name, version, size, url) + "]");
}

UpdateImageControls offering(const std::string& version) {
  UpdateImageControls c;
  c.version = version;
  return c;
}

TEST_F(UpdateTest, CheckLogsEveryFailureAndOffersOnlyANewerImage) {
  const std::string name = "\"KVN-VERU-APP-MAC\"";
  UpdateImageControls foreign = offering("13");
  foreign.foreignUrl = true;
  UpdateImageControls failing;
  failing.status = 500;
  // Each case sets the service's list reply and names the one log line and the one offer expected,
  // or none. By the cases, keys match in any case, extra keys are ignored, and a leading "+" is
  // accepted. Only the first record is compared by name, but a later record that fails to decode
  // still fails the check.
  struct Case {
    const char* what;
    UpdateImageControls controls;
    std::string log;    // "": none
    std::string offer;  // "": none
  } cases[] = {
      {"the same version", offering("12"), "", ""},
      {"an older one", offering("-3"), "", ""},
      {"a newer one", offering("13"), "", offerLine("8.0 MB")},
      {"a sign and any key case",
       listOf("[{\"name\":" + name + ",\"VERSION\":\"+13\",\"size\":1234567,\"url\":\"/x.dmg\"," +
              "\"Other\":[1]}]"),
       "", offerLine("1.2 MB")},
      {"nine bytes", single(name, "\"13\"", "9"), "", offerLine("9 B")},
      {"12.5 as text", single(name, "\"12.5\"", "100"),
       "can't check for new version, error parsing version", ""},
      {"a blank in the version", single(name, "\" 13\"", "100"),
       "can't check for new version, error parsing version", ""},
      {"12.5 as a number", single(name, "12.5", "100"),
       "can't check for new version, error parsing response", ""},
      {"the match in second place",
       listOf("[" + record("\"KVN-OTHER\"", "\"13\"", "100") + "," + record(name, "\"13\"", "100") +
              "]"),
       "can't check for new version, invalid image name", ""},
      {"the name in another case", single("\"kvn-veru-app-mac\"", "\"13\"", "9"),
       "can't check for new version, invalid image name", ""},
      {"a later record that does not decode",
       listOf("[" + record(name, "\"13\"", "9") + "," + record(name, "13", "9") + "]"),
       "can't check for new version, error parsing response", ""},
      {"an empty array", listOf("[]"), "can't check for new version, empty response", ""},
      {"null", listOf("null"), "can't check for new version, empty response", ""},
      {"not JSON", listOf("<html>maintenance</html>"),
       "can't check for new version, error parsing response", ""},
      {"an object", listOf(record(name, "\"13\"", "9")),
       "can't check for new version, error parsing response", ""},
      {"a size as text", single(name, "\"13\"", "\"9\""),
       "can't check for new version, error parsing response", ""},
      {"a size with a fraction", single(name, "\"13\"", "1.5"),
       "can't check for new version, error parsing response", ""},
      {"a size of 0", single(name, "\"13\"", "0"),
       "can't check for new version, error parsing response", ""},
      {"a negative size", single(name, "\"13\"", "-1"),
       "can't check for new version, error parsing response", ""},
      {"a URL naming another host", foreign, "can't check for new version, error parsing response",
       ""},
      {"a URL to another scheme", single(name, "\"13\"", "9", "\"//evil.example/x.dmg\""),
       "can't check for new version, error parsing response", ""},
      {"a URL going up", single(name, "\"13\"", "9", "\"/a/../../x.dmg\""),
       "can't check for new version, error parsing response", ""},
      {"a URL with a line break", single(name, "\"13\"", "9", "\"/a\\nb\""),
       "can't check for new version, error parsing response", ""},
      // The Part's rules come first; the download's own rules on Size and
      // URL only for an image that would be offered.
      {"the same version without Size or URL",
       listOf("[{\"Name\":" + name + ",\"Version\":\"12\"}]"), "", ""},
      {"an older version with an unsafe URL", single(name, "\"11\"", "-1", "\"//evil.example/x\""),
       "", ""},
      {"another name without Size", listOf("[{\"Name\":\"KVN-OTHER\",\"Version\":\"13\"}]"),
       "can't check for new version, invalid image name", ""},
      {"a version that is no number, without URL",
       listOf("[{\"Name\":" + name + ",\"Version\":\"x\",\"Size\":9}]"),
       "can't check for new version, error parsing version", ""},
      {"a newer version without URL",
       listOf("[{\"Name\":" + name + ",\"Version\":\"13\",\"Size\":9}]"),
       "can't check for new version, error parsing response", ""},
      {"a status of 500", failing, "can't check for new version: 500 Internal Server Error", ""},
      {"a reply over 1 MiB", listOf("[" + std::string(checkReplyLimit, ' ') + "]"),
       "can't check for new version, error reading response", ""},
  };
  // The cases share one server and one update; each check runs to its end before the next case
  // starts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set(c.controls);
    // Each check must add exactly one request, and that request must be listTarget.
    const size_t before = server.service().targets().size();
    // No task is running here, as the previous check was awaited, so logs is cleared without the
    // mutex.
    logs.clear();
    // Drops whatever the previous case recorded.
    dialogs.take();
    check();
    const auto targets = server.service().targets();
    ASSERT_EQ(targets.size(), before + 1);
    EXPECT_EQ(targets.back(), listTarget);
    EXPECT_EQ(logLines(),
              c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
    EXPECT_EQ(dialogs.take(),
              c.offer.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.offer});
  }
  // Offers alone never create a file, so the folder stays empty through every case.
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(UpdateTest, CheckThatCannotBeSentOrReachedLogsTheBareLine) {
  selfUpdateOptions o = options();
  // A scheme the update can't send on; the second check uses a port whose server has been stopped.
  o.baseUrl = "ftp://updates.example";
  update.setOptions(o);
  check();
  {
    // A port nothing listens on any more.
    sim::UpdateImageServer gone;
    // baseUrl is taken while the server lives; after stop, nothing listens there.
    o.baseUrl = gone.baseUrl();
    gone.stop();
  }
  update.setOptions(o);
  check();
  // Neither failure adds a reason to the line, unlike a status or parse error.
  EXPECT_EQ(logLines(), (std::vector<std::string>{"can't check for new version",
                                                  "can't check for new version"}));
  EXPECT_TRUE(dialogs.lines().empty());
}

TEST_F(UpdateTest, CheckGivesUpAtItsDeadlineAndLogsTheTimeoutAlone) {
  // Time passes on this clock only through advance, so the deadline is reached exactly when the
  // test says.
  FakeClock clock;
  selfUpdateOptions o = options();
  o.clock = &clock;
  update.setOptions(o);
  UpdateImageControls c = offering("13");
  c.delay = 1h;  // until the server stops
  set(c);
  update.versionCheck();
  // The request must have arrived and the check must be sleeping on the clock before time moves;
  // advancing earlier could pass before the deadline was set.
  ASSERT_TRUE(server.service().awaitHits(1, 10s));
  ASSERT_TRUE(clock.awaitSleepers(1));
  // One millisecond short of the 15 s deadline; the real 50 ms sleep gives the task time to log
  // too early if it would.
  clock.advance(15s - 1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(logLines().empty()) << "not before 15 s";
  // This reaches 15 s, so the check gives up and its task ends.
  clock.advance(1ms);
  update.awaitTasks();
  EXPECT_EQ(logLines(), (std::vector<std::string>{"can't check for new version, timeout"}));
  EXPECT_TRUE(dialogs.lines().empty());
}

TEST_F(UpdateTest, YesDownloadsTheOfferAndNoLeavesEverythingAlone) {
  UpdateImageControls c = offering("13");
  c.size = 200000;
  set(c);
  dialogs.setConfirmAnswer(false);
  check();
  EXPECT_EQ(dialogs.take(), (std::vector<std::string>{offerLine("200 kB")}));
  // With No, only the list was fetched, and no image was requested.
  EXPECT_EQ(server.service().targets(), (std::vector<std::string>{listTarget}));
  EXPECT_TRUE(tempFiles().empty());
  EXPECT_TRUE(exitCalls().empty());

  std::vector<std::string> opened;
  selfUpdateOptions o = options();
  // Records the path instead of starting an opener, and reports success so the update calls exit.
  o.open = [&](const std::string& path, bool& started) {
    opened.push_back(path);
    started = true;
    return Error();
  };
  update.setOptions(o);
  dialogs.setConfirmAnswer(true);
  check();  // the download's task counts too
  EXPECT_EQ(server.service().targets().back(), imageUrl);
  EXPECT_EQ(exitCalls(), std::vector<int>{0});
  ASSERT_EQ(tempFiles().size(), 1u);
  // The opened path is the single file left in the temporary folder.
  EXPECT_EQ(opened, (std::vector<std::string>{temp.file(tempFiles()[0])}));
  EXPECT_EQ(test::readFile(opened[0]), UpdateImageService::imageBytes(0, 200000));
}

// --- the download ---

// An opener on PATH that writes its arguments to a file, one a line, then
// runs the shell lines given.
class OpenerStub {
 public:
  // Writes a shell script named xdg-open into its own folder and puts that folder first on PATH,
  // so the update finds it before any real opener. The script writes a .part file and renames it
  // to .args, so args() never reads a half-written list, then runs the given lines. The destructor
  // restores the old PATH.
  explicit OpenerStub(const std::string& then = "") {
    test::writeFile(
        dir.file("xdg-open"),
        "#!/bin/sh\nprintf '%s\\n' \"$@\" >\"$0.part\" && mv \"$0.part\" \"$0.args\"\n" + then +
            "\n");
    chmod(dir.file("xdg-open").c_str(), 0755);
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    setenv("PATH", (dir.path() + ":" + oldPath_).c_str(), 1);
  }
  ~OpenerStub() { setenv("PATH", oldPath_.c_str(), 1); }
  // The arguments it was started with, once it has run.
  std::string args() {
    // Waits up to ten seconds for the rename, then reads the list.
    eventually([&] { return test::fileExists(dir.file("xdg-open.args")); });
    return test::readFile(dir.file("xdg-open.args"));
  }

 private:
  test::TempDir dir;
  std::string oldPath_;
};

// No open hook is set, so the update starts the xdg-open found on PATH, which here is the stub.
TEST_F(UpdateTest, DownloadKeepsExactlyTheImageAndOpensItWithTheOpenerAlone) {
  OpenerStub opener;
  UpdateImageControls c = offering("13");
  c.size = 3000000;
  set(c);
  update.versionUpgrade(c.size, imageUrl);
  EXPECT_EQ(exitCalls(), std::vector<int>{0});
  EXPECT_TRUE(dialogs.lines().empty());
  const auto files = tempFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(isImageName(files[0])) << files[0];
  const std::string path = temp.file(files[0]);
  EXPECT_EQ(opener.args(), path + "\n");
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  // The image is readable and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(test::readFile(path) == UpdateImageService::imageBytes(0, 3000000));
  EXPECT_EQ(titles, std::vector<std::string>{"Downloading update..."});
  auto events = lastProgress()->events();
  // There must be at least show, a final value and hide; the values in between depend on timing.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), "show");
  EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
            (std::vector<std::string>{"value:100", "hide"}));
}

// Names already taken in the shared folder, by a file or by a link to
// someone else's file, are passed over: neither is followed, truncated or
// written, and the image goes under a fresh name.
TEST_F(UpdateTest, TakenTemporaryNamesAreNeitherFollowedNorOverwritten) {
  OpenerStub opener;
  test::TempDir elsewhere;
  const std::string victim = elsewhere.file("victim");
  test::writeFile(victim, "not yours");
  // Numbers 7, 8 and 9 are taken by a link to an existing file, a regular file and a link to a
  // missing file. The counter from tempNumber starts at 7, so the update must pass over all three
  // and use 10.
  ASSERT_EQ(symlink(victim.c_str(), temp.file("kvn-link-app-7.dmg").c_str()), 0);
  test::writeFile(temp.file("kvn-link-app-8.dmg"), "someone's");
  ASSERT_EQ(symlink(elsewhere.file("absent").c_str(), temp.file("kvn-link-app-9.dmg").c_str()), 0);
  selfUpdateOptions o = options();
  // Shared so the count carries on through any copies of the function the options make.
  auto numbers = std::make_shared<std::uint32_t>(7);
  o.tempNumber = [numbers] { return (*numbers)++; };
  update.setOptions(o);
  UpdateImageControls c = offering("13");
  c.size = 1000;
  set(c);
  update.versionUpgrade(c.size, imageUrl);
  EXPECT_EQ(exitCalls(), std::vector<int>{0});
  EXPECT_EQ(test::readFile(victim), "not yours");
  EXPECT_EQ(test::readFile(temp.file("kvn-link-app-8.dmg")), "someone's");
  // Creating the file through the dangling link would have made this target exist.
  EXPECT_FALSE(test::fileExists(elsewhere.file("absent")));
  EXPECT_EQ(opener.args(), temp.file("kvn-link-app-10.dmg") + "\n");
  EXPECT_TRUE(test::readFile(temp.file("kvn-link-app-10.dmg")) ==
              UpdateImageService::imageBytes(0, 1000));
}

TEST_F(UpdateTest, OpenerThatFailsKeepsTheImageAndTellsWhereItIs) {
  // The stub reports on standard error and exits 3; the update shows that text in its dialog and
  // keeps the image.
  OpenerStub opener("echo \"xdg-open: no method available for opening '$1'\" >&2; exit 3");
  UpdateImageControls c = offering("13");
  c.size = 300000;
  set(c);
  update.versionUpgrade(c.size, imageUrl);
  EXPECT_TRUE(exitCalls().empty()) << "the program goes on";
  const auto files = tempFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string path = temp.file(files[0]);
  EXPECT_EQ(opener.args(), path + "\n");
  EXPECT_TRUE(test::readFile(path) == UpdateImageService::imageBytes(0, 300000));
  EXPECT_EQ(dialogs.take(), std::vector<std::string>{
                                "Update error|Can't open the update image: xdg-open: no method "
                                "available for opening '" +
                                path + "'.\n\nThe image is kept at " + path + "." + hint});
}

TEST_F(UpdateTest, DialogHidesOnlyAfterTheProgressTaskTookTheCount) {
  // The progress task sleeps on this clock between polls, so the test decides when it polls again.
  FakeClock clock;
  selfUpdateOptions o = options();
  o.clock = &clock;
  o.open = [](const std::string&, bool& started) {
    started = true;
    return Error();
  };
  update.setOptions(o);
  UpdateImageControls c = offering("13");
  c.size = 400000;
  c.rate = 2000000;  // the progress task is surely polling before the end
  set(c);
  std::thread download([&] { update.versionUpgrade(c.size, imageUrl); });
  // The whole body is on disk while the progress task sleeps.
  ASSERT_TRUE(eventually([&] {
    auto files = tempFiles();
    struct stat st;
    return files.size() == 1 && stat(temp.file(files[0]).c_str(), &st) == 0 && st.st_size == c.size;
  }));
  // With the body complete, the progress task is asleep on the clock; the real 50 ms gives any
  // early hide time to show up.
  ASSERT_TRUE(clock.awaitSleepers(1));
  std::this_thread::sleep_for(50ms);
  auto p = lastProgress();
  EXPECT_FALSE(p->has("hide")) << "hidden before the progress task took the count";
  // Each step is the task's next poll; the count goes at one of them.
  for (int polls = 0; polls < 50; ++polls) {
    // Either the dialog is hidden or the task is back asleep for its next poll before the clock
    // moves again.
    ASSERT_TRUE(eventually([&] { return p->has("hide") || clock.sleepers() == 1; }));
    if (p->has("hide")) break;
    // Moves the clock 100 ms to wake the sleeping task for its next poll.
    clock.advance(100ms);
  }
  download.join();
  auto events = p->events();
  EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
            (std::vector<std::string>{"value:100", "hide"}));
  EXPECT_EQ(exitCalls(), std::vector<int>{0});
}

TEST_F(UpdateTest, FailedDownloadsShowTheirSentenceAndLeaveNoFile) {
  // Where base address + "@host:port/..." would lead.
  sim::UpdateImageServer elsewhere("127.0.0.2");
  UpdateImageControls base = offering("13");
  base.size = 300000;
  // Returns a copy of base with one change applied.
  auto with = [&](auto change) {
    UpdateImageControls c = base;
    change(c);
    return c;
  };
  struct Case {
    const char* what;
    UpdateImageControls controls;
    std::string url;
    std::string sentence;
    // False only where the URL is refused before any request is made.
    bool progressShown;
  } cases[] = {
      {"a status of 404", with([](auto& c) { c.imageStatus = 404; }), imageUrl,
       "Can't download the update file: 404 Not Found.", true},
      {"a short body", with([](auto& c) { c.shortBy = 1000; }), imageUrl,
       "Can't download the update file: size mismatch.", true},
      {"a long body", with([](auto& c) { c.longBy = 1; }), imageUrl,
       "Can't download the update file: size mismatch.", true},
      {"a stalled body", with([](auto& c) { c.stallAfter = 70000; }), imageUrl,
       "Can't download the update file: no data for 300\u00a0ms.", true},
      // A line every 20 ms for 2 s: never silent for the idle limit.
      {"a head that trickles in", with([](auto& c) {
         c.headLineGap = 20ms;
         c.headFillerLines = 100;
       }),
       imageUrl, "Can't download the update file: no complete reply within 300\u00a0ms.", true},
      {"a URL naming another host", base, "@" + elsewhere.baseUrl().substr(7) + imageUrl,
       "Can't download the update file.", false},
  };
  selfUpdateOptions o = options();
  // A short limit, so the stalled body and the trickling head fail within the test.
  o.idleTimeout = 300ms;
  o.open = [](const std::string&, bool& started) {
    started = true;
    return Error();
  };
  update.setOptions(o);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set(c.controls);
    const size_t before = server.service().targets().size();
    // Cleared so lastProgress sees only this case's dialog.
    progress.clear();
    update.versionUpgrade(c.controls.size, c.url);
    EXPECT_EQ(dialogs.take(), std::vector<std::string>{"Update error|" + c.sentence + hint});
    EXPECT_TRUE(tempFiles().empty());
    EXPECT_TRUE(exitCalls().empty());
    // Only the cases using imageUrl reach the service, with one request each.
    EXPECT_EQ(server.service().targets().size(), before + (c.url == imageUrl ? 1 : 0));
    EXPECT_TRUE(elsewhere.service().targets().empty());
    auto p = lastProgress();
    EXPECT_EQ(p != nullptr, c.progressShown);
    if (p) {
      // Every dialog that was shown ends hidden.
      EXPECT_EQ(p->events().back(), "hide");
    }
  }
}

TEST_F(UpdateTest, RedirectsAreNotFollowed) {
  set(offering("13"));
  // Sends everything on to the real service.
  sim::HttpServer redirector("127.0.0.1", 0, [&](const sim::HttpRequest& r) {
    sim::HttpResponse moved;
    moved.status = 302;
    moved.headers = {{"Location", server.baseUrl() + r.target}};
    return moved;
  });
  selfUpdateOptions o = options();
  o.baseUrl = redirector.baseUrl();
  update.setOptions(o);
  check();
  update.versionUpgrade(8000000, imageUrl);
  // The 302 is reported as the check's status, not followed.
  EXPECT_EQ(logLines(), std::vector<std::string>{"can't check for new version: 302 Found"});
  EXPECT_EQ(dialogs.take(), std::vector<std::string>{
                                "Update error|Can't download the update file: 302 Found." + hint});
  // Neither the check nor the download reached the real service.
  EXPECT_TRUE(server.service().targets().empty());
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(UpdateTest, DownloadStepsThatFailBeforeOrAfterTheCopy) {
  selfUpdateOptions o = options();
  // The folder doesn't exist, so the temporary file can't be created and the download stops before
  // any request.
  o.tempDir = temp.file("missing");
  update.setOptions(o);
  update.versionUpgrade(9, imageUrl);
  EXPECT_TRUE(server.service().targets().empty()) << "nothing fetched without a file";

  {
    // The address is kept after stop, so the second download reaches nothing.
    sim::UpdateImageServer gone;
    o = options();
    o.baseUrl = gone.baseUrl();
    gone.stop();
  }
  update.setOptions(o);
  update.versionUpgrade(9, imageUrl);

  const char* path = std::getenv("PATH");
  const std::string oldPath = path ? path : "";
  test::TempDir empty;
  // An empty PATH leaves the update no opener to start.
  setenv("PATH", empty.path().c_str(), 1);  // no opener to be found
  update.setOptions(options());
  set(offering("13"));
  update.versionUpgrade(8000000, imageUrl);
  // PATH is restored right after the call, before any expectation is checked.
  setenv("PATH", oldPath.c_str(), 1);

  // One dialog for each failure, in the order of the three calls.
  EXPECT_EQ(dialogs.take(),
            (std::vector<std::string>{
                "Update error|Can't create temporary file for upgrading." + hint,
                "Update error|Can't download the update file." + hint,
                "Update error|Can't open the update image: can't start xdg-open: No such file or "
                "directory." +
                    hint,
            }));
  // Unlike an opener that starts and fails, one that can't be started leaves no image behind.
  EXPECT_TRUE(tempFiles().empty());
  EXPECT_TRUE(exitCalls().empty());
}

TEST_F(UpdateTest, CancelStopsTheDownloadDeletesTheFileAndShowsNothing) {
  UpdateImageControls c = offering("13");
  c.size = 5000000;
  c.rate = 500000;  // ten seconds unless cancelled
  set(c);
  const auto started = std::chrono::steady_clock::now();
  std::thread user([&] {
    ASSERT_TRUE(eventually([&] {
      auto p = lastProgress();
      if (!p) return false;
      auto e = p->events();
      return std::any_of(e.begin(), e.end(), [](const std::string& v) {
        // Waits for a value above 0 so the cancel comes in mid-body.
        return v.starts_with("value:") && v != "value:0";
      });
    }));
    lastProgress()->Hide();  // what "Cancel" does
  });
  update.versionUpgrade(c.size, imageUrl);
  user.join();
  // Far less than the ten seconds the full body would take.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // A cancel shows no error dialog.
  EXPECT_TRUE(dialogs.lines().empty());
  EXPECT_TRUE(tempFiles().empty());
  EXPECT_TRUE(exitCalls().empty()) << "the program goes on";
}

TEST_F(UpdateTest, ProgressAndItsCancelComeBeforeTheImagesHead) {
  UpdateImageControls c = offering("13");
  c.headLineGap = 50ms;  // the head takes a minute
  c.headFillerLines = 1200;
  set(c);
  std::atomic<bool> cancelled{false};
  std::thread user([&] {
    // Cancels as soon as the dialog is shown; if it never is, stopping the server ends the
    // download so the test can finish.
    if (eventually([&] {
          auto p = lastProgress();
          return p && p->has("show");
        })) {
      lastProgress()->Hide();  // what "Cancel" does
      cancelled = true;
    } else {
      server.stop();  // ends the download
    }
  });
  const auto started = std::chrono::steady_clock::now();
  update.versionUpgrade(c.size, imageUrl);
  user.join();
  // The dialog was shown, and cancelled, while the head was still coming in.
  EXPECT_TRUE(cancelled) << "no progress dialog before the head";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(dialogs.lines().empty());
  EXPECT_TRUE(tempFiles().empty());
  EXPECT_TRUE(exitCalls().empty());
}

// --- the hand-over, as a real process ---

std::string helperBinary() {
  // KVN_BINARY_DIR names the build folder; without it, the path is taken relative to the working
  // folder.
  const char* dir = std::getenv("KVN_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/tests/kvn-handover-helper";
}

struct Exit {
  // Stays -1 when the process could not be started.
  int status = -1;
  std::string out;
};

// Runs argv with stdout to a file, the environment plus extra, to its end.
Exit runProcess(const std::vector<std::string>& argv, const std::string& outFile,
                const std::vector<std::string>& extra = {}) {
  // The extra entries come first, then every entry of the current environment.
  std::vector<std::string> env(extra);
  for (char** e = environ; *e; ++e) env.push_back(*e);
  // Builds the null-terminated char* array the spawn call needs; the pointers point into v, so v
  // must outlive the spawn.
  auto ptrs = [](std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  };
  std::vector<std::string> args(argv);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output goes to outFile, created or truncated with mode 0600.
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // posix_spawnp searches PATH for args[0], so tools such as unshare and setpriv are found by
  // name.
  int rc = posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, ptrs(args).data(), ptrs(env).data());
  posix_spawn_file_actions_destroy(&fa);
  Exit out;
  // A failed spawn returns status -1 and empty output.
  if (rc != 0) return out;
  int st = 0;
  waitpid(pid, &st, 0);
  // A child killed by a signal is reported as 128 plus the signal number, as shells do.
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  out.out = test::readFile(outFile);
  return out;
}

class HandOverTest : public ::testing::Test {
 protected:
  // The helper is copied to old-app in the test's folder, so the hand-over replaces and starts
  // copies and never the built helper itself.
  void SetUp() override {
    ASSERT_TRUE(test::fileExists(helperBinary())) << helperBinary();
    test::writeFile(app, test::readFile(helperBinary()));
    chmod(app.c_str(), 0755);
  }
  // The dialog line the hand-over prints, with the maker's site taken from the build
  // configuration.
  std::string errorText(const std::string& sentence) {
    return "Update error|" + sentence +
           "\n\nPlease download the new version of the app manually from " + build::makerSite + ".";
  }
  test::TempDir dir;
  const std::string app = dir.file("old-app");  // the running copy
};

TEST_F(HandOverTest, ReplacesDstAndStartsItWithTheOldPath) {
  const std::string running = test::readFile(app);
  // Any name the system takes, up to its limit of 255 bytes.
  for (const std::string& name : {std::string("app"), std::string(255, 'a')}) {
    SCOPED_TRACE(name.size());
    // A separate folder for each name, so the listing check sees only that folder.
    const std::string folder = dir.file("in-" + std::to_string(name.size()));
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string dst = folder + "/" + name;
    const std::string record = folder + ".record";
    test::writeFile(dst, "the installed version");
    chmod(dst.c_str(), 0755);
    // KVN_HANDOVER_RECORD tells the started copy where to write its arguments.
    Exit e = runProcess({app, "-U", dst}, folder + ".out", {"KVN_HANDOVER_RECORD=" + record});
    EXPECT_EQ(e.status, 0) << e.out;
    EXPECT_EQ(e.out, "");
    // The started copy may write the record after the hand-over has exited, so the test waits for
    // it.
    ASSERT_TRUE(eventually([&] { return test::fileExists(record); }));
    // The new copy is started with -u and the old app's path, one per line.
    EXPECT_EQ(test::readFile(record), "-u\n" + app + "\n");
    EXPECT_TRUE(test::readFile(dst) == running);
    struct stat st;
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    // The replaced file ends with mode 0700, whatever dst had before (0755 here).
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Only the replaced file is left, with no temporary copy beside it.
    EXPECT_EQ(listFolder(folder), std::vector<std::string>{name});
  }
}

TEST_F(HandOverTest, RefusesToReplaceTheRunningExecutable) {
  // Its "-u" would delete the only copy.
  const std::string link = dir.file("hard-link");
  ASSERT_EQ(::link(app.c_str(), link.c_str()), 0);
  struct stat before;
  ASSERT_EQ(stat(app.c_str(), &before), 0);
  // The same file three ways: its own path, a path through "./", and a hard link sharing its
  // inode.
  for (const std::string& dst : {app, dir.path() + "/./old-app", link}) {
    SCOPED_TRACE(dst);
    const std::string record = dir.file("record");
    Exit e = runProcess({app, "-U", dst}, dir.file("out"), {"KVN_HANDOVER_RECORD=" + record});
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.out, errorText("Can't update the current version of the app: the file to update "
                               "is this app itself."));
    EXPECT_FALSE(test::fileExists(record)) << "the copy was started";
    struct stat after;
    ASSERT_EQ(stat(app.c_str(), &after), 0);
    // The same inode means the file was not replaced by another, and the same nanoseconds of
    // modification time mean it was not written.
    EXPECT_EQ(after.st_ino, before.st_ino) << "replaced";
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "written";
    // No file was added to the folder.
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"hard-link", "old-app", "out"}));
  }
}

TEST_F(HandOverTest, UnwritableFolderGivesTheDialogAndStatusOneAfterOk) {
  const std::string ro = dir.file("ro");
  ASSERT_EQ(mkdir(ro.c_str(), 0700), 0);
  test::writeFile(ro + "/app", "the installed version");
  // The folder is made read-only, so no file can be created or renamed in it.
  ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
  std::vector<std::string> argv{app, "-U", ro + "/app"};
  // Root writes anywhere unless it gives up overriding permissions.
  if (geteuid() == 0)
    argv.insert(argv.begin(), {"setpriv", "--bounding-set=-dac_override,-dac_read_search"});
  Exit e = runProcess(argv, dir.file("out"));
  // Restored right away so the temporary folder can be removed even if a check fails.
  chmod(ro.c_str(), 0700);
  // -1 means the spawn failed, for example when setpriv is not on PATH.
  ASSERT_NE(e.status, -1) << "could not start " << argv[0];
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.out, errorText("Can't update the current version of the app: Permission denied."));
  EXPECT_EQ(test::readFile(ro + "/app"), "the installed version");
  EXPECT_EQ(listFolder(ro), std::vector<std::string>{"app"});
}

TEST_F(HandOverTest, CopyThatRunsOutOfSpaceLeavesTheOldDstIntact) {
  struct stat st;
  ASSERT_EQ(stat(app.c_str(), &st), 0);
  // The helper must be larger than 1 MiB so its copy can't fit in the 256 kB mount.
  ASSERT_GT(st.st_size, 1 << 20) << "the copy must fail part way";
  const std::string small = dir.file("small");
  ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
  // A 256 kB tmpfs in a mount namespace of its own; the results are taken
  // out before it goes.
  const std::string script = R"(
    mount -t tmpfs -o size=256k tmpfs "$1" || exit 0
    printf 'the installed version' >"$1/app"
    "$2" -U "$1/app" >"$3/out"
    echo $? >"$3/status"
    cat "$1/app" >"$3/after"
    ls -A "$1" >"$3/listing")";
  // Without root, -r maps the user to root inside a new user namespace so the mount is allowed.
  const std::vector<std::string> unshare = geteuid() == 0
                                               ? std::vector<std::string>{"unshare", "-m"}
                                               : std::vector<std::string>{"unshare", "-r", "-m"};
  std::vector<std::string> argv(unshare);
  // "sh" fills $0; small, app and dir.path() become $1, $2 and $3.
  argv.insert(argv.end(), {"sh", "-c", script, "sh", small, app, dir.path()});
  runProcess(argv, dir.file("unshare.out"));
  // The script exits before writing status when the mount fails.
  if (!test::fileExists(dir.file("status"))) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(test::readFile(dir.file("status")), "1\n");
  EXPECT_EQ(test::readFile(dir.file("out")),
            errorText("Can't update the current version of the app: No space left on device."));
  // The failed copy left the installed file unchanged, with nothing beside it.
  EXPECT_EQ(test::readFile(dir.file("after")), "the installed version");
  EXPECT_EQ(test::readFile(dir.file("listing")), "app\n");
}

TEST(DownloadProcess, LargerThanTheFreeSpaceIsRefusedBeforeItStarts) {
  test::TempDir dir;
  sim::UpdateImageServer server;
  // The download of size bytes into a 256 kB tmpfs in a mount namespace of
  // its own: what it wrote, and what it left in the folder.
  auto download = [&](std::int64_t size) -> std::optional<std::pair<std::string, std::string>> {
    UpdateImageControls c = offering("13");
    c.size = size;
    server.service().setControls(c);
    const std::string small = dir.file("small");
    mkdir(small.c_str(), 0700);
    const std::string script = R"(
      mount -t tmpfs -o size=256k tmpfs "$1" || exit 0
      "$2" --download "$3" "$4" "$5" "$1" >"$6/out"
      ls -A "$1" >"$6/listing")";
    std::vector<std::string> argv = geteuid() == 0
                                        ? std::vector<std::string>{"unshare", "-m"}
                                        : std::vector<std::string>{"unshare", "-r", "-m"};
    // The positional arguments are $1 the mount, $2 the helper, $3 to $5 the base URL, size and
    // image path, and $6 the folder for results.
    argv.insert(argv.end(), {"sh", "-c", script, "sh", small, helperBinary(), server.baseUrl(),
                             std::to_string(size), imageUrl, dir.path()});
    // Removed first so a listing from the earlier run can't count as this one's.
    unlink(dir.file("listing").c_str());
    runProcess(argv, dir.file("unshare.out"));
    if (!test::fileExists(dir.file("listing"))) return std::nullopt;
    return std::pair{test::readFile(dir.file("out")), test::readFile(dir.file("listing"))};
  };
  auto fitting = download(200000);
  // Without a private mount namespace nothing was written, and the test is skipped.
  if (!fitting) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_TRUE(isOpenedImage(fitting->first)) << fitting->first;
  // The fitting download made exactly one request.
  EXPECT_EQ(server.service().targets().size(), 1u);

  auto tooLarge = download(9200000000000000000);  // 9.2 EB: the body never ends
  ASSERT_TRUE(tooLarge);
  EXPECT_EQ(tooLarge->first,
            "Update error|Can't download the update file: No space left on device." + hint);
  // Still one request: the oversized download was refused before asking the service.
  EXPECT_EQ(server.service().targets().size(), 1u) << "the download started";
  // Nothing is left in the folder.
  EXPECT_EQ(tooLarge->second, "");
}

}  // namespace
}  // namespace kvn
