#include "ui/asset.h"

#include <algorithm>
#include <vector>

#include "ui/embedded_files.h"
#include "ui/kit/image.h"

namespace kvn {

namespace {

const std::vector<asset>& table() {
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
  return {{}, Error("open " + std::string(name) + ": file does not exist")};
}

std::span<const asset> assetTable() {
  return table();
}

std::shared_ptr<const kit::Bitmap> assetBitmap(std::string_view name, int maxWidth, int maxHeight) {
  AssetResult r = Asset(name);
  if (r.err) return nullptr;
  std::optional<kit::Bitmap> b = kit::decodePng(r.bytes, maxWidth, maxHeight);
  if (!b) return nullptr;
  return std::make_shared<const kit::Bitmap>(std::move(*b));
}

}  // namespace kvn
