#pragma once
// Mending text that comes from a device. Radio data (talker aliases, D-STAR
// messages) may carry any bytes; the device's other peers read such text,
// so we read it too rather than refuse the message.
#include <string>
#include <string_view>

namespace kvn {

// s with every ill-formed UTF-8 sequence (stray bytes, overlong forms,
// encoded surrogates, code points above U+10FFFF, cut-off sequences) made one
// U+FFFD per maximal ill-formed part. Valid text comes back unchanged.
std::string validUtf8(std::string_view s);

// JSON text with every \u escape of a lone surrogate written as \ufffd; a
// surrogate pair and every other escape stay as they are.
std::string jsonWithoutLoneSurrogates(std::string_view json);

}  // namespace kvn
