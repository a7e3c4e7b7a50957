/*
 * Table test for the RFC 3339 parser: each text either maps to a Unix time of seconds and
 * nanoseconds or is rejected. Offsets are applied, so 03:30 at +05:30 and 16:00 at -06:00 both
 * give 22:00Z, 1633039200. Fractions past nine digits are cut rather than rounded, as
 * ".1234567891" gives 123456789.
 */
#include "platform/rfc3339.h"

#include <gtest/gtest.h>

namespace kvn {
namespace {

TEST(Rfc3339, Table) {
  struct Case {
    const char* text;
    // std::nullopt means the text must be rejected.
    std::optional<UnixTime> want;
  } cases[] = {
      {"1970-01-01T00:00:00Z", UnixTime{0, 0}},
      {"1969-12-31T23:59:59Z", UnixTime{-1, 0}},
      {"2021-09-30T22:00:00Z", UnixTime{1633039200, 0}},
      {"2021-09-30T22:00:00.5Z", UnixTime{1633039200, 500000000}},
      {"2021-09-30T21:59:59.123456789Z", UnixTime{1633039199, 123456789}},
      {"2021-09-30T21:59:59.1234567891Z", UnixTime{1633039199, 123456789}},
      {"2021-10-01T03:30:00+05:30", UnixTime{1633039200, 0}},
      {"2021-09-30T16:00:00-06:00", UnixTime{1633039200, 0}},
      {"2024-02-29T23:59:59Z", UnixTime{1709251199, 0}},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2021-04-31T00:00:00Z", std::nullopt},
      {"2021-13-01T00:00:00Z", std::nullopt},
      {"2021-09-30T24:00:00Z", std::nullopt},
      {"2021-09-30T23:60:00Z", std::nullopt},
      {"2021-09-30T23:59:60Z", std::nullopt},
      {"2021-09-30t22:00:00Z", std::nullopt},
      {"2021-09-30T22:00:00z", std::nullopt},
      {"2021-09-30T22:00:00", std::nullopt},
      {"2021-09-30T22:00:00.Z", std::nullopt},
      {"2021-09-30T22:00Z", std::nullopt},
      {"2021-09-30T22:00:00+0200", std::nullopt},
      {"2021-09-30T22:00:00+24:00", std::nullopt},
      {"2021-09-30T22:00:00Z ", std::nullopt},
      {"2021-9-30T22:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.text);
    auto got = parseRFC3339(k.text);
    // Comparing presence first stops the test before dereferencing an empty want when the parser
    // accepts text it should refuse.
    ASSERT_EQ(got.has_value(), k.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *k.want);
    }
  }
}

}  // namespace
}  // namespace kvn
