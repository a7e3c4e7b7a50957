#pragma once
#include <string>

namespace kvn::test {

// True when the process's network namespace has no interface but lo, so
// multicast cannot leave the machine. Otherwise false, with the reason.
bool onlyLoopback(std::string* why);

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
