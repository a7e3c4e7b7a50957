/*
 * Runs audio through PortAudio, behind the Binding interface. A context holds one Pa_Initialize
 * reference and the host API it chose. A device holds one stream whose PortAudio callbacks find
 * their procedures in process-wide registries keyed by the stream pointer. Log procedures sit in a
 * registry keyed by the context record, and ALSA, JACK and host-error text is sent to them. Call
 * InitContext before InitDevice and Start. Uninit(Device) unregisters the procedures before it
 * closes the stream, and Free ends the context's PortAudio reference if Uninit did not.
 */
#include "audio/binding/portaudio_binding.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <pa_jack.h>
#include <portaudio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kvn::binding {
namespace {

// hostApi is set once, in InitContext. initialised lets Uninit and Free call Pa_Terminate at most
// once per context.
struct ContextRecord {
  PaHostApiIndex hostApi = -1;
  bool initialised = false;  // holds one Pa_Initialize reference
  void* userData = nullptr;
};

// Its address is the PortAudio user pointer, so it must stay alive until its stream is closed. The
// bytes-per-frame fields turn the callback's frame count into byte spans.
struct DeviceRecord {
  PaStream* stream = nullptr;
  ContextRecord* context = nullptr;
  std::size_t outputBytesPerFrame = 0;
  std::size_t inputBytesPerFrame = 0;
  bool preZero = true;
};

// Procedures are shared, so a callback copies a pointer under the mutex (no
// allocation on the audio thread) and calls the procedure after releasing it.
using DataPtr = std::shared_ptr<const DataProc>;
using StopPtr = std::shared_ptr<const StopProc>;
using LogPtr = std::shared_ptr<const LogProc>;

// deviceMutex guards both device registries, and contextMutex guards logProcMap. All of them are
// allocated with new and never deleted.
std::mutex* deviceMutex = new std::mutex;
auto* dataCallbacks = new std::unordered_map<PaStream*, DataPtr>;
auto* stopCallbacks = new std::unordered_map<PaStream*, StopPtr>;
std::mutex* contextMutex = new std::mutex;
auto* logProcMap = new std::unordered_map<const ContextRecord*, LogPtr>;
// PortAudio's set-up calls (initialise, open, close, terminate) are not
// thread-safe. Never held while a registered procedure is called.
std::mutex* libraryMutex = new std::mutex;
// PaJack_SetClientName keeps the pointer.
std::string* jackClientName = new std::string;

// The shared pointer is copied under the lock and called after it, so a procedure that calls
// SetLogProc does not deadlock on contextMutex. An unknown context is silently dropped.
void contextLogCallback(const ContextRecord* ctx, std::string_view message) {
  LogPtr proc;
  {
    std::lock_guard lock(*contextMutex);
    auto it = logProcMap->find(ctx);
    if (it != logProcMap->end()) proc = it->second;
  }
  if (proc) (*proc)(message);
}

// Messages of process-wide hooks belong to no one context.
void broadcastLog(std::string_view message) {
  // Each live context's procedure gets the message. With no procedure registered, the message is
  // lost.
  std::vector<LogPtr> procs;
  {
    std::lock_guard lock(*contextMutex);
    for (auto& [ctx, proc] : *logProcMap) procs.push_back(proc);
  }
  for (auto& proc : procs) (*proc)(message);
}

// Strips only trailing line ends: "x\r\n" becomes "x".
std::string_view trimNewlines(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The text ALSA's own handler would print on stderr.
void alsaErrorHandler(const char* file, int line, const char* function, int err, const char* fmt,
                      ...) {
  // vsnprintf truncates longer messages to 1023 characters plus the terminator.
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  std::string text = "ALSA lib " + std::string(file ? file : "") + ":" + std::to_string(line) +
                     ":(" + (function ? function : "") + ") " + std::string(trimNewlines(msg));
  // A nonzero err adds ALSA's text for that code.
  if (err) text += std::string(": ") + snd_strerror(err);
  broadcastLog(text);
}

void jackMessage(const char* msg) {
  broadcastLog("JACK: " + std::string(trimNewlines(msg ? msg : "")));
}

// call_once installs the hooks once per process, however many contexts are made.
void installHostLogHooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    snd_lib_error_set_handler(&alsaErrorHandler);
    // libjack comes with PortAudio; looked up so that we don't link it.
    using SetFn = void (*)(void (*)(const char*));
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
      // dlsym returns null when no JACK library is loaded, and that hook is then skipped.
      if (auto fn = reinterpret_cast<SetFn>(dlsym(RTLD_DEFAULT, name))) fn(&jackMessage);
    }
  });
}

