#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace kvn {

// A point in time as Unix seconds (rounded down) and the nanoseconds past.
struct UnixTime {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  auto operator<=>(const UnixTime&) const = default;
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", upper-case "T" and "Z",
// with the calendar checked (no 24:00, no leap second, no 31 April).
// nullopt when the text is anything else.
std::optional<UnixTime> parseRFC3339(std::string_view text);

}  // namespace kvn
