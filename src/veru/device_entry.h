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
  // Set while Password (then empty) has not been read from the credential
  // store yet: the store's item is left as it is until the password is
  // needed or set.
  bool PasswordUnread = false;

  bool operator==(const deviceEntry&) const = default;
};

}  // namespace kvn
