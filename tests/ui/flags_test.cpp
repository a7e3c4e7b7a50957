/*
 * Checks the command-line parser against a table of argument lists, each run with "/opt/kz" as the
 * program path. For each list it compares the chosen action, the path taken from -U or -u, the
 * exit status and the text meant for standard error. Errors are expected as one message line
 * followed by the usage text, and help as the usage text alone. The usage text is also checked to
 * name whatever program path it is given.
 */
#include "ui/flags.h"

#include <gtest/gtest.h>

namespace kvn {
namespace {

using A = FlagResult::Action;

// Expected usage text for program path "/opt/kz"; every error and help case below embeds it, so a
// change to the flags' help text must be made here too.
const std::string usage =
    "Usage of /opt/kz:\n"
    "  -U string\n"
    "    \tfile to update\n"
    "  -u string\n"
    "    \tupdate done\n";

struct Case {
  std::vector<std::string> args;  // after the program's path
  A action;
  std::string path;
  int status;
  std::string stderrText;
};

TEST(Flags, Table) {
  const Case cases[] = {
      {{}, A::updateCheck, "", 0, ""},
      {{"-U", "/a/app"}, A::updateFile, "/a/app", 0, ""},
      {{"-U=/a/app"}, A::updateFile, "/a/app", 0, ""},
      {{"--U", "/a/app"}, A::updateFile, "/a/app", 0, ""},
      {{"--U=/a=b"}, A::updateFile, "/a=b", 0, ""},
      {{"-u", "/tmp/old"}, A::updateDone, "/tmp/old", 0, ""},
      {{"-u", "/tmp/old", "-U", "/a/app"}, A::updateFile, "/a/app", 0, ""},
      {{"-U", "/a/app", "-u", "/tmp/old"}, A::updateFile, "/a/app", 0, ""},
      // the value may itself look like a flag
      {{"-U", "-u"}, A::updateFile, "-u", 0, ""},
      // the last of a repeated flag wins
      {{"-U", "/one", "-U", "/two"}, A::updateFile, "/two", 0, ""},
      // empty values count as not given
      {{"-U="}, A::updateCheck, "", 0, ""},
      {{"-U", ""}, A::updateCheck, "", 0, ""},
      {{"-U=", "-u", "/tmp/old"}, A::updateDone, "/tmp/old", 0, ""},
      // parsing stops at the first non-flag and after "--"
      {{"file", "-U", "/a/app"}, A::updateCheck, "", 0, ""},
      {{"-", "-U", "/a/app"}, A::updateCheck, "", 0, ""},
      {{"--", "-U", "/a/app"}, A::updateCheck, "", 0, ""},
      {{"-u", "/tmp/old", "--", "-x"}, A::updateDone, "/tmp/old", 0, ""},
      {{"-u", "/tmp/old", "rest", "-x"}, A::updateDone, "/tmp/old", 0, ""},
      // errors: message, then usage, status 2
      {{"-x"}, A::exit, "", 2, "flag provided but not defined: -x\n" + usage},
      {{"-x=5"}, A::exit, "", 2, "flag provided but not defined: -x\n" + usage},
      {{"--verbose"}, A::exit, "", 2, "flag provided but not defined: -verbose\n" + usage},
      {{"-U", "/a/app", "-x"}, A::exit, "", 2, "flag provided but not defined: -x\n" + usage},
      {{"-U"}, A::exit, "", 2, "flag needs an argument: -U\n" + usage},
      {{"-u", "/tmp/old", "--u"}, A::exit, "", 2, "flag needs an argument: -u\n" + usage},
      {{"---U"}, A::exit, "", 2, "bad flag syntax: ---U\n" + usage},
      {{"-=x"}, A::exit, "", 2, "bad flag syntax: -=x\n" + usage},
      // help: usage alone, status 0
      {{"-h"}, A::exit, "", 0, usage},
      {{"-help"}, A::exit, "", 0, usage},
      {{"--h"}, A::exit, "", 0, usage},
      {{"--help"}, A::exit, "", 0, usage},
      {{"-U", "/a/app", "-h"}, A::exit, "", 0, usage},
  };
  // Each case is run with the program path in front, since the parser reads flags only after the
  // first element.
  for (const Case& c : cases) {
    std::vector<std::string> argv{"/opt/kz"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    // Brackets each argument so failures show empty ones: {"-U", ""} prints " [-U] []".
    for (const auto& a : c.args) shown += " [" + a + "]";
    FlagResult r = parseFlags(argv);
    EXPECT_EQ(r.action, c.action) << shown;
    EXPECT_EQ(r.path, c.path) << shown;
    EXPECT_EQ(r.status, c.status) << shown;
    EXPECT_EQ(r.stderrText, c.stderrText) << shown;
  }
}

TEST(Flags, UsageNamesTheProgramPath) {
  EXPECT_EQ(flagUsage("/opt/kz"), usage);
  FlagResult r = parseFlags({"./korvane-zovo", "-y"});
  // Skips the error's first line, then takes 29 characters: "Usage of " (9), the 14-character
  // path, ":" and a newline (2) and "  -U" (4) make 29.
  EXPECT_EQ(r.stderrText.substr(r.stderrText.find('\n') + 1, 29), "Usage of ./korvane-zovo:\n  -U");
}

}  // namespace
}  // namespace kvn
