#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "audio/audio_session_port.h"
#include "audio/binding/binding.h"
#include "audio/dejitter.h"
#include "audio/mic_capture.h"
#include "audio/ptt_state.h"
#include "platform/clock.h"
#include "platform/dialogs.h"

namespace kvn {

enum AudioMode : int {
  AudioModeUninitialized = 0,       // no context, no device
  AudioModePlaybackOnly = 1,        // a playback device
  AudioModePlaybackAndCapture = 2,  // a duplex device: playback and microphone
};

inline constexpr std::uint32_t audioSampleRate = 48000;
inline constexpr std::uint32_t audioChannels = 2;
inline constexpr std::uint32_t audioPeriodMs = 20;

// Every back end but AAudio, in increasing order.
inline constexpr binding::Backend audioBackends[] = {
    binding::BackendWasapi,    binding::BackendDsound,     binding::BackendWinmm,
    binding::BackendCoreaudio, binding::BackendSndio,      binding::BackendAudio4,
    binding::BackendOss,       binding::BackendPulseaudio, binding::BackendAlsa,
    binding::BackendJack,      binding::BackendOpensl,     binding::BackendWebaudio,
    binding::BackendNull};

struct audioDeps {
  binding::Binding* binding = nullptr;  // null: the PortAudio binding
  Clock* clock = nullptr;               // null: the real clock
  Dialogs* dialogs = nullptr;           // null: kvn::dialogs() when shown
  std::function<bool()> getPTTLockMode;
  std::function<std::int64_t()> getPTTLockModeTimeoutMin;
  std::function<void(std::string_view)> log;  // null: logLine
};

// The voice audio of a session: one device on the default output (and, in
// duplex, the default input), fed from the de-jitter queue, its captured
// audio handed to the push-to-talk capture.
//
// reinit and deinit wait for the audio thread, which takes the de-jitter
// queue's and the settings store's mutexes and, through the session port,
// may take the connection's. So never call them while holding the
// connection's or the settings store's mutex.
class audioType {
 public:
  explicit audioType(audioDeps deps = {});
  audioType(const audioType&) = delete;
  audioType& operator=(const audioType&) = delete;

  // Not owned. Wire them before the first reinit.
  void setSessionPort(AudioSessionPort* p) { capture.setSessionPort(p), session.store(p); }
  void setPTT(pttState* p) { capture.setPTT(p); }

  // Always a full rebuild, even for the mode already set; failures are
  // shown in a dialog and leave the engine uninitialised.
  void reinit(AudioMode m);
  void deinit();
  AudioMode getAudioMode();
  // 48 kHz stereo 16-bit host-order bytes into the playback queue; dropped
  // while uninitialised.
  void writeOutput(std::span<const std::uint8_t> bytes);

  // The device's procedures, as the binding calls them.
  void dataProc(std::span<std::uint8_t> output, std::span<const std::uint8_t> input);
  void stopProc();

 private:
  using Locked = std::unique_lock<std::mutex>;
  void deinitInternal(const Locked& held);
  binding::Result initDeviceInternal(const Locked& held, AudioMode m);
  Dialogs& shownDialogs();
  void log(std::string_view line) const;

  audioDeps deps;
  binding::Binding& b;
  Clock& clock;
  std::atomic<AudioSessionPort*> session{nullptr};

  std::mutex mutex;  // guards everything below but the capture's own fields
  binding::AllocatedContext ctx;
  AudioMode initializedMode = AudioModeUninitialized;
  binding::Device devPlayback;
  byteOrder endianness = byteOrder::little;
  // Replaced only while no device runs: the audio thread reads it unlocked.
  std::unique_ptr<kvn::dejitterQueue> dejitterQueue;
  micCapture capture;
};

// The host's byte order, by how 0xABCD is stored.
byteOrder nativeByteOrder(std::function<void(std::string_view)> log = {});

// The process's engine: the PortAudio binding, the real clock, the settings
// store's lock-mode getters. Never destroyed.
audioType& audio();

}  // namespace kvn
