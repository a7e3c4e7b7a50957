// libFuzzer target: any bytes as a text message, mended as the read loop
// mends it before the JSON reader (ill-formed UTF-8, then escapes of lone
// surrogates). The mended text is UTF-8 that a second mending leaves
// alone; text that was fine is left as it was; the escape mending keeps
// the length and never changes a text the reader takes, and the reader
// takes nothing that the JSON library itself would refuse.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/utf8.h"

using namespace kvn;

namespace {

bool isUtf8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const std::string text = validUtf8(raw);
  if (!isUtf8(text) || validUtf8(text) != text) __builtin_trap();
  if (isUtf8(raw) && text != raw) __builtin_trap();

  const std::string json = jsonWithoutLoneSurrogates(text);
  if (json.size() != text.size() || jsonWithoutLoneSurrogates(json) != json) __builtin_trap();
  // The reader, like the JSON library, ends the text at a NUL byte.
  JsonReader before;
  const size_t end = text.find('\0');
  if (!before.parse(text) && json.substr(0, end) != text.substr(0, end)) __builtin_trap();

  JsonReader r;
  const bool ours = !r.parse(json);
  const bool theirs = nlohmann::json::accept(json);
  if (ours && !theirs) __builtin_trap();
  return 0;
}
