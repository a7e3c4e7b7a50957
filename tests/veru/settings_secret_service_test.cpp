// The settings store over a real secret service: needs a session bus with
// an unlocked gnome-keyring (scripts/test starts one).
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "veru/settings.h"

namespace kvn {
namespace {

TEST(SettingsKeyring, AFilesPasswordMovesOnceTheKeyringHasItAndOthersAreReadWhenNeeded) {
  auto keyring = newSecretServiceStore("Korvane Zovo Test " + std::to_string(::getpid()));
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

}  // namespace
}  // namespace kvn
