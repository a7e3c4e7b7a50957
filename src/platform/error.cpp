/*
 * Supplies Error's text, the one shared connection error and the text of failed system calls.
 */
#include "platform/error.h"

#include <cstring>

namespace kvn {

const std::string& Error::text() const {
  static const std::string* none = new std::string;
  return text_ ? *text_ : *none;
}

// Made once, so every caller gets the same Error and == matches it.
const Error& checktokConnectErr() {
  static const Error* e = new Error("Connection error");
  return *e;
}

std::string sysError(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

}  // namespace kvn
