// The app settings dialog's two text rules.
#include "ui/main_page.h"

#include <gtest/gtest.h>

#include <limits>

namespace kvn {
namespace {

// Validator and parser are checked side by side. parseInt64 takes one optional sign and leading
// zeros, but no spaces, decimals or doubled signs, and gives nullopt outside the int64 range. The
// validator passes only unsigned text whose value is at least 1, such as "007". It fails "0", "+5"
// and INT64_MIN even though those parse.
TEST(TimeoutRules, ValidatorAndSaveConversion) {
  constexpr auto none = std::nullopt;
  struct Case {
    const char* text;
    bool valid;
    std::optional<std::int64_t> saved;
  } cases[] = {
      {"3", true, 3},
      {"0", false, 0},
      {"00", false, 0},
      {"007", true, 7},
      {"-5", false, -5},
      {"+5", false, 5},
      {"abc", false, none},
      {"5 ", false, none},
      {" 5", false, none},
      {"", false, none},
      {"+", false, none},
      {"-", false, none},
      {"+-5", false, none},
      {"--5", false, none},
      {"5\n", false, none},
      {"1.5", false, none},
      {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", false, none},
      {"-9223372036854775808", false, std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", false, none},
      {"99999999999999999999999", false, none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pttLockModeTimeoutError(c.text), c.valid ? "" : "Invalid timeout") << c.text;
    EXPECT_EQ(parseInt64(c.text), c.saved) << c.text;
  }
}

}  // namespace
}  // namespace kvn
