/*
 * Reads an embedded file by name and decodes it as PNG within the size limits, giving null when
 * either step fails.
 */
#include "ui/asset.h"

#include "ui/kit/image.h"

namespace kvn {

std::shared_ptr<const kit::Bitmap> assetBitmap(std::string_view name, int maxWidth, int maxHeight) {
  AssetResult r = Asset(name);
  if (r.err) return nullptr;
  std::optional<kit::Bitmap> b = kit::decodePng(r.bytes, maxWidth, maxHeight);
  if (!b) return nullptr;
  return std::make_shared<const kit::Bitmap>(std::move(*b));
}

}  // namespace kvn
