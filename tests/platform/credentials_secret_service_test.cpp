/*
 * Drives one account through the secret store's whole life: read while missing, write, read back,
 * overwrite, then remove. Each step expects the state the step before left behind, so the order
 * matters. The process id in the account name keeps concurrent runs from sharing an item.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/credentials.h"

namespace kvn {
namespace {

// Needs a session bus with an unlocked gnome-keyring (scripts/test starts one).
TEST(SecretServiceStore, StoresReadsReplacesAndRemovesAPassword) {
  auto store = newSecretServiceStore();
  const std::string account = "KVNTEST" + std::to_string(::getpid());
  const std::string pw = "p\xc3\xa4ss & <word> \"1\"";

  CredentialResult r = store->read(account);
  // A failed read means no store was reached, so the test stops here rather than report every
  // later step.
  ASSERT_NE(r.status, CredentialResult::failed) << r.error.text();
  EXPECT_EQ(r.status, CredentialResult::noItem);

  r = store->write(account, pw);
  ASSERT_EQ(r.status, CredentialResult::ok) << r.error.text();
  r = store->read(account);
  EXPECT_EQ(r.status, CredentialResult::ok) << r.error.text();
  EXPECT_EQ(r.password, pw);

  // Another service name is another item.
  auto other = newSecretServiceStore("Korvane Zovo Test Other");
  EXPECT_EQ(other->read(account).status, CredentialResult::noItem);

  r = store->write(account, "second");
  ASSERT_EQ(r.status, CredentialResult::ok) << r.error.text();
  EXPECT_EQ(store->read(account).password, "second");

  r = store->remove(account);
  EXPECT_EQ(r.status, CredentialResult::ok) << r.error.text();
  EXPECT_EQ(store->read(account).status, CredentialResult::noItem);
  // Removing an item that is already gone reports noItem, not ok.
  EXPECT_EQ(store->remove(account).status, CredentialResult::noItem);
}

}  // namespace
}  // namespace kvn