// Passes the host's own text of an unanticipated host error to the log.
Result check(const ContextRecord* ctx, PaError err) {
  // The host's text is logged only when it is non-empty.
  if (err == paUnanticipatedHostError) {
    const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
    if (info && info->errorText && *info->errorText) contextLogCallback(ctx, info->errorText);
  }
  return errorFromResult(err);
}

// Back ends with no host API give nullopt, and chooseHostApi skips them.
std::optional<PaHostApiTypeId> hostApiType(Backend b) {
  switch (b) {
    case BackendWasapi:
      return paWASAPI;
    case BackendDsound:
      return paDirectSound;
    case BackendWinmm:
      return paMME;
    case BackendCoreaudio:
      return paCoreAudio;
    case BackendOss:
      return paOSS;
    case BackendAlsa:
      return paALSA;
    case BackendJack:
      return paJACK;
    default:
      return std::nullopt;
  }
}

// The first listed host API that is present and has a default device.
PaHostApiIndex chooseHostApi(std::span<const Backend> backends) {
  // An empty list takes PortAudio's default, which is negative when there is none, and InitContext
  // treats that as an error.
  if (backends.empty()) return Pa_GetDefaultHostApi();
  for (Backend b : backends) {
    auto type = hostApiType(b);
    if (!type) continue;
    // A negative index means this host API is not available in this PortAudio.
    const PaHostApiIndex index = Pa_HostApiTypeIdToHostApiIndex(*type);
    if (index < 0) continue;
    const PaHostApiInfo* info = Pa_GetHostApiInfo(index);
    // Either a default output or a default input is enough.
    if (info && (info->defaultOutputDevice != paNoDevice || info->defaultInputDevice != paNoDevice))
      return index;
  }
  // This is negative, so InitContext fails with it.
  return paHostApiNotFound;
}

struct Format {
  PaSampleFormat sampleFormat;
  std::size_t bytes;
};

// An unknown format falls back to 32-bit float. nullopt is returned only for values outside the
// enumeration.
std::optional<Format> sampleFormat(FormatType f) {
  switch (f) {
    case FormatU8:
      return Format{paUInt8, 1};
    case FormatS16:
      return Format{paInt16, 2};
    case FormatS24:
      return Format{paInt24, 3};
    case FormatS32:
      return Format{paInt32, 4};
    case FormatF32:
    case FormatUnknown:
      return Format{paFloat32, 4};
  }
  return std::nullopt;
}

// One direction of a stream; bytesPerFrame tells the callback its size.
Result streamSide(const ContextRecord& ctx, const SubConfig& sub, bool output,
                  PaStreamParameters& p, std::size_t& bytesPerFrame) {
  const PaHostApiInfo* host = Pa_GetHostApiInfo(ctx.hostApi);
  if (!host) return Result{paInvalidHostApi};
  // A DeviceID, when set, replaces the host API's default for that direction.
  const PaDeviceIndex device =
      sub.DeviceID ? *sub.DeviceID
                   : (output ? host->defaultOutputDevice : host->defaultInputDevice);
  if (device == paNoDevice) return Result{paDeviceUnavailable};
  const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
  if (!info) return Result{paInvalidDevice};
  const int maxChannels = output ? info->maxOutputChannels : info->maxInputChannels;
  const auto format = sampleFormat(sub.Format);
  if (!format) return Result{paSampleFormatNotSupported};
  p.device = device;
  // With Channels at 0, the device's maximum is clamped to 1..2: a 6-channel device gets 2, and a
  // device reporting 0 gets 1.
  p.channelCount = sub.Channels ? static_cast<int>(sub.Channels) : std::clamp(maxChannels, 1, 2);
  p.sampleFormat = format->sampleFormat;
  p.suggestedLatency = output ? info->defaultLowOutputLatency : info->defaultLowInputLatency;
  p.hostApiSpecificStreamInfo = nullptr;
  // For example, S16 stereo is 2 × 2 = 4 bytes per frame.
  bytesPerFrame = format->bytes * static_cast<std::size_t>(p.channelCount);
  return {};
}

