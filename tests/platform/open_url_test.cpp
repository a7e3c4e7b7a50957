#include "platform/open_url.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kvn {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "kvn-open.XXXXXX").string();
    path_ = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string readWhenThere(const std::string& path) {
  for (int i = 0; i < 1000 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A stand-in for xdg-open that writes its argument count and arguments.
std::string recordingProgram(const TempDir& dir) {
  auto prog = dir.path() + "/fake-open";
  std::ofstream(prog)
      << "#!/bin/sh\n"
      << "out='" << dir.path() << "/args'\n"
      << "{ echo \"$#\"; for a in \"$@\"; do printf '%s|' \"$a\"; done; } > \"$out.tmp\"\n"
      << "mv \"$out.tmp\" \"$out\"\n";
  chmod(prog.c_str(), 0755);
  return prog;
}

TEST(OpenUrl, UrlArrivesAsOneArgumentWithoutAShell) {
  TempDir dir;
  ProgramUrlOpener opener(recordingProgram(dir));
  const std::string url = "http://127.0.0.1/a b;touch " + dir.path() + "/pwned1;$(touch " +
                          dir.path() + "/pwned2)`touch " + dir.path() + "/pwned3`'\"&|>x\n?q=*";
  ASSERT_FALSE(opener.open(url)) << opener.open(url).text();
  EXPECT_EQ(readWhenThere(dir.path() + "/args"), "1\n" + url + "|");
  for (const char* f : {"pwned1", "pwned2", "pwned3", "x"})
    EXPECT_FALSE(fs::exists(dir.path() + "/" + f)) << f;
}

TEST(OpenUrl, MissingProgramIsAnError) {
  ProgramUrlOpener opener("/nonexistent/kvn-no-such-opener");
  Error e = opener.open("http://127.0.0.1/");
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("can't start"), std::string::npos) << e.text();
}

TEST(OpenUrl, TestsCanInstallTheirOwnOpener) {
  struct Recording : UrlOpener {
    std::vector<std::string> urls;
    Error open(const std::string& url) override {
      urls.push_back(url);
      return {};
    }
  } fake;
  setUrlOpener(&fake);
  EXPECT_FALSE(urlOpener().open("http://127.0.0.1/"));
  setUrlOpener(nullptr);
  EXPECT_EQ(fake.urls, std::vector<std::string>{"http://127.0.0.1/"});
}

}  // namespace
}  // namespace kvn
