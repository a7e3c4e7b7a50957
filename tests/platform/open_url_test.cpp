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

// A stand-in for xdg-open running body as a shell script.
std::string program(const TempDir& dir, const std::string& name, const std::string& body) {
  auto prog = dir.path() + "/" + name;
  std::ofstream(prog) << "#!/bin/sh\n" << body << "\n";
  chmod(prog.c_str(), 0755);
  return prog;
}

// The opener's exit status decides: a failure is reported with what it
// wrote to standard error, or with its status when it wrote nothing.
TEST(OpenUrl, ExitStatusDecides) {
  TempDir dir;
  struct Case {
    const char* body;
    const char* error;  // "" for success
  } cases[] = {
      {"exit 0", ""},
      {"echo \"xdg-open: no method available for opening '$1'\" >&2; exit 3",
       "xdg-open: no method available for opening 'http://127.0.0.1/'"},
      {"echo 'first line' >&2; echo '  second line  ' >&2; exit 4", "second line"},
      {"exit 4", "ended with status 4"},
      {"kill -TERM $$", "ended by signal 15"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ProgramUrlOpener opener(program(dir, "open" + std::to_string(n++), c.body));
    Error e = opener.open("http://127.0.0.1/");
    if (!*c.error) {
      EXPECT_FALSE(e) << e.text();
    } else {
      ASSERT_TRUE(e);
      EXPECT_NE(e.text().find(c.error), std::string::npos) << e.text();
    }
  }
}

// xdg-open without a browser tries one helper after another and names each
// that is missing; only its verdict, the last line with text, is the error.
TEST(OpenUrl, ManyLinesGiveTheLastOneWithText) {
  TempDir dir;
  ProgramUrlOpener opener(program(dir, "no-browser",
                                  "for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do\n"
                                  "  echo \"/usr/bin/xdg-open: 882: helper$i: not found\" >&2\n"
                                  "done\n"
                                  "echo \"xdg-open: no method available for opening '$1'\" >&2\n"
                                  "echo '  ' >&2\nexit 3"));
  Error e = opener.open("http://127.0.0.1/");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "xdg-open: no method available for opening 'http://127.0.0.1/'");
}

// An opener that runs the browser in the foreground has started it once it
// is still running after the settling time: that counts as opened.
TEST(OpenUrl, StillRunningAfterSettlingCountsAsOpened) {
  TempDir dir;
  const std::string release = dir.path() + "/release";
  ProgramUrlOpener opener(program(dir, "foreground",
                                  "while [ -d '" + dir.path() + "' ] && [ ! -e '" + release +
                                      "' ]; do sleep 0.02; done; exit 5"),
                          std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(opener.open("http://127.0.0.1/"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  std::ofstream(release) << "";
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
