#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvn {
namespace {

const std::string fffd = "\uFFFD";

TEST(Utf8, IllFormedSequencesBecomeOneReplacementEach) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain ASCII", "plain ASCII"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xbb", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xbb"},
      {"Jos\xe9", "Jos" + fffd},                        // a Latin-1 byte
      {"\x80\xbf", fffd + fffd},                        // stray continuations
      {"\xc0\xaf", fffd + fffd},                        // overlong "/"
      {"\xe0\x80\xaf", fffd + fffd + fffd},             // overlong, three bytes
      {"\xed\xa0\x80", fffd + fffd + fffd},             // an encoded surrogate
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xe2\x82", fffd},                               // cut off at the end
      {"\xe2\x82x", fffd + "x"},                        // cut off in the middle
      {"\xf0\x9f\x93", fffd},
      {"\xfe\xff", fffd + fffd},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(validUtf8(c.in), c.out);
  }
}

TEST(Utf8, LoneSurrogateEscapesInJsonBecomeTheReplacementEscape) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({"a":"\ud800"})", R"({"a":"\ufffd"})"},
      {R"({"a":"\uDC00x"})", R"({"a":"\ufffdx"})"},
      {R"({"a":"\ud83d\udcfb"})", R"({"a":"\ud83d\udcfb"})"},  // a pair stays
      {R"({"a":"\ud83d\ud83d\udcfb"})", R"({"a":"\ufffd\ud83d\udcfb"})"},
      {R"({"a":"\udcfb\ud83d"})", R"({"a":"\ufffd\ufffd"})"},
      {R"({"a":"\ud800\n"})", R"({"a":"\ufffd\n"})"},
      {R"({"a":"\\ud800"})", R"({"a":"\\ud800"})"},  // an escaped backslash
      {R"({"a":"\u00e9\"\\"})", R"({"a":"\u00e9\"\\"})"},
      {R"({"a":"\ud8"})", R"({"a":"\ud8"})"},  // malformed: left to the reader
      {R"(x\)", R"(x\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(jsonWithoutLoneSurrogates(c.in), c.out);
  }
}

}  // namespace
}  // namespace kvn
