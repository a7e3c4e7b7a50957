#pragma once
// The voice frames of the device's WebSocket.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/resampler.h"

namespace kvn {

enum class micDataType : std::uint8_t { micDataTypeAudio = 0, micDataTypeAudioEnd = 1 };
inline constexpr micDataType micDataTypeAudio = micDataType::micDataTypeAudio;
inline constexpr micDataType micDataTypeAudioEnd = micDataType::micDataTypeAudioEnd;

// A downlink frame (2 header bytes, then 8 kHz big-endian samples; an odd
// last byte is one more sample of 0) as 48 kHz stereo 16-bit little-endian
// playback, left = right. None for a frame shorter than 2 bytes.
std::optional<std::vector<std::uint8_t>> convertDownlinkFrame(std::span<const std::uint8_t> frame,
                                                              resampler& rs);

// An uplink frame: the type byte, the payload length (16-bit big-endian),
// the payload. A payload beyond 65535 bytes is cut there.
std::vector<std::uint8_t> encodeMicFrame(micDataType type, std::span<const std::uint8_t> payload);
// The same into out, without allocating: the payload is cut to what out
// holds after the header (and to 65535). Gives the frame's length.
size_t encodeMicFrameInto(micDataType type, std::span<const std::uint8_t> payload,
                          std::span<std::uint8_t> out);

}  // namespace kvn
