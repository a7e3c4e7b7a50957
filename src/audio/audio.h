#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <thread>

#include "audio/audio_session_port.h"
#include "audio/binding/binding.h"
#include "audio/dejitter.h"
#include "audio/mic_capture.h"
#include "audio/ptt_state.h"
#include "platform/clock.h"
#include "platform/dialogs.h"
#include "platform/mutex.h"

namespace kvn {

enum AudioMode : int {
  AudioModeUninitialized = 0,       // no context, no device
  AudioModePlaybackOnly = 1,        // a playback device
  AudioModePlaybackAndCapture = 2,  // a playback device and a capture device
};

inline constexpr std::uint32_t audioSampleRate = 48000;
inline constexpr std::uint32_t audioChannels = 2;
inline constexpr std::uint32_t audioPeriodMs = 20;

// Every back end but AAudio. The user's sound server comes first (PulseAudio,
// then JACK), then ALSA, and OSS only after them: on a machine with OSS
// emulation, OSS would bypass the sound server. The rest keep their order.
inline constexpr binding::Backend audioBackends[] = {
    binding::BackendPulseaudio, binding::BackendJack,   binding::BackendAlsa,
    binding::BackendWasapi,     binding::BackendDsound, binding::BackendWinmm,
    binding::BackendCoreaudio,  binding::BackendSndio,  binding::BackendAudio4,
    binding::BackendOss,        binding::BackendOpensl, binding::BackendWebaudio,
    binding::BackendNull};

// Playback periods that find nothing to play before the playback device is
// stopped, so an idle session does not keep it waking; the next downlink
// audio starts it again, well within the queue's opening delay.
inline constexpr int playbackIdlePeriods = 50;

struct audioDeps {
  binding::Binding* binding = nullptr;  // null: the cubeb binding
  Clock* clock = nullptr;               // null: the real clock
  Dialogs* dialogs = nullptr;           // null: kvn::dialogs() when shown
  std::function<bool()> getPTTLockMode;
  std::function<std::int64_t()> getPTTLockModeTimeoutMin;
  std::function<void(std::string_view)> log;  // null: logLine
};

// The voice audio of a session: a playback device on the default output,
// fed from the de-jitter queue, and with the microphone a capture device on
// the default input, its audio handed to the push-to-talk capture. Each has
// its own callback, so neither waits for the other. The playback device
// runs only while there is something to play.
//
// Thread safety: setupMutex is held while devices open, start, stop and
// close (reinit, deinit, setCapture and the device task), so those wait for
// the sound server and for the audio threads; mutex, taken after it, guards
// the mode and the playback device's handle and is held over no call of the
// binding, so writeOutput and getAudioMode (the read loop) never wait for a
// device: the playback device's idle stop and its restart for new voice run
// on the device task. The audio threads take neither; they take the
// de-jitter queue's mutex and hand uplink frames to the session port
// without waiting. Never call reinit, deinit or setCapture while holding a
// lock an audio thread may wait for.
class audioType {
 public:
  explicit audioType(audioDeps deps = {});
  // Tests' instances only; the process's engine is never destroyed.
  ~audioType();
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
  // The microphone switched off or on again in playback-and-capture mode:
  // the capture device stops or starts; the mode stays. A transmission in
  // progress gets its end frame. Nothing happens in the other modes.
  void setCapture(bool on);
  // 48 kHz stereo 16-bit host-order bytes into the playback queue; dropped
  // while uninitialised. Starts the playback device when it was stopped.
  void writeOutput(std::span<const std::uint8_t> bytes);

  // The devices' procedures, as the binding calls them: playback periods
  // with output, capture periods with input.
  void dataProc(std::span<std::uint8_t> output, std::span<const std::uint8_t> input);
  void stopProc();

  // Whether the playback and the capture device run now (tests); waits
  // for a start or stop in progress.
  bool playbackRunning();
  bool captureRunning();

 private:
  using StopFlag = std::shared_ptr<std::atomic<bool>>;
  // Takes the devices and the context down; the engine is uninitialised.
  void teardown() REQUIRES(setupMutex) EXCLUDES(mutex);
  binding::Result openDevices(AudioMode m, const StopFlag& stopped) REQUIRES(setupMutex)
      EXCLUDES(mutex);
  binding::Result openDevice(binding::DeviceType type, const StopFlag& stopped,
                             binding::Device& dev) REQUIRES(setupMutex) EXCLUDES(mutex);
  // A device that cannot start again is lost, like one that stops by itself.
  bool restart(const StopFlag& stopped, binding::Device dev, const char* what);
  // Starts or stops the playback device until it is as wanted.
  void settlePlayback(bool idle) REQUIRES(setupMutex) EXCLUDES(mutex);
  void deviceTask();
  void wakeDeviceTask(std::uint32_t why);
  Dialogs& shownDialogs();
  void log(std::string_view line) const;

  audioDeps deps;
  binding::Binding& b;
  Clock& clock;
  std::atomic<AudioSessionPort*> session{nullptr};

  // Held while devices open, start, stop and close. Never taken by
  // writeOutput or getAudioMode.
  Mutex setupMutex ACQUIRED_BEFORE(mutex);
  binding::AllocatedContext ctx GUARDED_BY(setupMutex);
  binding::Device devCapture GUARDED_BY(setupMutex);
  byteOrder endianness GUARDED_BY(setupMutex) = byteOrder::little;
  bool playbackStarted GUARDED_BY(setupMutex) = false;  // devPlayback is started

  // Short steps only: held over no call of the binding.
  Mutex mutex;
  AudioMode initializedMode GUARDED_BY(mutex) = AudioModeUninitialized;
  binding::Device devPlayback GUARDED_BY(mutex);
  // devPlayback is to run: set by new voice, cleared after an idle second;
  // the device task follows it.
  bool playbackWanted GUARDED_BY(mutex) = false;
  bool recording GUARDED_BY(mutex) = false;  // devCapture is started
  // The set-up's devices report at most one stop of their own between them.
  StopFlag stopReported GUARDED_BY(mutex);
  // Replaced under both mutexes, and only while no device runs: the audio
  // threads read it unlocked.
  std::unique_ptr<kvn::dejitterQueue> dejitterQueue;
  micCapture capture;

  // The playback thread's count of periods with nothing to play; reset
  // only while the playback device is stopped.
  int idlePeriods = 0;
  // What the device task is woken for, as bits: the playback thread has
  // been idle long enough (it may not stop its own device), voice wants the
  // device started, the engine ends.
  static constexpr std::uint32_t wakeIdle = 1, wakePlay = 2, wakeEnd = 4;
  std::atomic<std::uint32_t> deviceWork{0};
  std::thread deviceThread;
};

// The host's byte order, by how 0xABCD is stored.
byteOrder nativeByteOrder(std::function<void(std::string_view)> log = {});

}  // namespace kvn
