#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kvn {

// The file record of an embedded file.
struct bindataFileInfo {
  std::string name;
  std::int64_t size = 0;
  std::uint32_t mode = 0644;
  std::int64_t modTime = 0;  // seconds since 1970, UTC
  std::string md5checksum;

  bool isDir() const { return false; }
  const void* sys() const { return nullptr; }
};

// An embedded file. The bytes live in the program image for the whole run.
struct asset {
  std::span<const std::uint8_t> bytes;
  bindataFileInfo info;
};

struct AssetResult {
  std::span<const std::uint8_t> bytes;
  Error err;  // set when the name is not in the table
};

// The bytes of the embedded file at name ("res/logo-full.png"); backslashes
// count as "/". Fails with "open <name as passed>: file does not exist".
AssetResult Asset(std::string_view name);

// Every embedded file, in table order.
std::span<const asset> assetTable();

}  // namespace kvn
