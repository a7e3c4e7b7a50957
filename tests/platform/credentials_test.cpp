#include "platform/credentials.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace kvn {
namespace {

// With no session bus to reach, every call fails at once and says so.
TEST(SecretServiceStore, WithoutASecretServiceEveryCallFails) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kvn-no-bus", 1);
  auto store = newSecretServiceStore();
  for (CredentialResult r :
       {store->read("0000ABCD"), store->write("0000ABCD", "pw"), store->remove("0000ABCD")}) {
    EXPECT_EQ(r.status, CredentialResult::failed);
    EXPECT_NE(r.error.text(), "");
  }
  EXPECT_NE(store->read("0000ABCD").error.text().find("credential store"), std::string::npos);
}

}  // namespace
}  // namespace kvn