// Runs on the audio thread, where the lock is held only for the lookup.
void deviceDataCallback(PaStream* key, std::span<std::uint8_t> output,
                        std::span<const std::uint8_t> input, std::uint32_t frames) {
  DataPtr proc;
  {
    std::lock_guard lock(*deviceMutex);
    auto it = dataCallbacks->find(key);
    if (it != dataCallbacks->end()) proc = it->second;
  }
  if (proc) (*proc)(output, input, frames);
}

void deviceStopCallback(PaStream* key) {
  StopPtr proc;
  {
    std::lock_guard lock(*deviceMutex);
    auto it = stopCallbacks->find(key);
    if (it != stopCallbacks->end()) proc = it->second;
  }
  if (proc) (*proc)();
}

// For example, 480 frames at 4 bytes per frame give a 1920-byte span. A null buffer gives an empty
// span, and returning paContinue leaves stopping to Abort or to errors.
int paDataCallback(const void* input, void* output, unsigned long frames,
                   const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* user) {
  auto* rec = static_cast<DeviceRecord*>(user);
  const std::size_t outBytes = output ? frames * rec->outputBytesPerFrame : 0;
  const std::size_t inBytes = input ? frames * rec->inputBytesPerFrame : 0;
  // PortAudio hands over the buffer as it is; what the procedure leaves
  // unwritten must play as silence, not as stale samples.
  if (outBytes && rec->preZero) std::memset(output, 0, outBytes);
  deviceDataCallback(rec->stream, {static_cast<std::uint8_t*>(output), outBytes},
                     {static_cast<const std::uint8_t*>(input), inBytes},
                     static_cast<std::uint32_t>(frames));
  return paContinue;
}

// A stop caused by Uninit reaches no procedure, because Uninit unregisters it first.
void paFinishedCallback(void* user) {
  deviceStopCallback(static_cast<DeviceRecord*>(user)->stream);
}

// On success it fills rec.stream and the bytes-per-frame fields; on failure rec.stream is null.
Result openStream(const DeviceConfig& config, DeviceRecord& rec) {
  const bool wantOutput = config.DeviceType == Playback || config.DeviceType == Duplex;
  const bool wantInput = config.DeviceType == Capture || config.DeviceType == Duplex;
  // Any DeviceType other than the three gives paBadIODeviceCombination.
  if (!wantOutput && !wantInput) return Result{paBadIODeviceCombination};
  PaStreamParameters out{}, in{};
  if (wantOutput) {
    if (auto r = streamSide(*rec.context, config.Playback, true, out, rec.outputBytesPerFrame))
      return r;
  }
  if (wantInput) {
    if (auto r = streamSide(*rec.context, config.Capture, false, in, rec.inputBytesPerFrame))
      return r;
  }
  double rate = config.SampleRate;
  // Rate 0 uses the output device's default rate for Playback and Duplex, and the input device's
  // for Capture.
  if (rate == 0) rate = Pa_GetDeviceInfo(wantOutput ? out.device : in.device)->defaultSampleRate;
  unsigned long frames = config.PeriodSizeInFrames;
  // PeriodSizeInFrames wins over milliseconds. For example, 10 ms at 48000 Hz gives 480 frames.
  if (frames == 0 && config.PeriodSizeInMilliseconds)
    frames = static_cast<unsigned long>(config.PeriodSizeInMilliseconds * rate / 1000);
  if (frames != 0) {
    const std::uint32_t periods = std::clamp<std::uint32_t>(
        config.Periods ? config.Periods : maxDevicePeriods, 1, maxDevicePeriods);
    // This replaces the device's default low latency. For example, Periods 3 is capped to 2, and 2
    // × 480 / 48000 gives 0.02 s. Periods 0 means maxDevicePeriods.
    out.suggestedLatency = in.suggestedLatency = periods * frames / rate;
  }
  const PaStreamFlags flags = config.NoClip ? paClipOff : paNoFlag;
  // Zero in the config means the output buffer is zeroed before each callback.
  rec.preZero = config.NoPreZeroedOutputBuffer == 0;
  std::lock_guard lock(*libraryMutex);
  PaError err =
      Pa_OpenStream(&rec.stream, wantInput ? &in : nullptr, wantOutput ? &out : nullptr, rate,
                    frames ? frames : paFramesPerBufferUnspecified, flags, &paDataCallback, &rec);
  if (err != paNoError) {
    rec.stream = nullptr;
    return check(rec.context, err);
  }
  // If this fails, the stream is closed so that no open stream outlives the failed call.
  err = Pa_SetStreamFinishedCallback(rec.stream, &paFinishedCallback);
  if (err != paNoError) {
    Pa_CloseStream(rec.stream);
    rec.stream = nullptr;
    return check(rec.context, err);
  }
  return {};
}

