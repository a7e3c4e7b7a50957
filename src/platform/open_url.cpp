#include "platform/open_url.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/mutex.h"
#include "platform/task.h"

extern char** environ;

namespace kvn {

namespace {

using namespace std::chrono_literals;

// How much of the opener's standard error a failure shows, and how long
// its last words may take to arrive once it has ended.
constexpr size_t kKeptOutput = 2000;
constexpr auto kOutputGrace = 200ms;

std::vector<char*> argvOf(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

Error cantStart(const std::string& program, int err) {
  return Error("can't start " + program + ": " + std::strerror(err));
}

// One run of the opener, as the tasks that follow it have seen it. mutex,
// a leaf, guards the fields; the open waits on changed, which releases it.
struct OpenerRun {
  Mutex mutex;
  CondVar changed;
  bool exited GUARDED_BY(mutex) = false;
  int status GUARDED_BY(mutex) = 0;
  bool outputClosed GUARDED_BY(mutex) = false;
  std::string output GUARDED_BY(mutex);
};

// Reads the opener's standard error until every process holding it has
// closed it (a browser it started may keep it for hours), passing it on to
// our own so nothing is lost; the first bytes are kept for the error text.
void followOutput(std::shared_ptr<OpenerRun> run, int fd) {
  char buf[512];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    (void)!write(STDERR_FILENO, buf, static_cast<size_t>(n));
    MutexLock g(run->mutex);
    size_t room = kKeptOutput - std::min(kKeptOutput, run->output.size());
    run->output.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  close(fd);
  MutexLock g(run->mutex);
  run->outputClosed = true;
  run->changed.notify_all();
}

void reap(std::shared_ptr<OpenerRun> run, pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  MutexLock g(run->mutex);
  run->exited = true;
  run->status = status;
  run->changed.notify_all();
}

std::string trimmed(const std::string& s) {
  const char* blanks = " \t\r\n";
  size_t from = s.find_first_not_of(blanks);
  if (from == std::string::npos) return "";
  return s.substr(from, s.find_last_not_of(blanks) + 1 - from);
}

// Openers try one helper after another and say why each failed; the last
// line is the verdict.
std::string lastLine(const std::string& s) {
  std::string t = trimmed(s);
  size_t nl = t.find_last_of('\n');
  return nl == std::string::npos ? t : trimmed(t.substr(nl + 1));
}

}  // namespace

Error spawnDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv = argvOf(program, args);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return cantStart(program, rc);
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Error ProgramUrlOpener::open(const std::string& url) {
  bool started = false;
  return open(url, started);
}

Error ProgramUrlOpener::open(const std::string& url, bool& started) {
  started = false;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return cantStart(program_, errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  const std::vector<std::string> args{url};
  std::vector<char*> argv = argvOf(program_, args);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program_.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return cantStart(program_, rc);
  }
  started = true;
  auto run = std::make_shared<OpenerRun>();
  startTask("open-url-out", [run, fd = fds[0]] { followOutput(run, fd); });
  startTask("open-url-reap", [run, pid] { reap(run, pid); });

  OpenerRun& r = *run;
  MutexLock g(r.mutex);
  if (!r.changed.waitFor(r.mutex, settle_, [&]() REQUIRES(r.mutex) { return r.exited; })) return {};
  const int status = r.status;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  r.changed.waitFor(r.mutex, kOutputGrace, [&]() REQUIRES(r.mutex) { return r.outputClosed; });
  if (std::string said = lastLine(r.output); !said.empty()) return Error(said);
  if (WIFSIGNALED(status))
    return Error(program_ + " ended by signal " + std::to_string(WTERMSIG(status)));
  return Error(program_ + " ended with status " + std::to_string(WEXITSTATUS(status)));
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
