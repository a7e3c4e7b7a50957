#pragma once
#include <cstddef>
#include <cstdint>

#include "audio/binding/binding.h"

namespace kvn::binding {

// The binding over cubeb, one for the process, never destroyed.
//
// Back ends map to cubeb's (PulseAudio, JACK, ALSA, sndio, OSS, audio(4),
// Core Audio, WASAPI, WinMM, OpenSL ES, AAudio); the others are skipped.
// InitContext takes the first listed one that cubeb sets up as asked for.
// cubeb keeps the host layers quiet (it silences ALSA's and JACK's own
// messages, so probing a JACK that does not run prints nothing), and its own
// log holds routine notes only, so it is left off: no message reaches the
// LogProcs, which are kept for the interface. Of ContextConfig only
// Pulse.PApplicationName
// and Jack.PClientName have a counterpart (the client's name); of
// DeviceConfig the type, rate, period, NoPreZeroedOutputBuffer, the stream
// names and the Playback/Capture device, format (S16 or F32) and channel
// count do. The rest is accepted and ignored.
//
// A device is one cubeb stream per direction: Duplex is a playback stream
// and a capture stream, each with its own callback, so neither waits for
// the other. A capture stream's audio reaches the DataProc in whole periods
// of the configured size, whatever the library hands over at a time.
Binding& cubebBinding();

// The library's buffer is kept short, whatever Periods asks for: the
// playback queue above the device already holds a second, and every period
// more here is heard as lag. cubeb wakes at a quarter of it: each period
// for playback, every third period (one uplink frame) for capture.
inline constexpr std::uint32_t playbackLatencyPeriods = 4;
inline constexpr std::uint32_t captureLatencyPeriods = 12;

// Entries of the callback registries, for diagnostics and tests.
struct RegistrySizes {
  std::size_t data = 0;
  std::size_t stop = 0;
  std::size_t log = 0;
};
RegistrySizes registrySizes();

// The latencies the library reports for a device of this binding, in
// seconds; 0 for a direction it does not have or cannot tell.
struct DeviceLatency {
  double output = 0;
  double input = 0;
};
DeviceLatency deviceLatency(Device dev);

}  // namespace kvn::binding
