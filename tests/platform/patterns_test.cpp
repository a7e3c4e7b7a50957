/*
 * Table test for the text matchers: each case pairs a matcher with an input and the expected
 * verdict, and one loop runs them all. The inputs probe exact length, allowed characters, letter
 * case and leftover text such as a newline at either end, so a matcher that accepts a prefix or a
 * line instead of the whole string fails here.
 */
#include "platform/patterns.h"

#include <gtest/gtest.h>

#include <string>

namespace kvn {
namespace {

// The matcher is a plain function pointer so every matcher fits one table; name is kept beside it
// because a pointer prints as an address in a failure message.
struct Case {
  bool (*match)(std::string_view);
  const char* name;
  std::string text;
  bool want;
};

// A valid host that most negative cases alter in one place: one trailing dot is accepted but two
// are not, the service part must be one of the accepted forms (znw passes, znx fails), and the
// part after the dash needs twelve hex digits (eleven fail).
const std::string host = "Box-0123456789aB._kvn-znw._tcp.local";

TEST(Patterns, Table) {
  // Inputs carrying "\n" at the start or end must fail, so a match has to cover the full text; for
  // IsNum only one leading minus is allowed, so "-12" passes while "--1" and "+1" fail.
  const Case cases[] = {
      {IsUID, "IsUID", "0a1B2c3D", true},
      {IsUID, "IsUID", "ABCDEF09", true},
      {IsUID, "IsUID", "0a1b2c3", false},
      {IsUID, "IsUID", "0a1b2c3d4", false},
      {IsUID, "IsUID", "0a1b2c3g", false},
      {IsUID, "IsUID", "0a1b2c3d\n", false},
      {IsUID, "IsUID", "\n0a1b2c3d", false},
      {IsUID, "IsUID", "", false},

      {IsMDNSHost, "IsMDNSHost", host, true},
      {IsMDNSHost, "IsMDNSHost", host + ".", true},
      {IsMDNSHost, "IsMDNSHost", "-ABCDEF012345._kvn-znb._tcp.local", true},
      {IsMDNSHost, "IsMDNSHost", "x-abcdef012345._kvn-zne._tcp.local.", true},
      {IsMDNSHost, "IsMDNSHost", host + "..", false},
      {IsMDNSHost, "IsMDNSHost", host + "\n", false},
      {IsMDNSHost, "IsMDNSHost", host + ".\n", false},
      {IsMDNSHost, "IsMDNSHost", "Box-0123456789aB._kvn-znx._tcp.local", false},
      {IsMDNSHost, "IsMDNSHost", "Box-0123456789a._kvn-znw._tcp.local", false},
      {IsMDNSHost, "IsMDNSHost", "Box_0123456789aB._kvn-znw._tcp.local", false},
      {IsMDNSHost, "IsMDNSHost", "Box-0123456789aBx_kvn-znw._tcp.local", false},  // "." literal

      {IsMDNSInfoValid, "IsMDNSInfoValid", "http_URL=http://zn-0123456789AB.local", true},
      {IsMDNSInfoValid, "IsMDNSInfoValid", "http_URL=http://-0123456789ab.local", true},
      {IsMDNSInfoValid, "IsMDNSInfoValid", "http_URL=http://zn-0123456789ab.local\n", false},
      {IsMDNSInfoValid, "IsMDNSInfoValid", "http_URL=http://a\nb-0123456789ab.local", false},
      {IsMDNSInfoValid, "IsMDNSInfoValid", "http_URL=http://zn-0123456789ab.local.", false},
      {IsMDNSInfoValid, "IsMDNSInfoValid", "x http_URL=http://zn-0123456789ab.local", false},
      {IsMDNSInfoValid, "IsMDNSInfoValid", "http_URL=https://zn-0123456789ab.local", false},

      {IsDecimal, "IsDecimal", "0", true},
      {IsDecimal, "IsDecimal", "0123456789", true},
      {IsDecimal, "IsDecimal", "", false},
      {IsDecimal, "IsDecimal", "-1", false},
      {IsDecimal, "IsDecimal", "12\n", false},
      {IsDecimal, "IsDecimal", "1.", false},
      {IsDecimal, "IsDecimal", " 1", false},
      {IsDecimal, "IsDecimal", "\xd9\xa3", false},  // Arabic-Indic three

      {IsNum, "IsNum", "-12", true},
      {IsNum, "IsNum", "7", true},
      {IsNum, "IsNum", "-", false},
      {IsNum, "IsNum", "--1", false},
      {IsNum, "IsNum", "+1", false},
      {IsNum, "IsNum", "-1\n", false},
      {IsNum, "IsNum", "1.", false},
  };
  for (const Case& c : cases) {
    // The name and quoted input are printed so a failing row can be found in the table.
    EXPECT_EQ(c.match(c.text), c.want) << c.name << "(\"" << c.text << "\")";
  }
}

}  // namespace
}  // namespace kvn
