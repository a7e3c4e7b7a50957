#pragma once
#include <string>
#include <string_view>

namespace kvn {

// Writes one line to standard error, prefixed with the local date and time
// ("2026/12/16 09:12:15 "). Control characters in text are escaped, so one
// call always gives exactly one line.
void logLine(std::string_view text);

// printf-style convenience over logLine.
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The escaping logLine applies: control bytes and DEL become \n, \r, \t or
// \xHH; a backslash stays as it is.
std::string escapeControl(std::string_view text);

}  // namespace kvn
