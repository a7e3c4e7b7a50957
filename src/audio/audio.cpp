#include "audio/audio.h"

#include <pthread.h>

#include <cstring>
#include <string>

#include "audio/binding/cubeb_binding.h"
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
      b(deps.binding ? *deps.binding : binding::cubebBinding()),
      clock(deps.clock ? *deps.clock : realClock()),
      capture(captureDeps(deps)) {
  idler = std::thread([this] { idleTask(); });
  pthread_setname_np(idler.native_handle(), "kvn-audio-idle");
}

audioType::~audioType() {
  deinit();
  ending = true;
  idleRaised = 1;
  idleRaised.notify_one();
  idler.join();
}

// Stops the playback device once its thread has found nothing to play for
// a while and the queue is still closed: a running device wakes the process
// every period.
void audioType::idleTask() {
  for (;;) {
    idleRaised.wait(0);
    if (ending) return;
    idleRaised = 0;
    Locked held(mutex);
    if (playing && dejitterQueue && dejitterQueue->getState() == dejitterQueueStateClosed) {
      b.Stop(devPlayback);  // waits until the playback thread has left dataProc
      playing = false;
    }
  }
}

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

binding::Result audioType::openDeviceInternal(const Locked&, binding::DeviceType type,
                                              binding::Device& dev) {
  binding::DeviceConfig c = b.DefaultDeviceConfig(type);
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

  binding::DeviceCallbacks callbacks{
      [this](std::span<std::uint8_t> out, std::span<const std::uint8_t> in, std::uint32_t) {
        dataProc(out, in);
      },
      [this, stopped = stopReported] {
        if (!stopped->exchange(true)) stopProc();
      }};
  if (binding::Result r = b.InitDevice(ctx, c, std::move(callbacks), dev)) {
    shownDialogs().showInfo("Error", "Can't initialize audio playback device:\n\n" + r.Error());
    dev = {};
    return r;
  }
  if (binding::Result r = b.Start(dev)) {
    shownDialogs().showInfo("Error",
                            "Playback error, can't initialize audio device:\n\n" + r.Error());
    b.Uninit(dev);
    dev = {};
    return r;
  }
  return {};
}

binding::Result audioType::initDeviceInternal(const Locked& held, AudioMode m) {
  dejitterQueue->reset();
  stopReported = std::make_shared<std::atomic<bool>>(false);
  idlePeriods = 0;
  if (binding::Result r = openDeviceInternal(held, binding::Playback, devPlayback)) return r;
  playing = true;
  if (m != AudioModePlaybackAndCapture) return {};
  binding::Result r = openDeviceInternal(held, binding::Capture, devCapture);
  recording = !r;
  return r;
}

void audioType::deinitInternal(const Locked&) {
  initializedMode = AudioModeUninitialized;
  // Each Uninit waits until its audio thread has left dataProc.
  for (binding::Device* dev : {&devCapture, &devPlayback}) {
    if (*dev) b.Uninit(*dev);
    *dev = {};
  }
  playing = recording = false;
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
  if (!dejitterQueue) return;
  dejitterQueue->write(bytes);
  if (playing || !devPlayback) return;
  idlePeriods = 0;
  playing = restartInternal(held, devPlayback, "playback");
}

bool audioType::restartInternal(const Locked&, binding::Device dev, const char* what) {
  if (stopReported->load()) return false;
  if (binding::Result r = b.Start(dev)) {
    // The device is gone: the same as a stop it reports itself, once.
    log(std::string("audio: can't restart ") + what + ": " + r.Error());
    if (!stopReported->exchange(true)) stopProc();
    return false;
  }
  return true;
}

void audioType::setCapture(bool on) {
  Locked held(mutex);
  if (!devCapture || on == recording) return;
  if (on) {
    recording = restartInternal(held, devCapture, "capture");
    return;
  }
  b.Stop(devCapture);  // waits until the capture thread has left dataProc
  recording = false;
  // The capture thread is stopped, so its state is this thread's now.
  if (capture.capturing) capture.endCapture();
}

bool audioType::playbackRunning() {
  Locked held(mutex);
  return playing;
}

bool audioType::captureRunning() {
  Locked held(mutex);
  return recording;
}

void audioType::dataProc(std::span<std::uint8_t> output, std::span<const std::uint8_t> input) {
  if (!output.empty() && dejitterQueue) {
    dejitterQueue->read(output);
    if (dejitterQueue->getState() != dejitterQueueStateClosed) {
      idlePeriods = 0;
    } else if (++idlePeriods == playbackIdlePeriods) {
      idleRaised = 1;
      idleRaised.notify_one();
    }
  }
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
      .binding = &binding::cubebBinding(),
      .clock = &realClock(),
      .dialogs = nullptr,
      .getPTTLockMode = [] { return settings().getPTTLockMode(); },
      .getPTTLockModeTimeoutMin = [] { return settings().getPTTLockModeTimeoutMin(); },
      .log = nullptr,
  });
  return *a;
}

}  // namespace kvn
