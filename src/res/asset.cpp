/*
 * Builds a table of embedded files once, each with its size, mode 0644 and modification time.
 * Asset scans that table for a name after turning backslashes into slashes.
 */
#include "res/asset.h"

#include <algorithm>
#include <vector>

#include "res/embedded_files.h"

namespace kvn {

namespace {

const std::vector<asset>& table() {
  // Allocated once and never freed, so the reference stays valid through any exit order.
  static const std::vector<asset>* t = [] {
    auto* v = new std::vector<asset>;
    for (const EmbeddedFile& f : embeddedFiles()) {
      std::span<const std::uint8_t> bytes(f.begin, f.end);
      v->push_back({bytes, {f.path, std::int64_t(bytes.size()), 0644, f.modTime, ""}});
    }
    return v;
  }();
  return *t;
}

}  // namespace

AssetResult Asset(std::string_view name) {
  std::string key(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  for (const asset& a : table()) {
    if (a.info.name == key) return {a.bytes, {}};
  }
  // The message names the file as the caller wrote it, not the normalized key.
  return {{}, Error("open " + std::string(name) + ": file does not exist")};
}

std::span<const asset> assetTable() {
  return table();
}

}  // namespace kvn
