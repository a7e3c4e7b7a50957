// libFuzzer target: any text through the strict reader. Every typed read of
// every value may fail but must not crash, and a parsed document's dump
// parses back to the same dump.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json.h"

using namespace kvn;

namespace {

void readAll(const JsonValue& v, int depth) {
  bool b;
  std::string s;
  std::int64_t i64;
  std::int32_t i32;
  std::uint64_t u64;
  std::uint32_t u32;
  std::uint16_t u16;
  std::uint8_t u8;
  double d;
  v.read(b), v.read(s), v.read(i64), v.read(i32), v.read(u64), v.read(u32), v.read(u16), v.read(u8),
      v.read(d);
  if (depth > 64) return;
  JsonObject o;
  if (v.type() == JsonType::object && v.read(o)) {
    for (const auto& k : o.keys()) {
      if (auto c = o.find(k)) readAll(*c, depth + 1);
      std::vector<std::string> strings;
      std::vector<std::int64_t> ints;
      o.get(k, strings), o.get(k, ints);
    }
  }
  JsonArray a;
  if (v.type() == JsonType::array && v.read(a)) {
    for (std::size_t n = 0; n < a.size(); n++) readAll(a.at(n), depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  JsonReader r(JsonReader::Mode::goOnPastErrors);
  if (r.parse(text)) return 0;
  readAll(r.root(), 0);
  r.rootObject();

  std::string once = r.root().dump();
  JsonReader back;
  if (back.parse(once)) __builtin_trap();
  if (back.root().dump() != once) __builtin_trap();
  return 0;
}
