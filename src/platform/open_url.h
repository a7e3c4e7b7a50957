#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "platform/error.h"

namespace kvn {

// Opens a URL in the user's browser. May block for a while: call it from a
// task of its own, never from the event loop.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual Error open(const std::string& url) = 0;
};

// Starts `program` with the URL as its one argument, straight from an
// argument vector (no shell), and waits for its exit status: a failure is
// reported with the last line it wrote to standard error. A program still running
// after `settle` has started the browser in the foreground; that counts as
// opened, and the program is reaped whenever it ends.
class ProgramUrlOpener : public UrlOpener {
 public:
  explicit ProgramUrlOpener(std::string program = "xdg-open",
                            std::chrono::milliseconds settle = std::chrono::seconds(3))
      : program_(std::move(program)), settle_(settle) {}
  Error open(const std::string& url) override;
  // The same; started tells whether the program ran at all.
  Error open(const std::string& url, bool& started);

 private:
  std::string program_;
  std::chrono::milliseconds settle_;
};

// Starts program with args (argv[1..]) found on PATH, no shell involved; a
// thread reaps it when it ends. The error says why it could not start.
Error spawnDetached(const std::string& program, const std::vector<std::string>& args);

// The process-wide opener: xdg-open until a test installs its own.
UrlOpener& urlOpener();
void setUrlOpener(UrlOpener* opener);  // not owned; nullptr restores xdg-open

}  // namespace kvn
