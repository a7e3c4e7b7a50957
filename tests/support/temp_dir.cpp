/*
 * TempDir makes a unique folder with mkdtemp. On destruction it restores owner permissions on
 * everything inside and then removes it all. The file helpers read, overwrite and test paths as
 * raw bytes.
 */
#include "support/temp_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kvn::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; mkdtemp replaces XXXXXX in tmpl's own buffer.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvn-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Give back any permission a test took away, so everything can go.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks are skipped because chmod would change their target. Any error ends the walk
    // silently.
    if (!it->is_symlink()) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

bool fileExists(const std::string& path) {
  struct stat st;
  // lstat counts a dangling symlink as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace kvn::test
