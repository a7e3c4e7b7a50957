#pragma once
#include <string>

namespace kvn {

// One known device: the registry's record and, without the password, the
// settings file's. The password lives in the credential store under UID.
struct deviceEntry {
  std::string UID;  // 8 upper-case hex digits
  std::string Product;
  std::string Name;
  std::string Password;
  bool Mute = false;
  bool MicEnabled = false;
  std::string FallbackAddress;  // host with optional port

  bool operator==(const deviceEntry&) const = default;
};

}  // namespace kvn
