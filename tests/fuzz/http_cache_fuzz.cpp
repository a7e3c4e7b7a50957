// libFuzzer target: stored response bytes as the response cache keeps them.
// Whatever parses is written again, stored, read back and parsed to the same
// bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/lru_cache.h"

using namespace kvn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  HttpResponse r;
  if (parseHttpResponse(bytes, r)) return 0;
  std::string stored = serializeHttpResponse(r);

  LruCache cache(1u << 20, std::chrono::hours(1));
  cache.set("https://callsigns.test/q", stored);
  auto got = cache.get("https://callsigns.test/q");
  if (got != stored) __builtin_trap();
  HttpResponse back;
  if (parseHttpResponse(*got, back)) __builtin_trap();
  if (serializeHttpResponse(back) != stored) __builtin_trap();
  if (back.status != r.status || back.reason != r.reason || back.body != r.body) __builtin_trap();
  return 0;
}
