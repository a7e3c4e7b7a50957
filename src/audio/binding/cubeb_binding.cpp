/*
 * Implements the Binding interface over cubeb. InitContext tries the listed back ends in order and
 * keeps the cubeb context in a heap ContextRecord. InitDevice opens one stream per wanted
 * direction into a heap DeviceRecord, then registers the data and stop procedures in global maps
 * keyed by that record. cubeb's stream callbacks receive the record as user data, copy the
 * procedure's shared pointer under deviceMutex and call it unlocked. Uninit of a device erases its
 * map entries before stopping and destroying the streams, so teardown reaches no procedure.
 */
#include "audio/binding/cubeb_binding.h"

#include <cubeb/cubeb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kvn::binding {
namespace {

// The record behind a Context handle. ctx is null before a back end is set up and after Uninit
// destroys it; userData is stored from ContextConfig.PUserData.
struct ContextRecord {
  cubeb* ctx = nullptr;
  void* userData = nullptr;
};

// The record behind a Device handle. Its address is the key in both callback registries and the
// user pointer cubeb passes to every stream callback, so it must outlive both streams.
struct DeviceRecord {
  ContextRecord* context = nullptr;
  cubeb_stream* out = nullptr;
  cubeb_stream* in = nullptr;
  // Set by openStream as sample size times channel count; stereo F32, for example, is 4 × 2 = 8
  // bytes per frame.
  std::size_t outBytesPerFrame = 0;
  std::size_t inBytesPerFrame = 0;
  std::uint32_t rate = 0;
  std::uint32_t periodFrames = 0;
  // Cleared when NoPreZeroedOutputBuffer is set; outputCallback then leaves the buffer as the
  // library handed it over.
  bool preZero = true;
  // Captured audio not yet a whole period; only the capture callback and
  // Start (with the stream stopped) touch it.
  std::vector<std::uint8_t> inPeriod;
  // Bytes of inPeriod already filled; between callbacks it is always below inPeriod's size.
  std::size_t inFill = 0;
  // Both streams of a duplex device may fail; the device stops once.
  std::atomic<bool> stopped{false};
};

// Procedures are shared, so a callback copies a pointer under the mutex (no
// allocation on the audio thread) and calls the procedure after releasing it.
using DataPtr = std::shared_ptr<const DataProc>;
using StopPtr = std::shared_ptr<const StopProc>;
using LogPtr = std::shared_ptr<const LogProc>;

// These objects are allocated once and never deleted, so no exit-time destructor runs on them and
// they stay usable until the process ends.
std::mutex* deviceMutex = new std::mutex;
// Registries keyed by device record; this one and stopCallbacks are guarded by deviceMutex.
auto* dataCallbacks = new std::unordered_map<const DeviceRecord*, DataPtr>;
auto* stopCallbacks = new std::unordered_map<const DeviceRecord*, StopPtr>;
std::mutex* contextMutex = new std::mutex;
// Keyed by context record and guarded by contextMutex. SetLogProc fills and empties it, but no
// code in this file calls the procedures.
auto* logProcMap = new std::unordered_map<const ContextRecord*, LogPtr>;

// cubeb's name of a back end; none for those it does not have.
const char* backendName(Backend b) {
  // BackendDsound, BackendWebaudio, BackendNull and any unknown value give null, and InitContext
  // skips them.
  switch (b) {
    case BackendWasapi:
      return "wasapi";
    case BackendWinmm:
      return "winmm";
    case BackendCoreaudio:
      return "audiounit";
    case BackendSndio:
      return "sndio";
    case BackendAudio4:
      return "sun";
    case BackendOss:
      return "oss";
    case BackendPulseaudio:
      return "pulse";
    case BackendAlsa:
      return "alsa";
    case BackendJack:
      return "jack";
    case BackendAaudio:
      return "aaudio";
    case BackendOpensl:
      return "opensl";
    default:
      return nullptr;
  }
}

// cubeb falls back to its own order when the asked-for back end fails, so
// what it set up is checked ("pulse-rust" counts as "pulse").
cubeb* initBackend(const char* appName, const char* name) {
  cubeb* ctx = nullptr;
  if (cubeb_init(&ctx, appName, name) != CUBEB_OK) return nullptr;
  // A null name accepts whatever back end cubeb picked. Otherwise only the length of the asked
  // name is compared, so the asked name need only be a prefix: "pulse" accepts "pulse-rust".
  if (name && std::strncmp(cubeb_get_backend_id(ctx), name, std::strlen(name)) != 0) {
    cubeb_destroy(ctx);
    return nullptr;
  }
  return ctx;
}

struct Format {
  cubeb_sample_format sampleFormat;
  std::size_t bytes;
};

// S16 and F32 map to cubeb's native-endian formats, and FormatUnknown counts as F32. U8, S24 and
// S32 give no format, which openStream reports as CUBEB_ERROR_INVALID_FORMAT.
std::optional<Format> sampleFormat(FormatType f) {
  switch (f) {
    case FormatS16:
      return Format{CUBEB_SAMPLE_S16NE, 2};
    case FormatF32:
    case FormatUnknown:
      return Format{CUBEB_SAMPLE_FLOAT32NE, 4};
    default:
      return std::nullopt;
  }
}

void deviceStopCallback(const DeviceRecord* key) {
  StopPtr proc;
  {
    std::lock_guard lock(*deviceMutex);
    auto it = stopCallbacks->find(key);
    if (it != stopCallbacks->end()) proc = it->second;
  }
  // The procedure is called with deviceMutex released. The copied shared pointer keeps it alive
  // even if Uninit erases the entry in the meantime.
  if (proc) (*proc)();
}

// Returns a copy of the registered pointer, or null when none is registered, so the caller keeps
// the procedure alive for the whole call.
DataPtr dataProcOf(const DeviceRecord* key) {
  std::lock_guard lock(*deviceMutex);
  auto it = dataCallbacks->find(key);
  return it != dataCallbacks->end() ? it->second : nullptr;
}

// Playback stream callback. It always reports every requested frame as written, so the stream
// never drains on its own. At 480 frames and 8 bytes per frame, the span is 3840 bytes.
long outputCallback(cubeb_stream*, void* user, const void*, void* output, long frames) {
  auto* rec = static_cast<DeviceRecord*>(user);
  const std::size_t bytes = static_cast<std::size_t>(frames) * rec->outBytesPerFrame;
  // The library hands the buffer over as it is; what the procedure leaves
  // unwritten must play as silence, not as stale samples.
  if (rec->preZero) std::memset(output, 0, bytes);
  // With no procedure registered, the buffer plays as it is: zeros when preZero is set.
  if (DataPtr proc = dataProcOf(rec))
    (*proc)({static_cast<std::uint8_t*>(output), bytes}, {}, static_cast<std::uint32_t>(frames));
  return frames;
}

// Capture stream callback. It regroups whatever frame count cubeb delivers into whole periods in
// inPeriod and hands each full period to the DataProc; a remainder waits for the next callback.
// Example: a 160-frame mono S16 period is 320 bytes, and a 200-frame callback (400 bytes) delivers
// one period and leaves inFill at 80.
long inputCallback(cubeb_stream*, void* user, const void* input, void*, long frames) {
  auto* rec = static_cast<DeviceRecord*>(user);
  // Looked up once per callback, so every period completed in this callback goes to the same
  // procedure.
  DataPtr proc = dataProcOf(rec);
  const auto* p = static_cast<const std::uint8_t*>(input);
  std::size_t left = static_cast<std::size_t>(frames) * rec->inBytesPerFrame;
  const std::size_t period = rec->inPeriod.size();
  while (left > 0) {
    // n never exceeds the room left in the period, so the copy stays inside inPeriod.
    const std::size_t n = std::min(left, period - rec->inFill);
    std::memcpy(rec->inPeriod.data() + rec->inFill, p, n);
    rec->inFill += n;
    p += n;
    left -= n;
    if (rec->inFill == period) {
      rec->inFill = 0;
      // The same buffer is passed every time and refilled by the next period, so the procedure
      // must use or copy it before returning.
      if (proc) (*proc)({}, rec->inPeriod, rec->periodFrames);
    }
  }
  return frames;
}

void stateCallback(cubeb_stream*, void* user, cubeb_state state) {
  // Started, stopped and drained are the program's own doing.
  auto* rec = static_cast<DeviceRecord*>(user);
  // The exchange lets only the first failing stream of a duplex device call the StopProc. Start
  // does not clear stopped, so a device reports at most one error stop over its life.
  if (state == CUBEB_STATE_ERROR && !rec->stopped.exchange(true)) deviceStopCallback(rec);
}

// The devid of the index-th device of a direction; the collection must
// outlive its use. A back end that cannot list its devices has none to ask
// for by index.
Result lookUpDevice(cubeb* ctx, cubeb_device_type type, DeviceID index,
                    cubeb_device_collection& coll, cubeb_devid& out) {
  // A failed enumeration leaves an empty collection. Every index then fails as unavailable, and
  // openStream destroys no collection it never received.
  if (cubeb_enumerate_devices(ctx, type, &coll) != CUBEB_OK) coll = {};
  // Rejects negative indexes and indexes past the end, such as index 2 of a two-device list.
  if (index < 0 || static_cast<std::size_t>(index) >= coll.count)
    return Result{CUBEB_ERROR_DEVICE_UNAVAILABLE};
  out = coll.device[index].devid;
  return {};
}

// Opens rec's playback stream (output true) or capture stream from the matching SubConfig and
// records its bytes per frame. On failure the stream pointer is left null.
Result openStream(DeviceRecord& rec, const DeviceConfig& config, bool output) {
  const SubConfig& sub = output ? config.Playback : config.Capture;
  const auto format = sampleFormat(sub.Format);
  if (!format) return Result{CUBEB_ERROR_INVALID_FORMAT};
  cubeb_stream_params params{};
  params.format = format->sampleFormat;
  params.rate = rec.rate;
  // Channels 0 means two; any count other than one or two gets an undefined layout.
  params.channels = sub.Channels ? sub.Channels : 2;
  params.layout = params.channels == 1   ? CUBEB_LAYOUT_MONO
                  : params.channels == 2 ? CUBEB_LAYOUT_STEREO
                                         : CUBEB_LAYOUT_UNDEFINED;
  params.prefs = CUBEB_STREAM_PREF_NONE;
  (output ? rec.outBytesPerFrame : rec.inBytesPerFrame) = format->bytes * params.channels;

  cubeb* ctx = rec.context->ctx;
  cubeb_device_collection coll{};
  cubeb_devid devid = nullptr;
  Result r;
  // Without a DeviceID, devid stays null, which cubeb takes as the default device.
  if (sub.DeviceID)
    r = lookUpDevice(ctx, output ? CUBEB_DEVICE_TYPE_OUTPUT : CUBEB_DEVICE_TYPE_INPUT,
                     *sub.DeviceID, coll, devid);
  if (!r) {
    const std::string& name =
        output ? config.Pulse.StreamNamePlayback : config.Pulse.StreamNameCapture;
    const char* streamName = !name.empty() ? name.c_str() : output ? "playback" : "capture";
    // cubeb takes latency in frames. With 80-frame periods, that is 320 frames for playback and
    // 960 for capture.
    const std::uint32_t latency =
        rec.periodFrames * (output ? playbackLatencyPeriods : captureLatencyPeriods);
    cubeb_stream*& stream = output ? rec.out : rec.in;
    // A cubeb stream has an input side and an output side. Only this direction's side gets the
    // device and params; the other side stays null, so the stream runs one way.
    r = errorFromResult(cubeb_stream_init(
        ctx, &stream, streamName, output ? nullptr : devid, output ? nullptr : &params,
        output ? devid : nullptr, output ? &params : nullptr, latency,
        output ? &outputCallback : &inputCallback, &stateCallback, &rec));
    if (r) stream = nullptr;
  }
  // The collection is destroyed only if enumeration filled it, and only after the stream init that
  // used its devid.
  if (coll.device) cubeb_device_collection_destroy(ctx, &coll);
  return r;
}

// Stops and destroys whichever streams exist, capture first, and nulls their pointers. This lets
// it run on a device where only one stream opened.
void closeStreams(DeviceRecord& rec) {
  // Stopping waits until the stream's callback has returned; some back ends
  // (ALSA) may only destroy a stopped stream.
  for (cubeb_stream** s : {&rec.in, &rec.out}) {
    if (!*s) continue;
    cubeb_stream_stop(*s);
    cubeb_stream_destroy(*s);
    *s = nullptr;
  }
}

// Sets the record's rate, period and preZero from config, then opens playback before capture. If
// either open fails, both streams are closed, so a failed device holds no stream.
Result openStreams(DeviceRecord& rec, const DeviceConfig& config) {
  const bool wantOutput = config.DeviceType == Playback || config.DeviceType == Duplex;
  const bool wantInput = config.DeviceType == Capture || config.DeviceType == Duplex;
  if (!wantOutput && !wantInput) return Result{CUBEB_ERROR_NOT_SUPPORTED};
  rec.rate = config.SampleRate;
  // Rate 0 takes cubeb's preferred rate, or 48000 if cubeb cannot report one.
  if (rec.rate == 0 && cubeb_get_preferred_sample_rate(rec.context->ctx, &rec.rate) != CUBEB_OK)
    rec.rate = 48000;
  rec.periodFrames = config.PeriodSizeInFrames;
  // The period defaults to 10 ms. For example, 20 ms at 8000 Hz is 160 frames, and 10 ms at 48000
  // Hz is 480 frames.
  if (rec.periodFrames == 0)
    rec.periodFrames =
        (config.PeriodSizeInMilliseconds ? config.PeriodSizeInMilliseconds : 10) * rec.rate / 1000;
  rec.preZero = config.NoPreZeroedOutputBuffer == 0;
  Result r;
  if (wantOutput) r = openStream(rec, config, true);
  if (!r && wantInput) {
    r = openStream(rec, config, false);
    // inPeriod is sized here to one whole period in bytes (160 frames × 2 bytes = 320 for mono
    // S16); inputCallback's regrouping relies on this size.
    if (!r) rec.inPeriod.assign(rec.periodFrames * rec.inBytesPerFrame, 0);
  }
  if (r) closeStreams(rec);
  return r;
}

class CubebBinding final : public Binding {
 public:
  Result InitContext(std::span<const Backend> backends, const ContextConfig& config,
                     LogProc logProc, AllocatedContext& out) override {
    auto* rec = new (std::nothrow) ContextRecord;
    if (!rec) return ErrOutOfMemory;
    rec->userData = config.PUserData;
    // Before the library starts, so its start-up messages reach the proc.
    SetLogProc(Context{rec}, std::move(logProc));
    // The client name comes from Pulse.PApplicationName, else Jack.PClientName, else the program's
    // short invocation name.
    const char* name = config.Pulse.PApplicationName ? config.Pulse.PApplicationName
                       : config.Jack.PClientName     ? config.Jack.PClientName
                                                     : program_invocation_short_name;
    // An empty list lets cubeb choose. Otherwise the loop tries each listed back end until one is
    // set up as asked, skipping those with no cubeb name.
    if (backends.empty()) rec->ctx = initBackend(name, nullptr);
    for (Backend b : backends) {
      if (rec->ctx) break;
      if (const char* backend = backendName(b)) rec->ctx = initBackend(name, backend);
    }
    // On failure the log entry registered above is removed before the record is deleted, so the
    // registry keeps no key to a freed record and out stays untouched.
    if (!rec->ctx) {
      SetLogProc(Context{rec}, nullptr);
      delete rec;
      return ErrNoBackend;
    }
    out.record = rec;
    return {};
  }

