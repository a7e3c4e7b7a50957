#pragma once
#include <string>

#include "platform/error.h"

namespace kvn {

// The per-application folder's name, also the application identifier.
inline constexpr const char* appFolderName = "Korvane Zovo";

// A folder path, or the error that kept it from being formed.
struct FolderResult {
  std::string path;
  Error error;  // none on success
  bool ok() const { return !error; }
};

// The user's config home: $XDG_CONFIG_HOME when it is an absolute path, else
// $HOME/.config (HOME from the password database when unset).
FolderResult configHome();

// "<configHome>/Korvane Zovo", made with mode 0700 when missing (missing
// parents too). A folder that is a symbolic link, not a directory, or not
// owned by the effective user is refused.
FolderResult ensureStorageFolder();
FolderResult ensureStorageFolderIn(const std::string& configHome);

}  // namespace kvn
