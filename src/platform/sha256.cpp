/*
 * Hashes the bytes with OpenSSL's SHA-256 and spells the 32-byte digest as 64 lower-case hex
 * digits, high nibble first.
 */
#include "platform/sha256.h"

#include <openssl/sha.h>

namespace kvn {

std::string sha256Hex(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : md) {
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

}  // namespace kvn
