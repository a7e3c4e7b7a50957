// libFuzzer target: any bytes as downlink voice frames (byte 0 says where
// the input is cut into two frames), through one filter as the read loop
// converts them. A frame of 2 bytes and more gives 24 bytes of 48 kHz
// stereo per 8 kHz sample, the same on left and right; a shorter one gives
// nothing; the same frames from rest give the same playback.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/resampler.h"
#include "veru/voice_frames.h"

using namespace kvn;

namespace {

std::vector<std::uint8_t> play(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  resampler rs;
  std::vector<std::uint8_t> all;
  for (auto frame : {a, b}) {
    auto pcm = convertDownlinkFrame(frame, rs);
    if (frame.size() < 2) {
      if (pcm) __builtin_trap();
      continue;
    }
    if (!pcm || pcm->size() != (frame.size() - 2 + 1) / 2 * 24) __builtin_trap();
    for (size_t i = 0; i < pcm->size(); i += 4) {
      if ((*pcm)[i] != (*pcm)[i + 2] || (*pcm)[i + 1] != (*pcm)[i + 3]) __builtin_trap();
    }
    all.insert(all.end(), pcm->begin(), pcm->end());
  }
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  const size_t cut = in.empty() ? 0 : data[0] % (in.size() + 1);
  auto first = in.first(cut), second = in.subspan(cut);
  if (play(first, second) != play(first, second)) __builtin_trap();
  return 0;
}
