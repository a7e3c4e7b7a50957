/*
 * Tests for locating and creating the storage folder under the config home. ensureStorageFolderIn
 * takes a parent path, creates it and the folder with owner-only mode, and refuses a symlink, a
 * non-folder or a folder owned by another user. configHome picks the parent from the environment,
 * and ensureStorageFolder combines the two.
 */
#include "platform/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace kvn {
namespace {

using test::TempDir;

// lstat is used so a symlink is reported as itself rather than its target; the mask keeps the
// permission and special bits and drops the file-type bits.
mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Neither "deep" nor "deep/config" exists beforehand, so the check that both end up 0700 shows the
// parents are created owner-only too.
TEST(StorageFolder, MadeOwnerOnlyWithItsParents) {
  TempDir t;
  std::string home = t.file("deep/config");
  FolderResult f = ensureStorageFolderIn(home);
  ASSERT_TRUE(f.ok()) << f.error.text();
  EXPECT_EQ(f.path, home + "/Korvane Zovo");
  EXPECT_EQ(modeOf(f.path), 0700u);
  EXPECT_EQ(modeOf(home), 0700u);
  EXPECT_EQ(modeOf(t.file("deep")), 0700u);

  // An existing folder is used as it is.
  FolderResult again = ensureStorageFolderIn(home + "/");
  // A trailing slash on the parent still yields the same folder path, with no doubled slash.
  ASSERT_TRUE(again.ok()) << again.error.text();
  EXPECT_EQ(again.path, f.path);
}

TEST(StorageFolder, SymlinkAndNonFolderRefused) {
  TempDir t;
  ASSERT_EQ(::mkdir(t.file("real").c_str(), 0700), 0);
  // The link points at a real owner-only folder, so the refusal comes from the name being a link,
  // not from what it leads to.
  ASSERT_EQ(::symlink(t.file("real").c_str(), t.file("Korvane Zovo").c_str()), 0);
  FolderResult f = ensureStorageFolderIn(t.path());
  EXPECT_FALSE(f.ok());
  EXPECT_NE(f.error.text().find("symbolic link"), std::string::npos) << f.error.text();

  TempDir u;
  // A plain file under the folder's name must be refused rather than replaced.
  test::writeFile(u.file("Korvane Zovo"), "x");
  FolderResult g = ensureStorageFolderIn(u.path());
  EXPECT_FALSE(g.ok());
  EXPECT_NE(g.error.text().find("not a folder"), std::string::npos) << g.error.text();
}

TEST(StorageFolder, ForeignOwnerRefused) {
  // Giving the folder to another owner requires root, so other runs skip.
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder owned by someone else needs root";
  TempDir t;
  ASSERT_EQ(::mkdir(t.file("Korvane Zovo").c_str(), 0700), 0);
  // Any uid other than the running root's one makes the folder foreign.
  ASSERT_EQ(::chown(t.file("Korvane Zovo").c_str(), 4242, 4242), 0);
  FolderResult f = ensureStorageFolderIn(t.path());
  EXPECT_FALSE(f.ok());
  EXPECT_NE(f.error.text().find("owned by another user"), std::string::npos) << f.error.text();
}

// The test edits the process environment, so it saves both variables first and puts them back at
// the end.
TEST(StorageFolder, ConfigHomeFromTheEnvironment) {
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  std::string saved = oldXdg ? oldXdg : "";
  const char* oldHome = std::getenv("HOME");
  std::string savedHome = oldHome ? oldHome : "";

  ::setenv("XDG_CONFIG_HOME", "/somewhere/cfg", 1);
  EXPECT_EQ(configHome().path, "/somewhere/cfg");
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // not absolute: ignored
  // With XDG_CONFIG_HOME unusable or unset, the config home is HOME plus "/.config".
  EXPECT_EQ(configHome().path, "/home/someone/.config");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(configHome().path, "/home/someone/.config");

  TempDir t;
  ::setenv("XDG_CONFIG_HOME", t.path().c_str(), 1);
  // ensureStorageFolder goes through configHome, so pointing XDG_CONFIG_HOME at the temp folder
  // places the storage folder there.
  FolderResult f = ensureStorageFolder();
  EXPECT_TRUE(f.ok()) << f.error.text();
  EXPECT_EQ(f.path, t.path() + "/Korvane Zovo");

  if (oldXdg)
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
  if (oldHome) ::setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
}  // namespace kvn
