/*
 * Checks the embedded asset store. Each listed path is loaded through Asset and its header bytes
 * are checked against the size the list gives. Repeated or backslash-separated lookups must return
 * the same storage. Unknown names must fail with an error that quotes the path, and assetTable
 * must hold exactly the listed paths with consistent records.
 */
#include "res/asset.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace kvn {
namespace {

// One expected asset, with width and height as they appear in a PNG's IHDR chunk.
struct Picture {
  const char* path;
  std::uint32_t width, height;  // 0: not a PNG
};

// The whole expected store: TableRecords requires assetTable to hold these paths and no others, so
// adding an asset means adding it here.
const Picture pictures[] = {
    {"res/appicon-256x256.ico", 0, 0},     {"res/appicon-256x256.png", 256, 256},
    {"res/logo-circle.png", 2000, 2000},   {"res/logo-full.png", 1773, 450},
    {"res/logo-nocircle.png", 2000, 3016}, {"res/kvn-znb.png", 300, 378},
    {"res/kvn-zne.png", 300, 502},         {"res/kvn-znw.png", 300, 326},
    {"res/kvnznb.png", 300, 378},
};

// Reads a big-endian 32-bit value, as PNG stores sizes; bytes 00 00 07 D0 give 2000.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

TEST(Asset, EveryPathIsAPictureOfItsSize) {
  // The standard 8-byte PNG signature.
  const std::uint8_t sig[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  for (const Picture& p : pictures) {
    SCOPED_TRACE(p.path);
    AssetResult r = Asset(p.path);
    ASSERT_FALSE(r.err);
    if (p.width == 0) {
      // An icon file: reserved 0, type 1, at least one image.
      ASSERT_GE(r.bytes.size(), 6u);
      const std::uint8_t head[] = {0, 0, 1, 0};
      EXPECT_EQ(std::memcmp(r.bytes.data(), head, 4), 0);
      // The image count is little-endian at bytes 4 and 5.
      EXPECT_GE(r.bytes[4] | r.bytes[5] << 8, 1);
      continue;
    }
    // 33 bytes covers the signature (8), the chunk length (4), the "IHDR" type (4), its 13 data
    // bytes and the 4-byte CRC.
    ASSERT_GE(r.bytes.size(), 33u);
    EXPECT_EQ(std::memcmp(r.bytes.data(), sig, 8), 0);
    EXPECT_EQ(std::memcmp(r.bytes.data() + 12, "IHDR", 4), 0);
    // IHDR's data begins at offset 16: width, then height at 20, then the bit depth at 24.
    EXPECT_EQ(be32(r.bytes.data() + 16), p.width);
    EXPECT_EQ(be32(r.bytes.data() + 20), p.height);
    EXPECT_EQ(r.bytes[24], 8) << "bit depth";
  }
}

TEST(Asset, SameBytesOnEveryCallAndForBackslashes) {
  AssetResult a = Asset("res/logo-full.png");
  AssetResult b = Asset("res\\logo-full.png");
  AssetResult c = Asset("res/logo-full.png");
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  // Equal pointers, not just equal contents: both separators must resolve to the same stored
  // bytes.
  EXPECT_EQ(b.bytes.data(), a.bytes.data());
  EXPECT_EQ(b.bytes.size(), a.bytes.size());
  EXPECT_EQ(c.bytes.data(), a.bytes.data());

  AssetResult znb = Asset("res/kvn-znb.png");
  AssetResult dup = Asset("res/kvnznb.png");
  ASSERT_EQ(dup.bytes.size(), znb.bytes.size());
  // Two names with the same contents need only compare equal byte for byte, not share storage.
  EXPECT_EQ(std::memcmp(dup.bytes.data(), znb.bytes.data(), znb.bytes.size()), 0);
}

TEST(Asset, UnknownNamesFailWithTheNameAsPassed) {
  // Matching is exact: case, a leading slash, a missing directory, the empty name and a path
  // outside the table all fail.
  const char* names[] = {"res/nothing.png",    "res\\nothing.png", "res/logo-full.PNG",
                         "/res/logo-full.png", "logo-full.png",    "",
                         "res/src/draw.py"};
  for (const char* n : names) {
    AssetResult r = Asset(n);
    ASSERT_TRUE(r.err) << n;
    EXPECT_EQ(r.err.text(), "open " + std::string(n) + ": file does not exist");
    EXPECT_TRUE(r.bytes.empty());
  }
}

TEST(Asset, TableRecords) {
  std::set<std::string> names;
  for (const asset& a : assetTable()) {
    names.insert(a.info.name);
    // The recorded size must equal the number of bytes actually served.
    EXPECT_EQ(a.info.size, std::int64_t(a.bytes.size())) << a.info.name;
    EXPECT_EQ(a.info.mode, 0644u);
    EXPECT_GT(a.info.modTime, 0);
    EXPECT_EQ(a.info.md5checksum, "");
    EXPECT_FALSE(a.info.isDir());
  }
  std::set<std::string> want;
  for (const Picture& p : pictures) want.insert(p.path);
  EXPECT_EQ(names, want);
  EXPECT_EQ(assetTable().size(), std::size(pictures));
}

}  // namespace
}  // namespace kvn
