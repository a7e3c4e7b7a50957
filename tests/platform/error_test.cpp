/*
 * Checks that Error compares by identity rather than by text: a copy equals its source, while two
 * errors built from the same text differ. checktokConnectErr hands back one shared object on every
 * call. sysError joins a caller's message to the system text for an errno, with a colon between.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kvn {
namespace {

TEST(Error, IdentityNotText) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.text(), "");
  EXPECT_EQ(none, Error());

  Error a("boom");
  Error copy = a;
  EXPECT_TRUE(a);
  EXPECT_EQ(a.text(), "boom");
  EXPECT_EQ(copy, a);
  EXPECT_NE(Error("boom"), a);
  EXPECT_NE(a, none);
}

TEST(Error, ConnectErrIsOneValue) {
  const Error& e = checktokConnectErr();
  EXPECT_EQ(e.text(), "Connection error");
  EXPECT_EQ(Error(checktokConnectErr()), e);
  EXPECT_EQ(&checktokConnectErr(), &e);
  EXPECT_NE(Error("Connection error"), e);
}

TEST(Error, SysErrorNamesTheCallAndTheSystemText) {
  EXPECT_EQ(sysError("can't open /x", ENOENT), "can't open /x: No such file or directory");
  EXPECT_EQ(sysError("listen udp4 0.0.0.0:5353: bind", EADDRINUSE),
            "listen udp4 0.0.0.0:5353: bind: Address already in use");
}

}  // namespace
}  // namespace kvn
