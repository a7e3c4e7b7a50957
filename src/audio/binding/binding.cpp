/*
 * Turns a Result's code into the text Error() returns. describe maps cubeb's error codes and the
 * binding's three added codes to short phrases, and Error() puts "cubeb: " before the phrase.
 */
#include "audio/binding/binding.h"

#include <cubeb/cubeb.h>

namespace kvn::binding {

namespace {

const char* describe(std::int32_t code) {
  switch (code) {
    case CUBEB_ERROR:
      return "Error";
    case CUBEB_ERROR_INVALID_FORMAT:
      return "Invalid format";
    case CUBEB_ERROR_INVALID_PARAMETER:
      return "Invalid parameter";
    case CUBEB_ERROR_NOT_SUPPORTED:
      return "Not supported";
    case CUBEB_ERROR_DEVICE_UNAVAILABLE:
      return "Device unavailable";
    case ErrOutOfMemory.code:
      return "Out of memory";
    case ErrNoBackend.code:
      return "No backend";
    case ErrNotInitialized.code:
      return "Not initialized";
    // Any other code reads as "Unknown error", and so does 0, because CUBEB_OK has no case here.
    default:
      return "Unknown error";
  }
}

}  // namespace

std::string Result::Error() const {
  return std::string("cubeb: ") + describe(code);
}

}  // namespace kvn::binding