  // Destroys the cubeb context but keeps the record and its log entry. The exchange makes a second
  // call, or the call from Free, do nothing; the result is always success.
  Result Uninit(Context ctx) override {
    auto* rec = static_cast<ContextRecord*>(ctx.record);
    if (rec && rec->ctx) cubeb_destroy(std::exchange(rec->ctx, nullptr));
    return {};
  }

  void Free(AllocatedContext& ctx) override {
    auto* rec = static_cast<ContextRecord*>(ctx.record);
    if (!rec) return;
    SetLogProc(ctx, nullptr);
    // A context freed without Uninit must not keep the library's context.
    Uninit(ctx);
    delete rec;
    ctx.record = nullptr;
  }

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
    // An empty proc leaves the context with no entry.
    if (proc) logProcMap->emplace(rec, std::make_shared<const LogProc>(std::move(proc)));
  }

  // Every field but the type keeps its struct default, so rate and period start at 0, which
  // openStreams replaces with the preferred rate and 10 ms.
  DeviceConfig DefaultDeviceConfig(DeviceType type) override {
    DeviceConfig c;
    c.DeviceType = type;
    return c;
  }

  Result InitDevice(Context ctx, const DeviceConfig& config, DeviceCallbacks callbacks,
                    Device& out) override {
    auto* ctxRec = static_cast<ContextRecord*>(ctx.record);
    // A context whose cubeb context has already been destroyed by Uninit counts as not set up.
    if (!ctxRec || !ctxRec->ctx) return ErrNotInitialized;
    auto* rec = new (std::nothrow) DeviceRecord;
    if (!rec) return ErrOutOfMemory;
    rec->context = ctxRec;
    // On failure the record is deleted before anything is registered, so out and the registries
    // stay as they were.
    if (Result r = openStreams(*rec, config)) {
      delete rec;
      return r;
    }
    {
      // The streams are not started yet, so no callback can come before this.
      std::lock_guard lock(*deviceMutex);
      // Empty procedures are not registered; the callbacks then find no entry and call nothing.
      if (callbacks.Data)
        dataCallbacks->emplace(rec, std::make_shared<const DataProc>(std::move(callbacks.Data)));
      if (callbacks.Stop)
        stopCallbacks->emplace(rec, std::make_shared<const StopProc>(std::move(callbacks.Stop)));
    }
    out.record = rec;
    return {};
  }