class PortAudioBinding final : public Binding {
 public:
  // An error leaves nothing behind: no log procedure and no PortAudio reference.
  Result InitContext(std::span<const Backend> backends, const ContextConfig& config,
                     LogProc logProc, AllocatedContext& out) override {
    installHostLogHooks();
    auto* rec = new (std::nothrow) ContextRecord;
    if (!rec) return ErrOutOfMemory;
    rec->userData = config.PUserData;
    // Before the library starts, so its start-up messages reach the proc.
    SetLogProc(Context{rec}, std::move(logProc));
    PaError err;
    {
      std::lock_guard lock(*libraryMutex);
      // The name is set before Pa_Initialize. A later context that passes a name overwrites the
      // shared string.
      if (config.Jack.PClientName) {
        *jackClientName = config.Jack.PClientName;
        PaJack_SetClientName(jackClientName->c_str());
      }
      // Each successful Pa_Initialize here is balanced by exactly one Pa_Terminate, in this
      // function or in Uninit.
      err = Pa_Initialize();
      if (err == paNoError) {
        rec->initialised = true;
        rec->hostApi = chooseHostApi(backends);
        // With no usable host API, the reference is dropped at once and the negative index becomes
        // the error.
        if (rec->hostApi < 0) {
          err = rec->hostApi;
          Pa_Terminate();
          rec->initialised = false;
        }
      }
    }
    if (err != paNoError) {
      // check still logs through rec's procedure here, before it is removed.
      Result r = check(rec, err);
      SetLogProc(Context{rec}, nullptr);
      delete rec;
      return r;
    }
    out.record = rec;
    return {};
  }

  // Repeat calls return success without terminating again. The library lock makes the flag test
  // and Pa_Terminate one step for other set-up calls.
  Result Uninit(Context ctx) override {
    auto* rec = static_cast<ContextRecord*>(ctx.record);
    if (!rec) return {};
    std::lock_guard lock(*libraryMutex);
    if (!rec->initialised) return {};
    rec->initialised = false;
    return errorFromResult(Pa_Terminate());
  }

  void Free(AllocatedContext& ctx) override {
    auto* rec = static_cast<ContextRecord*>(ctx.record);
    if (!rec) return;
    SetLogProc(ctx, nullptr);
    // A context freed without Uninit must not keep PortAudio initialised.
    Uninit(ctx);
    delete rec;
    ctx.record = nullptr;
  }

  // A null proc only removes the entry. A callback that already copied the old pointer may call it
  // once more, and the shared pointer keeps it alive for that.
  void SetLogProc(Context ctx, LogProc proc) override {
    auto* rec = static_cast<const ContextRecord*>(ctx.record);
    if (!rec) return;
    LogPtr old;  // released after the lock: a procedure's captures may be costly
    std::lock_guard lock(*contextMutex);
    auto it = logProcMap->find(rec);
    if (it != logProcMap->end()) {
      old = std::move(it->second);
      logProcMap->erase(it);
    }
    if (proc) logProcMap->emplace(rec, std::make_shared<const LogProc>(std::move(proc)));
  }

