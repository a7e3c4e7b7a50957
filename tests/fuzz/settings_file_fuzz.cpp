// libFuzzer target: any bytes as the settings file. Load, save, load and
// save again: the second file is the first, byte for byte.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "veru/settings.h"

using namespace kvn;

namespace {

class MemoryStore : public CredentialStore {
 public:
  CredentialResult read(const std::string& account) override {
    auto it = items.find(account);
    if (it == items.end()) return {CredentialResult::noItem, "", {}};
    return {CredentialResult::ok, it->second, {}};
  }
  CredentialResult write(const std::string& account, const std::string& password) override {
    items[account] = password;
    return {};
  }
  CredentialResult remove(const std::string& account) override {
    CredentialResult r;
    if (!items.erase(account)) r.status = CredentialResult::noItem;
    return r;
  }
  std::map<std::string, std::string> items;
};

const std::string& folder() {
  static const std::string* f = [] {
    std::string t = "/tmp/kvn-settings-fuzz.XXXXXX";
    return new std::string(mkdtemp(t.data()));
  }();
  return *f;
}

void put(const std::string& bytes) {
  std::ofstream(folder() + "/settings.json", std::ios::binary | std::ios::trunc) << bytes;
}

// One store's life: load what the file holds, save; gives what save wrote.
std::string loadSave(MemoryStore& store) {
  std::string written;
  settingsType s(
      [] {
        return FolderResult{folder(), {}};
      },
      store,
      [&](const std::string&, const std::string& bytes) {
        written = bytes;
        put(bytes);
        return std::string();
      });
  s.load();
  s.save();
  return written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  put(std::string(reinterpret_cast<const char*>(data), size));
  MemoryStore store;
  std::string first = loadSave(store);
  std::string second = loadSave(store);
  if (first.empty() || first != second) __builtin_trap();
  return 0;
}
