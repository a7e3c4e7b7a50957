#pragma once
#include <functional>
#include <string>

namespace kvn::test {

// True when the process's network namespace has no interface but lo, so
// multicast cannot leave the machine. Otherwise false, with the reason.
bool onlyLoopback(std::string* why);

// Runs cmd through the shell; "" on success, else the command and its output.
std::string runCommand(const std::string& cmd);

// Runs fn on a thread of its own inside a new network namespace that holds a
// veth pair kvn0/kvn1 (up, no duplicate-address wait), for IPv6 multicast,
// which lo does not loop back. "" when fn ran, else why it could not.
std::string inVethNamespace(const std::function<void()>& fn);

}  // namespace kvn::test

// Skips a test that would send multicast outside a private namespace.
#define KVN_REQUIRE_PRIVATE_NETNS()               \
  do {                                            \
    std::string why_;                             \
    if (!::kvn::test::onlyLoopback(&why_))        \
      GTEST_SKIP() << "not in a private network " \
                      "namespace: "               \
                   << why_;                       \
  } while (0)
