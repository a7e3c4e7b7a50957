#include "platform/open_url.h"

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <thread>

extern char** environ;

namespace kvn {

Error spawnDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return Error("can't start " + program + ": " + std::strerror(rc));
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Error ProgramUrlOpener::open(const std::string& url) {
  return spawnDetached(program_, {url});
}

namespace {
std::atomic<UrlOpener*> g_opener{nullptr};
}

UrlOpener& urlOpener() {
  static UrlOpener* xdg = new ProgramUrlOpener;
  UrlOpener* o = g_opener.load();
  return o ? *o : *xdg;
}

void setUrlOpener(UrlOpener* opener) {
  g_opener.store(opener);
}

}  // namespace kvn
