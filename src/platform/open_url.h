#pragma once
#include <string>
#include <vector>

#include "platform/error.h"

namespace kvn {

// Opens a URL in the user's browser.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual Error open(const std::string& url) = 0;
};

// Starts `program` with the URL as its one argument, straight from an
// argument vector (no shell), and does not wait for it to end.
class ProgramUrlOpener : public UrlOpener {
 public:
  explicit ProgramUrlOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
  Error open(const std::string& url) override;

 private:
  std::string program_;
};

// Starts program with args (argv[1..]) found on PATH, no shell involved; a
// thread reaps it when it ends. The error says why it could not start.
Error spawnDetached(const std::string& program, const std::vector<std::string>& args);

// The process-wide opener: xdg-open until a test installs its own.
UrlOpener& urlOpener();
void setUrlOpener(UrlOpener* opener);  // not owned; nullptr restores xdg-open

}  // namespace kvn
