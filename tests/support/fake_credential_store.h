#pragma once
#include <map>
#include <mutex>
#include <string>

#include "platform/credentials.h"

namespace kvn::test {

// An in-memory credential store that counts its calls and fails on demand.
class FakeCredentialStore : public CredentialStore {
 public:
  CredentialResult read(const std::string& account) override;
  CredentialResult write(const std::string& account, const std::string& password) override;
  CredentialResult remove(const std::string& account) override;

  // Test side; all locked.
  void put(const std::string& account, const std::string& password);
  std::map<std::string, std::string> items() const;
  int reads() const;
  int writes() const;
  int removes() const;
  void resetCounts();
  // Every following call fails with this text, until called with "".
  void failWith(const std::string& error);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> items_;
  int reads_ = 0, writes_ = 0, removes_ = 0;
  std::string failure_;  // "" when calls succeed
};

}  // namespace kvn::test
