/*
 * Checks that lower and upper change only the ASCII letters of a string and keep every other byte,
 * including bytes above 127 and an embedded NUL.
 */
#include "platform/ascii_case.h"

#include <gtest/gtest.h>

namespace kvn {
namespace {

TEST(AsciiCase, OnlyTheAsciiLettersChange) {
  struct Case {
    std::string in, lower, upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"KVN-ZNE-PRO-1.0", "kvn-zne-pro-1.0", "KVN-ZNE-PRO-1.0"},
      {"0a1b2c3D", "0a1b2c3d", "0A1B2C3D"},
      {"@[`{", "@[`{", "@[`{"},                             // the neighbours of the letters
      {"\xc3\x84x\xe4", "\xc3\x84x\xe4", "\xc3\x84X\xe4"},  // bytes above 127 stay
      {std::string("a\0B", 3), std::string("a\0b", 3), std::string("A\0B", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lower(c.in), c.lower) << c.in;
    EXPECT_EQ(upper(c.in), c.upper) << c.in;
  }
}

}  // namespace
}  // namespace kvn