  // Only the type is set; every other field keeps its default.
  DeviceConfig DefaultDeviceConfig(DeviceType type) override {
    DeviceConfig c;
    c.DeviceType = type;
    return c;
  }

  Result InitDevice(Context ctx, const DeviceConfig& config, DeviceCallbacks callbacks,
                    Device& out) override {
    auto* ctxRec = static_cast<ContextRecord*>(ctx.record);
    // An uninitialised or already uninitialised context gives paNotInitialized.
    if (!ctxRec || !ctxRec->initialised) return Result{paNotInitialized};
    auto* rec = new (std::nothrow) DeviceRecord;
    if (!rec) return ErrOutOfMemory;
    rec->context = ctxRec;
    // On failure no stream is open and nothing has been registered.
    if (Result r = openStream(config, *rec)) {
      delete rec;
      return r;
    }
    {
      // The stream is not started yet, so no callback can come before this.
      std::lock_guard lock(*deviceMutex);
      // A missing procedure is not registered, so its callback only zeroes the output, if that is
      // set.
      if (callbacks.Data)
        dataCallbacks->emplace(rec->stream,
                               std::make_shared<const DataProc>(std::move(callbacks.Data)));
      if (callbacks.Stop)
        stopCallbacks->emplace(rec->stream,
                               std::make_shared<const StopProc>(std::move(callbacks.Stop)));
    }
    out.record = rec;
    return {};
  }

  Result Start(Device dev) override {
    auto* rec = static_cast<DeviceRecord*>(dev.record);
    if (!rec) return Result{paBadStreamPtr};
    std::lock_guard lock(*libraryMutex);
    // This binding stops a stream only through Uninit.
    return check(rec->context, Pa_StartStream(rec->stream));
  }

  void Uninit(Device& dev) override {
    auto* rec = static_cast<DeviceRecord*>(dev.record);
    if (!rec) return;
    DataPtr data;
    StopPtr stop;
    {
      // First: the stop this teardown causes, and any data callback that
      // begins from now on, reach no procedure.
      std::lock_guard lock(*deviceMutex);
      // After this block, callbacks that begin find no procedures, although one already running
      // may still hold a copy.
      if (auto it = dataCallbacks->find(rec->stream); it != dataCallbacks->end()) {
        data = std::move(it->second);
        dataCallbacks->erase(it);
      }
      if (auto it = stopCallbacks->find(rec->stream); it != stopCallbacks->end()) {
        stop = std::move(it->second);
        stopCallbacks->erase(it);
      }
    }
    {
      // Waits until the audio thread has left the callback.
      std::lock_guard lock(*libraryMutex);
      // Pa_IsStreamStopped returns 1 when stopped, 0 when running and a negative value on error.
      // Only a running stream is aborted, which drops pending buffers.
      if (Pa_IsStreamStopped(rec->stream) == 0) Pa_AbortStream(rec->stream);
      Pa_CloseStream(rec->stream);
    }
    // Freed only after Pa_CloseStream, because rec is the callback's user pointer.
    delete rec;
    dev.record = nullptr;
  }
};

}  // namespace

Binding& portAudioBinding() {
  // Allocated once and never destroyed.
  static Binding* g = new PortAudioBinding;
  return *g;
}

RegistrySizes registrySizes() {
  RegistrySizes s;
  {
    // The two locks are taken one after the other, not nested, so the sizes need not come from one
    // instant.
    std::lock_guard lock(*deviceMutex);
    s.data = dataCallbacks->size();
    s.stop = stopCallbacks->size();
  }
  std::lock_guard lock(*contextMutex);
  s.log = logProcMap->size();
  return s;
}

DeviceLatency deviceLatency(Device dev) {
  auto* rec = static_cast<DeviceRecord*>(dev.record);
  // A null record or no stream info gives zero latencies.
  if (!rec) return {};
  const PaStreamInfo* info = Pa_GetStreamInfo(rec->stream);
  if (!info) return {};
  return {info->outputLatency, info->inputLatency};
}

}  // namespace kvn::binding