  Result Start(Device dev) override {
    auto* rec = static_cast<DeviceRecord*>(dev.record);
    if (!rec) return Result{CUBEB_ERROR_INVALID_PARAMETER};
    rec->inFill = 0;  // what a stopped stream left is stale
    // Starts capture before playback and returns the first failure. A stream already started is
    // left running.
    for (cubeb_stream* s : {rec->in, rec->out}) {
      if (!s) continue;
      if (Result r = errorFromResult(cubeb_stream_start(s))) return r;
    }
    return {};
  }

  Result Stop(Device dev) override {
    auto* rec = static_cast<DeviceRecord*>(dev.record);
    if (!rec) return Result{CUBEB_ERROR_INVALID_PARAMETER};
    Result first;
    // Stops playback, then capture, trying both even after a failure, and returns the first error.
    for (cubeb_stream* s : {rec->out, rec->in}) {
      if (!s) continue;
      Result r = errorFromResult(cubeb_stream_stop(s));
      if (!first) first = r;
    }
    return first;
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
      if (auto it = dataCallbacks->find(rec); it != dataCallbacks->end()) {
        data = std::move(it->second);
        dataCallbacks->erase(it);
      }
      if (auto it = stopCallbacks->find(rec); it != stopCallbacks->end()) {
        stop = std::move(it->second);
        stopCallbacks->erase(it);
      }
    }
    // data and stop still hold the removed procedures, which are destroyed only on return, after
    // the streams are closed and outside the lock.
    closeStreams(*rec);
    // Deleted only after both streams are destroyed, because their callbacks use the record as
    // user data.
    delete rec;
    dev.record = nullptr;
  }
};

}  // namespace

