#pragma once
#include <memory>
#include <string>

namespace kvn {

// An error value. A default-made Error means "no error". Every Error made
// from a text is a new error: copies compare equal, two errors made apart
// never do, whatever their texts. So a caller can recognise one particular
// error by identity.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

  explicit operator bool() const { return text_ != nullptr; }
  // Empty when there is no error.
  const std::string& text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::shared_ptr<const std::string> text_;
};

// The one error every transport failure or time-out of a connection's first
// device request is reported with; the caller tries the fallback address on
// exactly this value.
const Error& checktokConnectErr();

// The text of a failed system call: "<what>: <the system's text for err>".
std::string sysError(const std::string& what, int err);

}  // namespace kvn
