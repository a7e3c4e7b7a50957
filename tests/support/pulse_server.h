#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kvn::test {

// How the server's default microphone is made; each gives a 1 kHz tone.
enum class pulseMicrophone {
  // The monitor of a null sink "micsink" that a sine plays into: it follows
  // the latency a client asks for, as a sound card does.
  monitor,
  // The sine source "mic": its latency is fixed at two seconds, so capture
  // timing measured with it is its own.
  sine,
};

// A private PulseAudio server: a 48 kHz stereo null sink "spk" and the
// microphone as the defaults, reachable at address() without a cookie. The
// destructor kills it, and the clients it ran.
class PulseServer {
 public:
  explicit PulseServer(pulseMicrophone mic = pulseMicrophone::monitor);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // For PULSE_SERVER: "unix:<private folder>/native".
  std::string address() const { return "unix:" + socket_; }
  // True once the server accepts connections (gives up after ten seconds).
  bool waitReady();
  // Kills the server at once, as a crash would.
  void kill();
  // Runs a client of this server (argv[0] looked up on PATH), its output
  // discarded, until the server is killed.
  void runClient(const std::vector<std::string>& argv);

 private:
  TempDir dir_;
  std::string socket_;
  pid_t pid_ = -1;
  std::vector<pid_t> clients_;
};

// Sets an environment variable for a scope and restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace kvn::test
