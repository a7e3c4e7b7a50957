#pragma once
#include <cstdint>
#include <span>

namespace kvn {

// One file of res/ as the build embeds it; see src/res/CMakeLists.txt.
struct EmbeddedFile {
  const char* path;
  const std::uint8_t* begin;
  const std::uint8_t* end;
  std::int64_t modTime;
};

// Defined in the generated source.
std::span<const EmbeddedFile> embeddedFiles();

}  // namespace kvn
