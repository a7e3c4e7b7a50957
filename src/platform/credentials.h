#pragma once
#include <memory>
#include <string>

#include "platform/error.h"

namespace kvn {

// The service name of every item the program keeps in the credential store.
inline constexpr const char* credentialService = "Korvane Zovo";

// The outcome of one credential-store call. "No item" is not an error.
struct CredentialResult {
  enum Status { ok, noItem, failed };
  Status status = ok;
  std::string password;  // read: the item's data (UTF-8)
  Error error;           // failed: a readable text
};

// One generic password per account under one service. Callable from any
// thread; calls may block on the store, so never hold a lock that other
// work needs while calling.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual CredentialResult read(const std::string& account) = 0;
  // Creates the item or replaces its data.
  virtual CredentialResult write(const std::string& account, const std::string& password) = 0;
  // noItem when there was nothing to remove.
  virtual CredentialResult remove(const std::string& account) = 0;
};

// The desktop's secret service (libsecret). Without one every call fails;
// nothing is ever kept in a file instead.
std::unique_ptr<CredentialStore> newSecretServiceStore(
    const std::string& service = credentialService);

// The process-wide secret-service store; never destroyed.
CredentialStore& systemCredentialStore();

}  // namespace kvn
