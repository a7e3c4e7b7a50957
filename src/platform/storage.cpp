/*
 * Finds the user's config home from the environment or the password database and creates the
 * application folder under it with owner-only mode. It then opens the folder without following
 * links, to confirm it is a directory owned by the effective user. Each step returns a path or an
 * error, and ensureStorageFolder runs them in order.
 */
#include "platform/storage.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kvn {
namespace {

// mkdir -p with mode 0700 for every folder it makes.
std::string makeFolders(const std::string& path) {
  struct stat st;
  // Any existing entry counts as done, even one that is not a folder; the later open in
  // ensureStorageFolderIn judges what it is.
  if (::stat(path.c_str(), &st) == 0) return "";
  if (errno != ENOENT) return sysError("can't examine " + path, errno);
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto err = makeFolders(path.substr(0, slash)); !err.empty()) return err;
  }
  // EEXIST is accepted for a folder made by someone else between the stat and the mkdir.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return sysError("can't create " + path, errno);
  return "";
}

}  // namespace

FolderResult configHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return {xdg, {}};
  const char* home = std::getenv("HOME");
  std::string h = home ? home : "";
  if (h.empty()) {
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) h = pw->pw_dir;
  }
  if (h.empty() || h[0] != '/') return {"", Error("can't find the home folder")};
  return {h + "/.config", {}};
}

FolderResult ensureStorageFolderIn(const std::string& base) {
  std::string path = base;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  path += "/";
  path += appFolderName;
  if (auto err = makeFolders(path); !err.empty()) return {"", Error(err)};
  // With O_NOFOLLOW the open fails on a symbolic link, and the lstat below tells that case apart
  // from others.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return {"", Error("refusing the storage folder " + path + ": it is a symbolic link")};
    if (e == ENOTDIR) return {"", Error("refusing the storage folder " + path + ": not a folder")};
    return {"", Error(sysError("can't open " + path, e))};
  }
  struct stat st;
  int rc = ::fstat(fd, &st);
  // errno is saved before close can change it.
  int e = errno;
  ::close(fd);
  if (rc != 0) return {"", Error(sysError("can't examine " + path, e))};
  if (st.st_uid != ::geteuid())
    return {"", Error("refusing the storage folder " + path + ": it is owned by another user")};
  return {path, {}};
}

FolderResult ensureStorageFolder() {
  FolderResult home = configHome();
  if (!home.ok()) return home;
  return ensureStorageFolderIn(home.path);
}

}  // namespace kvn
