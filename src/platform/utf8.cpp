#include "platform/utf8.h"

#include <cstdint>
#include <optional>

namespace kvn {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence at s[i], or the length of its
// maximal ill-formed prefix as a negative number (at least 1).
int sequenceAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  int n;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int k = 1; k < n; ++k) {
    if (i + k >= s.size()) return -k;
    const unsigned char x = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) return -k;
  }
  return n;
}

std::optional<unsigned> hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return std::nullopt;
  unsigned v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= unsigned(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v |= unsigned(c - 'A' + 10);
    else
      return std::nullopt;
  }
  return v;
}

bool isHigh(unsigned u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool isLow(unsigned u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// The code unit of a "\uXXXX" escape at s[i], if there is one.
std::optional<unsigned> escapeAt(std::string_view s, size_t i) {
  if (i + 1 >= s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
  return hex4(s, i + 2);
}

}  // namespace

std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const int n = sequenceAt(s, i);
    if (n > 0) {
      out.append(s.substr(i, size_t(n)));
      i += size_t(n);
    } else {
      out.append(replacement);
      i += size_t(-n);
    }
  }
  return out;
}

// Backslashes occur only inside strings in JSON text, so reading each one
// with the character after it as one escape never misreads the text.
std::string jsonWithoutLoneSurrogates(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size();) {
    if (json[i] != '\\' || i + 1 >= json.size()) {
      out += json[i++];
      continue;
    }
    const auto u = escapeAt(json, i);
    if (!u || !(isHigh(*u) || isLow(*u))) {
      out.append(json.substr(i, 2));
      i += 2;
      continue;
    }
    if (isHigh(*u)) {
      const auto next = escapeAt(json, i + 6);
      if (next && isLow(*next)) {
        out.append(json.substr(i, 12));
        i += 12;
        continue;
      }
    }
    out.append("\\ufffd");
    i += 6;
  }
  return out;
}

}  // namespace kvn
