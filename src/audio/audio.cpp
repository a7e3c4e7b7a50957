#include "audio/audio.h"

#include <pthread.h>

#include <cstring>
#include <string>
#include <utility>

#include "audio/binding/cubeb_binding.h"
#include "platform/log.h"
#include "platform/task.h"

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
  deviceThread = std::thread([this] { deviceTask(); });
  pthread_setname_np(deviceThread.native_handle(), "kvn-audio-dev");
}

audioType::~audioType() {
  deinit();
  wakeDeviceTask(wakeEnd);
  deviceThread.join();
}

void audioType::wakeDeviceTask(std::uint32_t why) {
  deviceWork.fetch_or(why);
  deviceWork.notify_one();
}

// The playback device's starts and stops, which wait for the sound server,
// run here: never on the read loop, never under mutex.
void audioType::deviceTask() {
  for (;;) {
    deviceWork.wait(0);
    const std::uint32_t work = deviceWork.exchange(0);
    if (work & wakeEnd) return;
    MutexLock setup(setupMutex);
    settlePlayback(work & wakeIdle);
  }
}

// A running device wakes the process every period, so it stops once its
// thread has found nothing to play for a while and the queue is still
// closed; voice written meanwhile starts it again.
void audioType::settlePlayback(bool idle) {
  for (;;) {
    binding::Device dev;
    bool wanted;
    StopFlag stopped;
    {
      MutexLock held(mutex);
      if (idle && dejitterQueue && dejitterQueue->getState() == dejitterQueueStateClosed)
        playbackWanted = false;
      idle = false;
      dev = devPlayback;
      wanted = playbackWanted;
      stopped = stopReported;
    }
    if (!dev || wanted == playbackStarted) return;
    if (!wanted) {
      b.Stop(dev);  // waits until the playback thread has left dataProc
      playbackStarted = false;
      continue;
    }
    idlePeriods = 0;  // the device is stopped: its thread does not run
    playbackStarted = restart(stopped, dev, "playback");
    if (playbackStarted) continue;
    MutexLock held(mutex);
    playbackWanted = false;
    return;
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
  MutexLock setup(setupMutex);
  teardown();
  if (m == AudioModeUninitialized) return;

  binding::ContextConfig cfg;
  cfg.CoreAudio.SessionCategory = 6;           // play and record
  cfg.CoreAudio.SessionCategoryOptions = 127;  // all seven option bits
  auto logProc = [this](std::string_view msg) { log("msg: " + std::string(msg)); };
  if (binding::Result r = b.InitContext(audioBackends, cfg, logProc, ctx)) {
    shownDialogs().showInfo("Error", "Can't initialize audio context:\n\n" + r.Error());
    return;
  }
  auto queue = std::make_unique<kvn::dejitterQueue>([this] { return clock.now(); });
  queue->init();
  queue->reset();
  endianness = nativeByteOrder(deps.log);
  capture.makeBuffers(endianness);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  {
    MutexLock held(mutex);
    dejitterQueue = std::move(queue);  // no device runs yet
    stopReported = stopped;
    idlePeriods = 0;
  }
  if (openDevices(m, stopped)) teardown();
}

binding::Result audioType::openDevice(binding::DeviceType type, const StopFlag& stopped,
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
      [this, stopped] {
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

// The playback device is handed over as soon as it runs, so a failed
// capture device leaves it to teardown.
binding::Result audioType::openDevices(AudioMode m, const StopFlag& stopped) {
  binding::Device playback;
  if (binding::Result r = openDevice(binding::Playback, stopped, playback)) return r;
  playbackStarted = true;
  {
    MutexLock held(mutex);
    devPlayback = playback;
    playbackWanted = true;
  }
  if (m == AudioModePlaybackAndCapture) {
    if (binding::Result r = openDevice(binding::Capture, stopped, devCapture)) return r;
  }
  MutexLock held(mutex);
  recording = m == AudioModePlaybackAndCapture;
  initializedMode = m;
  return {};
}

void audioType::teardown() {
  binding::Device playback;
  {
    MutexLock held(mutex);
    initializedMode = AudioModeUninitialized;
    playback = std::exchange(devPlayback, {});
    playbackWanted = recording = false;
  }
  playbackStarted = false;
  // Each Uninit waits until its audio thread has left dataProc.
  for (binding::Device* dev : {&devCapture, &playback}) {
    if (*dev) b.Uninit(*dev);
    *dev = {};
  }
  if (ctx) {
    b.Uninit(ctx);
    b.Free(ctx);
    ctx = {};
  }
  capture.dropBuffers();
  MutexLock held(mutex);
  dejitterQueue.reset();
}

void audioType::deinit() {
  MutexLock setup(setupMutex);
  teardown();
}

AudioMode audioType::getAudioMode() {
  MutexLock held(mutex);
  return initializedMode;
}

void audioType::writeOutput(std::span<const std::uint8_t> bytes) {
  MutexLock held(mutex);
  if (!dejitterQueue) return;
  dejitterQueue->write(bytes);
  if (playbackWanted || !devPlayback) return;
  playbackWanted = true;
  wakeDeviceTask(wakePlay);
}

bool audioType::restart(const StopFlag& stopped, binding::Device dev, const char* what) {
  if (stopped->load()) return false;
  if (binding::Result r = b.Start(dev)) {
    // The device is gone: the same as a stop it reports itself, once.
    log(std::string("audio: can't restart ") + what + ": " + r.Error());
    if (!stopped->exchange(true)) stopProc();
    return false;
  }
  return true;
}

void audioType::setCapture(bool on) {
  MutexLock setup(setupMutex);
  StopFlag stopped;
  {
    MutexLock held(mutex);
    if (!devCapture || on == recording) return;
    stopped = stopReported;
  }
  if (on) {
    const bool started = restart(stopped, devCapture, "capture");
    MutexLock held(mutex);
    recording = started;
    return;
  }
  b.Stop(devCapture);  // waits until the capture thread has left dataProc
  {
    MutexLock held(mutex);
    recording = false;
  }
  // The capture thread is stopped, so its state is this thread's now.
  if (capture.capturing) capture.endCapture();
}

bool audioType::playbackRunning() {
  MutexLock setup(setupMutex);
  return playbackStarted;
}

bool audioType::captureRunning() {
  MutexLock held(mutex);
  return recording;
}

void audioType::dataProc(std::span<std::uint8_t> output, std::span<const std::uint8_t> input) {
  if (!output.empty() && dejitterQueue) {
    dejitterQueue->read(output);
    if (dejitterQueue->getState() != dejitterQueueStateClosed) {
      idlePeriods = 0;
    } else if (++idlePeriods == playbackIdlePeriods) {
      wakeDeviceTask(wakeIdle);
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

}  // namespace kvn
