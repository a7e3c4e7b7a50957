#include "audio/audio.h"

#include <cstring>
#include <string>

#include "audio/binding/portaudio_binding.h"
#include "platform/log.h"
#include "platform/task.h"
#include "veru/settings.h"

namespace kvn {

namespace {

micCaptureDeps captureDeps(const audioDeps& d) {
  return {d.clock, d.getPTTLockMode, d.getPTTLockModeTimeoutMin, d.log};
}

}  // namespace

byteOrder nativeByteOrder(std::function<void(std::string_view)> log) {
  const std::uint16_t v = 0xABCD;
  std::uint8_t b[2];
  std::memcpy(b, &v, 2);
  if (b[0] == 0xCD && b[1] == 0xAB) return byteOrder::little;
  if (b[0] == 0xAB && b[1] == 0xCD) return byteOrder::big;
  const char* warning = "warning: can't determine native endianness";
  if (log)
    log(warning);
  else
    logLine(warning);
  return byteOrder::little;
}

audioType::audioType(audioDeps d)
    : deps(std::move(d)),
      b(deps.binding ? *deps.binding : binding::portAudioBinding()),
      clock(deps.clock ? *deps.clock : realClock()),
      capture(captureDeps(deps)) {}

Dialogs& audioType::shownDialogs() {
  return deps.dialogs ? *deps.dialogs : dialogs();
}

void audioType::log(std::string_view line) const {
  if (deps.log)
    deps.log(line);
  else
    logLine(line);
}

void audioType::reinit(AudioMode m) {
  Locked held(mutex);
  deinitInternal(held);
  if (m == AudioModeUninitialized) return;

  binding::ContextConfig cfg;
  cfg.CoreAudio.SessionCategory = 6;           // play and record
  cfg.CoreAudio.SessionCategoryOptions = 127;  // all seven option bits
  auto logProc = [this](std::string_view msg) { log("msg: " + std::string(msg)); };
  if (binding::Result r = b.InitContext(audioBackends, cfg, logProc, ctx)) {
    shownDialogs().showInfo("Error", "Can't initialize audio context:\n\n" + r.Error());
    return;
  }
  dejitterQueue = std::make_unique<kvn::dejitterQueue>([this] { return clock.now(); });
  dejitterQueue->init();
  endianness = nativeByteOrder(deps.log);
  capture.makeBuffers(endianness);

  if (initDeviceInternal(held, m)) {
    deinitInternal(held);
    return;
  }
  initializedMode = m;
}

binding::Result audioType::initDeviceInternal(const Locked&, AudioMode m) {
  dejitterQueue->reset();
  binding::DeviceConfig c =
      b.DefaultDeviceConfig(m == AudioModePlaybackAndCapture ? binding::Duplex : binding::Playback);
  c.Playback.Format = binding::FormatS16;
  c.Playback.Channels = audioChannels;
  c.Capture.Format = binding::FormatS16;
  c.Capture.Channels = audioChannels;
  c.PeriodSizeInMilliseconds = audioPeriodMs;
  c.Periods = 50;  // the binding keeps the device's own buffer short
  c.SampleRate = audioSampleRate;
  c.Alsa.NoMMap = 1;
  c.OpenSL.StreamType = 4;       // media
  c.OpenSL.RecordingPreset = 3;  // voice recognition

  // A device reports at most one stop of its own.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  binding::DeviceCallbacks callbacks{
      [this](std::span<std::uint8_t> out, std::span<const std::uint8_t> in, std::uint32_t) {
        dataProc(out, in);
      },
      [this, stopped] {
        if (!stopped->exchange(true)) stopProc();
      }};
  if (binding::Result r = b.InitDevice(ctx, c, std::move(callbacks), devPlayback)) {
    shownDialogs().showInfo("Error", "Can't initialize audio playback device:\n\n" + r.Error());
    devPlayback = {};
    return r;
  }
  if (binding::Result r = b.Start(devPlayback)) {
    shownDialogs().showInfo("Error",
                            "Playback error, can't initialize audio device:\n\n" + r.Error());
    b.Uninit(devPlayback);
    devPlayback = {};
    return r;
  }
  return {};
}

void audioType::deinitInternal(const Locked&) {
  initializedMode = AudioModeUninitialized;
  if (devPlayback) {
    b.Uninit(devPlayback);  // waits until the audio thread has left dataProc
    devPlayback = {};
  }
  if (ctx) {
    b.Uninit(ctx);
    b.Free(ctx);
    ctx = {};
  }
  capture.dropBuffers();
  dejitterQueue.reset();
}

void audioType::deinit() {
  Locked held(mutex);
  deinitInternal(held);
}

AudioMode audioType::getAudioMode() {
  Locked held(mutex);
  return initializedMode;
}

void audioType::writeOutput(std::span<const std::uint8_t> bytes) {
  Locked held(mutex);
  if (dejitterQueue) dejitterQueue->write(bytes);
}

void audioType::dataProc(std::span<std::uint8_t> output, std::span<const std::uint8_t> input) {
  if (!output.empty() && dejitterQueue) dejitterQueue->read(output);
  if (!input.empty()) capture.processMicData(input);
}

void audioType::stopProc() {
  startTask("audio-devchange", [this] {
    shownDialogs().showInfo("Playback device change",
                            "Audio playback device changed, reconnecting...");
    clock.sleepFor(std::chrono::seconds(1));
    if (AudioSessionPort* s = session.load()) s->reconnectIfNeeded();
  });
}

audioType& audio() {
  static audioType* a = new audioType(audioDeps{
      .binding = &binding::portAudioBinding(),
      .clock = &realClock(),
      .dialogs = nullptr,
      .getPTTLockMode = [] { return settings().getPTTLockMode(); },
      .getPTTLockModeTimeoutMin = [] { return settings().getPTTLockModeTimeoutMin(); },
      .log = nullptr,
  });
  return *a;
}

}  // namespace kvn
