// The real program under Xvfb: its storage folder, its window and the
// command-line error path.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "ui/flags.h"

extern char** environ;

namespace kvn {
namespace {

using namespace std::chrono_literals;

// Takes the build directory from KVN_BINARY_DIR, or the current directory when it is unset, and
// appends the program's path under src.
std::string binary() {
  const char* dir = std::getenv("KVN_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/src/korvane-zovo";
}

// The program, started with its own config home; stderr goes to a file.
class App {
 public:
  App(const std::vector<std::string>& args, const std::string& configHome,
      const std::string& errFile) {
    // Copies every inherited variable except XDG_CONFIG_HOME, then adds this test's own value, so
    // the child sees exactly one config home.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("XDG_CONFIG_HOME=", 0) != 0) env.push_back(*e);
    env.push_back("XDG_CONFIG_HOME=" + configHome);
    // In a network namespace of its own: the update check of this build
    // reaches nothing. unshare execs the program, so the pid stays.
    std::vector<std::string> argv{"unshare"};
    // Without root, -r maps the current user to root in a new user namespace, which lets unshare
    // -n create the network namespace without privileges.
    if (geteuid() != 0) argv.push_back("-r");
    argv.insert(argv.end(), {"-n", binary()});
    argv.insert(argv.end(), args.begin(), args.end());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Output on stdout is thrown away; stderr goes to errFile, truncated on each start and
    // readable only by its owner.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawnp finds unshare on PATH; the temporary vectors from ptrs live until the end of
    // this statement, so their pointers stay valid for the call.
    int rc =
        posix_spawnp(&pid_, argv[0].c_str(), &fa, nullptr, ptrs(argv).data(), ptrs(env).data());
    posix_spawn_file_actions_destroy(&fa);
    // A failed spawn leaves pid_ at -1, which the tests catch with ASSERT_GT on pid().
    if (rc != 0) pid_ = -1;
  }
  ~App() {
    // Only a child that has not been reaped is killed and waited for; once status_ is set, waitpid
    // has already collected it.
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The exit status once it has ended, within a generous bound.
  std::optional<int> wait(std::chrono::seconds bound = 20s) {
    // Polls every 10ms; an empty optional means the bound passed first. Death by signal is
    // reported as 128 plus the signal, so SIGKILL (9) gives 137.
    for (auto end = std::chrono::steady_clock::now() + bound;
         !status_ && std::chrono::steady_clock::now() < end;) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_)
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      else
        std::this_thread::sleep_for(10ms);
    }
    return status_;
  }
  bool running() {
    if (status_) return false;
    int st = 0;
    // waitpid returns 0 while the child still lives; any result other than its pid counts as still
    // running.
    if (waitpid(pid_, &st, WNOHANG) != pid_) return true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }

 private:
  // The array is null-terminated, as the exec family requires, and points into v's strings, so it
  // is only usable while v lives unchanged.
  static std::vector<char*> ptrs(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  }
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs cmd through the shell and gathers its whole output in 256-byte reads; trailing newlines are
// stripped so "400\n" compares equal to "400". A failed popen gives "".
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The program's visible window, polled for while it keeps running.
std::string findWindow(App& app) {
  // The name must match exactly, and only a visible window of this pid counts; head keeps the
  // first id.
  const std::string cmd = "xdotool search --onlyvisible --pid " + std::to_string(app.pid()) +
                          " --name '^Korvane Zovo$' 2>/dev/null | head -1";
  // Up to 400 tries 25ms apart, about ten seconds, ending early once the program has exited.
  for (int i = 0; i < 400 && app.running(); ++i) {
    std::string id = run(cmd);
    if (!id.empty()) return id;
    std::this_thread::sleep_for(25ms);
  }
  return "";
}

int geometry(const std::string& id, const char* field) {
  // sed prints only the value after a line such as "  Width: 400"; a missing field gives -1.
  std::string v = run("xwininfo -id " + id + " | sed -n 's/^ *" + field + ": *//p'");
  return v.empty() ? -1 : std::atoi(v.c_str());
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no display: run under Xvfb";
    ASSERT_EQ(access(binary().c_str(), X_OK), 0) << binary();
  }
  test::TempDir dir;
};

TEST_F(AppTest, OpensItsWindowAndMakesThePrivateStorageFolder) {
  const std::string home = dir.file("config");
  App app({}, home, dir.file("stderr"));
  ASSERT_GT(app.pid(), 0);
  const std::string id = findWindow(app);
  ASSERT_FALSE(id.empty()) << test::readFile(dir.file("stderr"));
  EXPECT_EQ(run("xdotool getwindowname " + id), "Korvane Zovo");
  EXPECT_EQ(geometry(id, "Width"), 400);
  EXPECT_EQ(geometry(id, "Height"), 720);
  struct stat st;
  ASSERT_EQ(stat((home + "/Korvane Zovo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only the permission bits are compared, so the folder must be private to its owner.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(app.running());
}

TEST_F(AppTest, UndefinedFlagEndsWithStatusTwoAfterTheWindowShowed) {
  const auto started = std::chrono::steady_clock::now();
  App app({"-nosuch", "x"}, dir.file("config"), dir.file("stderr"));
  ASSERT_GT(app.pid(), 0);
  EXPECT_FALSE(findWindow(app).empty()) << "the window opens first";
  // A status arrives only if the program exits by itself within the default 20s bound.
  std::optional<int> status = app.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 2);
  // The start-up task waits a second before it reads the command line.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_THAT(
      test::readFile(dir.file("stderr")),
      ::testing::EndsWith("flag provided but not defined: -nosuch\n" + flagUsage(binary())));
}

}  // namespace
}  // namespace kvn
