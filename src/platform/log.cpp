/*
 * Turns log text into single timestamped lines on standard error. escapeControl makes control
 * bytes visible, logLine adds the local time and writes the line while holding one process-wide
 * mutex, and logf renders a printf format into a string before handing it to logLine.
 */
#include "platform/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "platform/mutex.h"

namespace kvn {

std::string escapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void logLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp + escapeControl(text) + "\n";
  static auto* mutex = new Mutex;  // keeps lines from interleaving; never destroyed
  MutexLock lock(*mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  // The first pass with a null buffer only measures the output; it runs on a copy because
  // vsnprintf uses up a va_list, and ap is kept for the real pass, where size + 1 covers the
  // terminator.
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, ap);
  va_end(ap);
  logLine(text);
}

}  // namespace kvn