// Created on first use and never deleted, so every caller shares one binding for the life of the
// process.
Binding& cubebBinding() {
  static Binding* g = new CubebBinding;
  return *g;
}

// Takes the two mutexes one after the other, never both at once.
RegistrySizes registrySizes() {
  RegistrySizes s;
  {
    std::lock_guard lock(*deviceMutex);
    s.data = dataCallbacks->size();
    s.stop = stopCallbacks->size();
  }
  std::lock_guard lock(*contextMutex);
  s.log = logProcMap->size();
  return s;
}

// Converts cubeb's latency in frames to seconds using the device rate; 960 frames at 48000 Hz is
// 0.02 s. A direction whose query fails stays 0.
DeviceLatency deviceLatency(Device dev) {
  auto* rec = static_cast<DeviceRecord*>(dev.record);
  // A null handle or a zero rate gives both latencies as 0, so the division below never divides by
  // zero.
  if (!rec || rec->rate == 0) return {};
  DeviceLatency l;
  std::uint32_t frames = 0;
  if (rec->out && cubeb_stream_get_latency(rec->out, &frames) == CUBEB_OK)
    l.output = static_cast<double>(frames) / rec->rate;
  frames = 0;
  if (rec->in && cubeb_stream_get_input_latency(rec->in, &frames) == CUBEB_OK)
    l.input = static_cast<double>(frames) / rec->rate;
  return l;
}

}  // namespace kvn::binding
