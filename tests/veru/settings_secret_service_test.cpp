// The settings store over a real secret service: needs a session bus with
// an unlocked gnome-keyring (scripts/test starts one).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/temp_dir.h"
#include "veru/settings.h"

namespace kvn {
namespace {

// The copies kept aside in folder, oldest first.
std::vector<std::string> asideCopies(const std::string& folder) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with("settings.json.bad-"))
      out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string keyringName() {
  return "Korvane Zovo Test " + std::to_string(::getpid());
}

TEST(SettingsKeyring, AFilesPasswordMovesOnceTheKeyringHasItAndOthersAreReadWhenNeeded) {
  auto keyring = newSecretServiceStore(keyringName());
  ASSERT_EQ(keyring->write("0000ABCE", "stored-b").status, CredentialResult::ok);
  test::TempDir dir;
  const std::string device =
      R"(,"Product":"kvn-zne-pro-1.0","Name":"N","Mute":false,"MicEnabled":false,"FallbackAddress":""})";
  // The first A holds the password of an earlier release; the repeated A
  // holds none and must not remove what the first moved.
  test::writeFile(
      dir.file("settings.json"),
      R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":3,"Devices":[{"UID":"0000ABCD","Password":"s3cret")" +
          device + R"(,{"UID":"0000ABCE")" + device + R"(,{"UID":"0000ABCD")" + device + "]}");
  const std::string folder = dir.path();
  {
    settingsType s([folder] { return FolderResult{folder, {}}; }, *keyring);
    s.load();
    s.awaitCredentials();
    EXPECT_EQ(keyring->read("0000ABCD").password, "s3cret");
    EXPECT_EQ(test::readFile(dir.file("settings.json")),
              R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":3,"Devices":[{"UID":"0000ABCD")" +
                  device + R"(,{"UID":"0000ABCE")" + device + "]}");
  }
  settingsType again([folder] { return FolderResult{folder, {}}; }, *keyring);
  again.load();
  for (const deviceEntry& d : again.getDevices()) EXPECT_TRUE(d.PasswordUnread) << d.UID;
  EXPECT_EQ(again.readPassword("0000ABCD").password, "s3cret");
  EXPECT_EQ(again.readPassword("0000ABCE").password, "stored-b");

  // Dropping the devices removes their items, read or not.
  again.setDevices({});
  again.save();
  again.awaitCredentials();
  EXPECT_EQ(keyring->read("0000ABCD").status, CredentialResult::noItem);
  EXPECT_EQ(keyring->read("0000ABCE").status, CredentialResult::noItem);
}

// A file of an earlier release that does not parse still holds the
// passwords in clear: they reach the keyring before the copy kept aside
// loses them, and the damaged file is not left in place.
TEST(SettingsKeyring, ADamagedFileOfAnEarlierReleaseLosesNoPassword) {
  auto keyring = newSecretServiceStore(keyringName());
  const std::string head = R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":3,"Devices":[)";
  const std::string a =
      R"({"UID":"0000ABCD","Product":"kvn-zne-pro-1.0","Name":"Old","Password":"s3cret-a")";
  const std::string aBlank =
      R"({"UID":"0000ABCD","Product":"kvn-zne-pro-1.0","Name":"Old","Password":"")";
  const std::string b = R"({"Password":"pw \"b\" \u00e9","Mute":false,"UID":"0000ABCE"})";
  const std::string bBlank = R"({"Password":"","Mute":false,"UID":"0000ABCE"})";
  struct Case {
    const char* name;
    std::string file, kept;
    std::map<std::string, std::string> moved;
  } cases[] = {
      {"cut off after the password", head + a, head + aBlank, {{"0000ABCD", "s3cret-a"}}},
      {"junk in front",
       "\x01junk" + head + a + "}," + b + "]}",
       "\x01junk" + head + aBlank + "}," + bBlank + "]}",
       {{"0000ABCD", "s3cret-a"}, {"0000ABCE", "pw \"b\" \u00e9"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [uid, pw] : c.moved) keyring->remove(uid);
    test::TempDir dir;
    test::writeFile(dir.file("settings.json"), c.file);
    const std::string folder = dir.path();
    settingsType s([folder] { return FolderResult{folder, {}}; }, *keyring);
    s.load();
    s.awaitCredentials();
    for (const auto& [uid, pw] : c.moved) EXPECT_EQ(keyring->read(uid).password, pw) << uid;
    EXPECT_FALSE(test::fileExists(dir.file("settings.json")));
    auto aside = asideCopies(dir.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::readFile(aside[0]), c.kept);
    struct stat st;
    ASSERT_EQ(::stat(aside[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const auto& [uid, pw] : c.moved) keyring->remove(uid);
  }
}

// When only the second entry of a UID listed twice holds the password, the
// device keeps it: in the keyring, and out of the rewritten file.
TEST(SettingsKeyring, AUidListedTwiceKeepsTheNonEmptyPassword) {
  auto keyring = newSecretServiceStore(keyringName());
  keyring->remove("0000ABCD");
  test::TempDir dir;
  const std::string device =
      R"(,"Product":"kvn-zne-pro-1.0","Name":"N","Mute":false,"MicEnabled":false,"FallbackAddress":""})";
  test::writeFile(dir.file("settings.json"),
                  R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":3,"Devices":[{"UID":"0000ABCD")" +
                      device + R"(,{"UID":"0000ABCD","Password":"second")" + device + "]}");
  const std::string folder = dir.path();
  {
    settingsType s([folder] { return FolderResult{folder, {}}; }, *keyring);
    s.load();
    s.awaitCredentials();
    ASSERT_EQ(s.getDevices().size(), 1u);
    EXPECT_EQ(s.getDevices()[0].Password, "second");
    s.save();
    s.awaitCredentials();
  }
  EXPECT_EQ(keyring->read("0000ABCD").password, "second");
  EXPECT_EQ(test::readFile(dir.file("settings.json")),
            R"({"PTTLockMode":false,"PTTLockModeTimeoutMin":3,"Devices":[{"UID":"0000ABCD")" +
                device + "]}");
  keyring->remove("0000ABCD");
}

}  // namespace
}  // namespace kvn
