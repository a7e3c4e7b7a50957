/*
 * Tests parseHostPort, which splits a host and an optional port out of text and returns an Error
 * that is empty on success. Accepted forms are dotted-quad IPv4, host names and bracketed IPv6,
 * each with an optional port from 1 to 65535. Refused forms cover blanks, control characters, user
 * info, paths, URLs, bad ports, numbers that are not a plain dotted quad, hex-looking labels and
 * zone ids. On each refusal the output is left untouched and the message carries no line breaks.
 * validateHostPort refuses the same inputs, and formHttpUrl turns an accepted address into a URL.
 */
#include "platform/host_port.h"

#include <gtest/gtest.h>

namespace kvn {
namespace {

TEST(HostPort, AcceptedForms) {
  struct Case {
    std::string text, host;
    // An empty optional means the text gave no port, which is kept apart from any number.
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"192.168.1.20", "192.168.1.20", std::nullopt},
      {"192.168.1.20:8080", "192.168.1.20", 8080},
      {"127.0.0.1:1", "127.0.0.1", 1},
      {"10.0.0.1:65535", "10.0.0.1", 65535},
      {"10.0.0.1:00080", "10.0.0.1", 80},
      {"zephnode-1a2b3c.local", "zephnode-1a2b3c.local", std::nullopt},
      {"Shack_Box.lan.:81", "Shack_Box.lan.", 81},
      {"localhost", "localhost", std::nullopt},
      {"a1.b2.c3d", "a1.b2.c3d", std::nullopt},
      {"0x7f.box:80", "0x7f.box", 80},  // a name, though it starts like a number
      {"0xg", "0xg", std::nullopt},
      {"[::1]", "[::1]", std::nullopt},
      {"[fe80::1:2]:8443", "[fe80::1:2]", 8443},
      {"[::ffff:192.0.2.1]:80", "[::ffff:192.0.2.1]", 80},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.text);
    HostPort hp;
    // An empty Error means the text parsed. The host keeps its brackets, and a port with leading
    // zeros such as 00080 still reads as 80.
    EXPECT_FALSE(parseHostPort(k.text, hp));
    EXPECT_EQ(hp.host, k.host);
    EXPECT_EQ(hp.port, k.port);
  }
}

TEST(HostPort, RefusedForms) {
  using namespace std::string_literals;
  const std::string cases[] = {
      "",                     // nothing
      " 10.0.0.1",            // blanks
      "10.0.0.1 ",            //
      "10.0.0.1:80 ",         //
      "10.0.0.1\t",           // control characters
      "10.0.0.1\r\nHost: x",  //
      "10.0.0.1\0"s,
      "user@10.0.0.1",         // user info
      "user:pw@10.0.0.1:80",   //
      "10.0.0.1/",             // path, query, fragment
      "10.0.0.1:80/admin",     //
      "10.0.0.1?x=1",          //
      "10.0.0.1#top",          //
      "10.0.0.1\\evil",        //
      "http://10.0.0.1",       // a URL, not an address
      "10.0.0.1:",             // ports
      "10.0.0.1:0",            //
      "10.0.0.1:65536",        //
      "10.0.0.1:99999999999",  //
      "10.0.0.1:-1",           //
      "10.0.0.1:+80",          //
      "10.0.0.1:8a",           //
      "10.0.0.1:80:81",        //
      ":80",                   // no host
      "256.1.1.1",             // IPv4 that is not a dotted quad
      "1.2.3",                 //
      "1.2.3.4.5",             //
      "010.0.0.1",             //
      "0x7f.0.0.1",            //
      "127.1",                 //
      "host.123",              //
      "0X1",                   // labels a resolver reads as hex numbers
      "0x7f.1",                //
      "0x7f",                  //
      "0x",                    //
      "host.0xA0",             //
      "0x7f.0x1:80",           //
      "-host.lan",             // host names
      "host-.lan",             //
      "ho st",                 //
      "a..b",                  //
      ".",                     //
      "h\xc3\xa9te.lan",       // non-ASCII
      "::1",                   // IPv6 needs brackets
      "[::1",                  //
      "[::1]x",                //
      "[::1]:",                //
      "[fe80::1%eth0]",        // zones
      "[fe80::1%25eth0]:80",   //
      "[not:v6]",              //
      "[]",                    //
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    // Preset, so the check below can show that a refusal writes nothing to the output.
    HostPort hp{"kept", 7};
    Error e = parseHostPort(c, hp);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.text().starts_with("invalid address \"")) << e.text();
    EXPECT_EQ(hp.host, "kept");
    // The message quotes the input, yet it must not carry the input's CR, LF or tab bytes raw, so
    // it stays on one line.
    EXPECT_EQ(e.text().find_first_of("\r\n\t"), std::string::npos);
    EXPECT_TRUE(validateHostPort(c));
  }
}

TEST(HostPort, FormHttpUrl) {
  std::string url;
  // The bracketed IPv6 host and the port go into the URL as given, with a root path added.
  EXPECT_FALSE(formHttpUrl("[::1]:8080", url));
  EXPECT_EQ(url, "http://[::1]:8080/");
  EXPECT_FALSE(formHttpUrl("zn.local", url));
  EXPECT_EQ(url, "http://zn.local/");
  // A refused address returns an error and leaves url as the previous call set it.
  EXPECT_TRUE(formHttpUrl("a@b", url));
  EXPECT_EQ(url, "http://zn.local/");
}

}  // namespace
}  // namespace kvn
