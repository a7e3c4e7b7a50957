#pragma once
#include <sys/types.h>

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace kvn::test {

// A private PulseAudio server: a 48 kHz stereo null sink "spk" and a 1 kHz
// sine source "mic" as the defaults, reachable at address() without a
// cookie. The destructor kills it.
class PulseServer {
 public:
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // For PULSE_SERVER: "unix:<private folder>/native".
  std::string address() const { return "unix:" + socket_; }
  // True once the server accepts connections (gives up after ten seconds).
  bool waitReady();
  // Kills the server at once, as a crash would.
  void kill();

 private:
  TempDir dir_;
  std::string socket_;
  pid_t pid_ = -1;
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
