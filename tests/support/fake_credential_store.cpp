/*
 * Keeps credentials in a map behind one mutex and counts each read, write and remove call, failed
 * ones included. A non-empty text set by failWith makes all three calls return failed with that
 * text before the map is touched. put and items let a test seed and inspect the store without
 * changing any counter.
 */
#include "support/fake_credential_store.h"

namespace kvn::test {

CredentialResult FakeCredentialStore::read(const std::string& account) {
  std::lock_guard lock(mutex_);
  ++reads_;
  if (!failure_.empty()) return {CredentialResult::failed, "", Error(failure_)};
  auto it = items_.find(account);
  // A missing account is noItem, not failed, and comes with an empty password.
  if (it == items_.end()) return {CredentialResult::noItem, "", {}};
  return {CredentialResult::ok, it->second, {}};
}

CredentialResult FakeCredentialStore::write(const std::string& account,
                                            const std::string& password) {
  std::lock_guard lock(mutex_);
  ++writes_;
  if (!failure_.empty()) return {CredentialResult::failed, "", Error(failure_)};
  // Writing an existing account replaces its password.
  items_[account] = password;
  return {};
}

CredentialResult FakeCredentialStore::remove(const std::string& account) {
  std::lock_guard lock(mutex_);
  ++removes_;
  if (!failure_.empty()) return {CredentialResult::failed, "", Error(failure_)};
  // erase on a map removes 0 or 1 entries, so an absent account reports noItem yet still counts as
  // a remove.
  if (items_.erase(account) == 0) return {CredentialResult::noItem, "", {}};
  return {};
}

void FakeCredentialStore::put(const std::string& account, const std::string& password) {
  std::lock_guard lock(mutex_);
  items_[account] = password;
}

std::map<std::string, std::string> FakeCredentialStore::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

int FakeCredentialStore::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

int FakeCredentialStore::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

int FakeCredentialStore::removes() const {
  std::lock_guard lock(mutex_);
  return removes_;
}

// The counters are cleared but the stored items and any failure text are kept.
void FakeCredentialStore::resetCounts() {
  std::lock_guard lock(mutex_);
  reads_ = writes_ = removes_ = 0;
}

void FakeCredentialStore::failWith(const std::string& error) {
  std::lock_guard lock(mutex_);
  failure_ = error;
}

}  // namespace kvn::test
