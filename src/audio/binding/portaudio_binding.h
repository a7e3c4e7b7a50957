#pragma once
#include <cstddef>
#include <cstdint>

#include "audio/binding/binding.h"

namespace kvn::binding {

// The binding over PortAudio, one for the process, never destroyed.
//
// Back ends map to PortAudio host APIs where one exists (WASAPI, DirectSound,
// MME, Core Audio, OSS, ALSA, JACK); the others are skipped. ALSA's error
// handler and JACK's message functions are routed to the LogProcs of the
// live contexts (they are process-wide, so every live context gets them),
// and the host's text of an unanticipated host error goes to the LogProc
// of the context concerned. Of ContextConfig only Jack.PClientName has a
// counterpart; of DeviceConfig the type, rate, period, Periods (capped, see
// below), NoPreZeroedOutputBuffer, NoClip and the Playback/Capture device,
// format and channel count do. The rest is accepted and ignored.
Binding& portAudioBinding();

// The device's own buffer is kept to at most this many periods, whatever
// Periods asks for: the playback queue above the device already holds a
// second, and every period more here is heard as lag.
inline constexpr std::uint32_t maxDevicePeriods = 2;

// Entries of the callback registries, for diagnostics and tests.
struct RegistrySizes {
  std::size_t data = 0;
  std::size_t stop = 0;
  std::size_t log = 0;
};
RegistrySizes registrySizes();

// The latencies PortAudio reports for a device of this binding, in seconds.
struct DeviceLatency {
  double output = 0;
  double input = 0;
};
DeviceLatency deviceLatency(Device dev);

}  // namespace kvn::binding
