/*
 * Keeps one password per service and account in the desktop secret service through libsecret's
 * blocking calls. Each SecretServiceStore call takes its mutex and runs one lookup, store or clear
 * keyed by the "service" and "account" attributes of the shared schema. It then turns the outcome
 * into a CredentialResult; a GError becomes a failed result through failure(), which also frees
 * it. systemCredentialStore() hands out one process-wide store made on first use.
 */
#include "platform/credentials.h"

#include <libsecret/secret.h>

#include "platform/mutex.h"

namespace kvn {
namespace {

// Built once on the first call; both attributes are strings, and the entry with a null name ends
// the list.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
  };
  return &s;
}

// Takes ownership of err and frees it; a null err or a null message gives "unknown error".
CredentialResult failure(const char* what, GError* err) {
  CredentialResult r;
  r.status = CredentialResult::failed;
  r.error =
      Error(std::string(what) + ": " + (err && err->message ? err->message : "unknown error"));
  if (err) g_error_free(err);
  return r;
}

// Thread safety: mutex_ is held over each call of the secret service, a
// D-Bus exchange that waits for the service; only other calls of this store
// wait for it, and no other lock is taken under it.
class SecretServiceStore : public CredentialStore {
 public:
  explicit SecretServiceStore(std::string service) : service_(std::move(service)) {}

  CredentialResult read(const std::string& account) override {
    MutexLock lock(mutex_);
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", service_.c_str(),
                                            "account", account.c_str(), nullptr);
    // An error wins over any password also returned, and that password is freed unread.
    if (err) {
      if (pw) secret_password_free(pw);
      return failure("can't read from the credential store", err);
    }
    CredentialResult r;
    // A null password with no error means nothing matched this service and account.
    if (!pw) {
      r.status = CredentialResult::noItem;
      return r;
    }
    // Copied into the result before the libsecret buffer is freed.
    r.password = pw;
    secret_password_free(pw);
    return r;
  }

  CredentialResult write(const std::string& account, const std::string& password) override {
    MutexLock lock(mutex_);
    GError* err = nullptr;
    std::string label = "Password for '" + account + "' on '" + service_ + "'";
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             password.c_str(), nullptr, &err, "service",
                                             service_.c_str(), "account", account.c_str(), nullptr);
    // A false return without a GError still fails, with "unknown error" as its text.
    if (err || !ok) return failure("can't write to the credential store", err);
    return {};
  }

  CredentialResult remove(const std::string& account) override {
    MutexLock lock(mutex_);
    GError* err = nullptr;
    gboolean removed = secret_password_clear_sync(
        schema(), nullptr, &err, "service", service_.c_str(), "account", account.c_str(), nullptr);
    if (err) return failure("can't remove from the credential store", err);
    CredentialResult r;
    // A clear that matched nothing is noItem, not a failure.
    if (!removed) r.status = CredentialResult::noItem;
    return r;
  }

 private:
  // libsecret's sync calls each spin a private main loop; one at a time.
  Mutex mutex_;
  const std::string service_;
};

}  // namespace

std::unique_ptr<CredentialStore> newSecretServiceStore(const std::string& service) {
  return std::make_unique<SecretServiceStore>(service);
}

CredentialStore& systemCredentialStore() {
  // The function-local static is made once even when several threads call first; the released
  // pointer is never deleted, so the reference stays valid until the process exits.
  static CredentialStore* s = newSecretServiceStore().release();  // never destroyed
  return *s;
}

}  // namespace kvn
