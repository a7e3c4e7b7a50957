#pragma once
#include <memory>
#include <string_view>

#include "res/asset.h"

namespace kvn {

namespace kit {
struct Bitmap;
}
// The embedded picture at name decoded once per call, shrunk to fit
// maxWidth by maxHeight (0: no limit); null when it is missing or does not
// decode.
std::shared_ptr<const kit::Bitmap> assetBitmap(std::string_view name, int maxWidth, int maxHeight);

}  // namespace kvn
