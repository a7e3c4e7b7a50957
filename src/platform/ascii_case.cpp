/*
 * Shifts only A–Z and a–z by fixed offsets, so every other byte, including non-ASCII UTF-8 bytes,
 * passes through unchanged.
 */
#include "platform/ascii_case.h"

namespace kvn {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace kvn
