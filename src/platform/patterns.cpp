#include "platform/patterns.h"

#include <re2/re2.h>

namespace kvn {
namespace {

// RE2's defaults already give "$" = end of text and "." without "\n".
const RE2* compile(const char* pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  return new RE2(pattern, opts);
}

bool partial(const RE2* re, std::string_view s) {
  return re->ok() && RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *re);
}

// Function-local so a caller from another static initialiser is safe too.
const RE2* uid() {
  static const RE2* re = compile(R"(^[a-fA-F0-9]{8}$)");
  return re;
}
const RE2* mdnsHost() {
  static const RE2* re = compile(R"(-[a-fA-F0-9]{12}\._kvn-zn[wbe]\._tcp\.local\.?$)");
  return re;
}
const RE2* mdnsInfo() {
  static const RE2* re = compile(R"(^http_URL=http://.*-[a-fA-F0-9]{12}\.local$)");
  return re;
}
const RE2* decimal() {
  static const RE2* re = compile(R"(^[0-9]+$)");
  return re;
}
const RE2* num() {
  static const RE2* re = compile(R"(^\-?[0-9]+$)");
  return re;
}

// Compiled during start-up rather than on the first keystroke.
[[maybe_unused]] const bool compiledAtStart =
    uid() && mdnsHost() && mdnsInfo() && decimal() && num();

}  // namespace

bool IsUID(std::string_view s) {
  return partial(uid(), s);
}
bool IsMDNSHost(std::string_view s) {
  return partial(mdnsHost(), s);
}
bool IsMDNSInfoValid(std::string_view s) {
  return partial(mdnsInfo(), s);
}
bool IsDecimal(std::string_view s) {
  return partial(decimal(), s);
}
bool IsNum(std::string_view s) {
  return partial(num(), s);
}

}  // namespace kvn
