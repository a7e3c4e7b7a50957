/*
 * Starts a private pulseaudio daemon from a generated script in a temporary folder, kept apart
 * from the user's session through its environment. Tests can then run clients against it, wait for
 * its socket and kill it with its clients. ScopedEnv sets one environment variable and puts the
 * old state back at the end of its scope.
 */
#include "support/pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace kvn::test {

namespace {

// Spawns argv with env; its stdout and stderr go to log ("": discarded).
pid_t spawn(const std::vector<std::string>& argv, char** env, const std::string& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = log.empty() ? "/dev/null" : log;
  // Output goes to fd 1, and stderr is then made a copy of it, so both land in the one truncated
  // file.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env)) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

// socket_ is built from dir_, which works because dir_ is declared before it and so is constructed
// first.
PulseServer::PulseServer(pulseMicrophone mic) : socket_(dir_.file("native")) {
  const std::string microphone =
      mic == pulseMicrophone::sine
          ? "load-module module-sine-source source_name=mic rate=48000 frequency=1000\n"
            "set-default-source mic\n"
          : "load-module module-null-sink sink_name=micsink rate=48000 channels=2\n"
            "load-module module-sine sink=micsink frequency=1000\n"
            "set-default-source micsink.monitor\n";
  // Shared memory off: with it, libpulse can deadlock in a duplex client
  // when the server dies, and the loss is never reported.
  writeFile(dir_.file("server.pa"),
            "load-module module-null-sink sink_name=spk rate=48000 channels=2\n" + microphone +
                "set-default-sink spk\n"
                "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                socket_ + "\n");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // Each strncmp is nonzero when the variable lacks that prefix, so an entry is kept only when
    // it matches none of the four; XDG_RUNTIME_DIR and HOME are then pointed at the private
    // folder.
    if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) && std::strncmp(*e, "HOME=", 5) &&
        std::strncmp(*e, "PULSE_", 6) && std::strncmp(*e, "DBUS_SESSION_BUS_ADDRESS=", 25))
      env.emplace_back(*e);  // off the session bus: two servers there collide on its name
  }
  env.push_back("XDG_RUNTIME_DIR=" + dir_.path());
  env.push_back("HOME=" + dir_.path());
  env.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
  // envp holds pointers into env's strings, which stay alive until spawn returns.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // -n skips the default script so only server.pa is loaded, and an idle time of -1 keeps the
  // server up while it has no clients.
  pid_ = spawn(
      {"pulseaudio", "-n", "-F", dir_.file("server.pa"), "--daemonize=no", "--exit-idle-time=-1",
       "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr"},
      envp.data(), dir_.file("server.log"));
}

void PulseServer::runClient(const std::vector<std::string>& argv) {
  std::vector<std::string> args = argv;
  // The server address goes right after the program name, so {"prog", "x"} becomes {"prog",
  // "--server=<socket>", "x"}; a client that fails to spawn is not tracked.
  args.insert(args.begin() + 1, "--server=" + socket_);
  if (pid_t p = spawn(args, environ, ""); p > 0) clients_.push_back(p);
}

PulseServer::~PulseServer() {
  kill();
}

bool PulseServer::waitReady() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls by connecting to the socket every 20 ms; after a failed spawn, pid_ is -1 and the loop
  // returns false at once.
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void PulseServer::kill() {
  for (pid_t p : clients_) {
    ::kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
  clients_.clear();
  // Clients are killed first, and both they and the server are reaped with waitpid. Clearing
  // clients_ and resetting pid_ makes a second call, such as the destructor's, do nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // old_ stays empty when the variable was unset, so the destructor unsets it instead of restoring
  // a value.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

}  // namespace kvn::test
