// libFuzzer target: any text through the host:port rule. What passes forms
// its URL and, written back as host[:port], passes again to the same parts;
// what fails forms no URL.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/host_port.h"

using namespace kvn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  HostPort hp;
  Error err = parseHostPort(text, hp);
  std::string url = "unchanged";
  Error formed = formHttpUrl(text, url);
  if (bool(err) != bool(validateHostPort(text)) || bool(err) != bool(formed)) __builtin_trap();
  if (err) {
    if (err.text().empty() || url != "unchanged") __builtin_trap();
    return 0;
  }
  if (url != "http://" + std::string(text) + "/") __builtin_trap();
  std::string again = hp.host + (hp.port ? ":" + std::to_string(*hp.port) : "");
  HostPort back;
  if (parseHostPort(again, back) || back.host != hp.host || back.port != hp.port) __builtin_trap();
  return 0;
}
