#pragma once
// The program's layer over the audio device library: typed handles, plain
// configuration records, result codes as error values, and the routing of
// the library's callbacks to procedures registered per device and context.
// The audio engine talks only to the Binding interface, so tests can put a
// fake binding under it; cubebBinding() is the real one.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace kvn::binding {

// A library result code used as an error value; code 0 is no error.
struct Result {
  std::int32_t code = 0;

  explicit operator bool() const { return code != 0; }
  // "cubeb: " followed by the description of the code.
  std::string Error() const;

  friend bool operator==(const Result&, const Result&) = default;
};

// Code 0 gives no error; every other code is returned as it is.
inline Result errorFromResult(std::int32_t code) {
  return Result{code};
}

// The library's codes run from -1 to -5; the binding adds its own below them.
inline constexpr Result ErrOutOfMemory{-100};
// No listed back end could be set up.
inline constexpr Result ErrNoBackend{-101};
// A device asked of a context that is not set up.
inline constexpr Result ErrNotInitialized{-102};

// Handles. Each refers to one record of the binding that made it, or to
// nothing when its record is null.
struct Context {
  void* record = nullptr;
  explicit operator bool() const { return record != nullptr; }
};
// A Context as InitContext returns it; Free releases its record.
struct AllocatedContext : Context {};
struct Device {
  void* record = nullptr;
  explicit operator bool() const { return record != nullptr; }
};

// Output bytes to fill, captured input bytes, frame count; either buffer may
// be empty. Runs on the library's real-time thread.
using DataProc = std::function<void(std::span<std::uint8_t> output,
                                    std::span<const std::uint8_t> input, std::uint32_t frames)>;
// The device stopped without being asked to.
using StopProc = std::function<void()>;
// A message the library or its host layer logged.
using LogProc = std::function<void(std::string_view message)>;

struct DeviceCallbacks {
  DataProc Data;
  StopProc Stop;
};

using Backend = std::uint32_t;
inline constexpr Backend BackendWasapi = 0;
inline constexpr Backend BackendDsound = 1;
inline constexpr Backend BackendWinmm = 2;
inline constexpr Backend BackendCoreaudio = 3;
inline constexpr Backend BackendSndio = 4;
inline constexpr Backend BackendAudio4 = 5;
inline constexpr Backend BackendOss = 6;
inline constexpr Backend BackendPulseaudio = 7;
inline constexpr Backend BackendAlsa = 8;
inline constexpr Backend BackendJack = 9;
inline constexpr Backend BackendAaudio = 10;
inline constexpr Backend BackendOpensl = 11;
inline constexpr Backend BackendWebaudio = 12;
inline constexpr Backend BackendNull = 13;

// -5 idle .. 0 highest (the default) .. 1 real-time.
using ThreadPriority = std::int32_t;
// 0..7, 6 = play and record.
using IOSSessionCategory = std::int32_t;

struct AllocationCallbacks {
  void* PUserData = nullptr;
  void* (*OnMalloc)(std::size_t size, void* userData) = nullptr;
  void* (*OnRealloc)(void* p, std::size_t size, void* userData) = nullptr;
  void (*OnFree)(void* p, void* userData) = nullptr;
};

// Fields the library has no counterpart for are accepted and ignored; see
// cubebBinding() for the ones that are used.
struct ContextConfig {
  void (*LogCallback)() = nullptr;  // ignored: the binding installs its own
  binding::ThreadPriority ThreadPriority = 0;
  void* PUserData = nullptr;
  binding::AllocationCallbacks AllocationCallbacks;
  struct {
    std::uint32_t UseVerboseDeviceEnumeration = 0;
  } Alsa;
  struct {
    const char* PApplicationName = nullptr;
    const char* PServerName = nullptr;
    std::uint32_t TryAutoSpawn = 0;
  } Pulse;
  struct {
    IOSSessionCategory SessionCategory = 0;
    std::uint32_t SessionCategoryOptions = 0;
  } CoreAudio;
  struct {
    const char* PClientName = nullptr;
    std::uint32_t TryStartServer = 0;
  } Jack;
};

enum DeviceType : std::uint32_t { Playback = 1, Capture = 2, Duplex = 3, Loopback = 4 };
enum PerformanceProfile : std::uint32_t { LowLatency = 0, Conservative = 1 };
enum FormatType : std::uint32_t {  // the library takes S16 and F32 only
  FormatUnknown = 0,
  FormatU8 = 1,
  FormatS16 = 2,
  FormatS24 = 3,
  FormatS32 = 4,
  FormatF32 = 5,
};
enum ShareMode : std::uint32_t { Shared = 0, Exclusive = 1 };

// The index of a device in the library's list of devices of its direction.
using DeviceID = std::int32_t;

struct SubConfig {
  const binding::DeviceID* DeviceID = nullptr;  // none: the host's default device
  FormatType Format = FormatUnknown;            // unknown: 32-bit float
  std::uint32_t Channels = 0;                   // 0: two, or fewer if the device has fewer
  std::array<std::uint8_t, 32> ChannelMap{};
  binding::ShareMode ShareMode = binding::Shared;
};

struct DeviceConfig {
  binding::DeviceType DeviceType = binding::Playback;
  std::uint32_t SampleRate = 0;  // 0: the device's default rate
  std::uint32_t PeriodSizeInFrames = 0;
  std::uint32_t PeriodSizeInMilliseconds = 0;
  std::uint32_t Periods = 0;
  binding::PerformanceProfile PerformanceProfile = binding::LowLatency;
  std::uint32_t NoPreZeroedOutputBuffer = 0;
  std::uint32_t NoClip = 0;
  void (*DataCallback)() = nullptr;  // ignored: the binding installs its own
  void (*StopCallback)() = nullptr;  // ignored: the binding installs its own
  void* PUserData = nullptr;
  struct {
    std::uint32_t Algorithm = 0;  // linear 0, Speex 1
    std::uint32_t LinearLpfOrder = 0;
    std::int32_t SpeexQuality = 0;
  } Resampling;
  SubConfig Playback;
  SubConfig Capture;
  struct {
    std::uint32_t NoAutoConvertSRC = 0;
    std::uint32_t NoDefaultQualitySRC = 0;
    std::uint32_t NoAutoStreamRouting = 0;
    std::uint32_t NoHardwareOffloading = 0;
  } Wasapi;
  struct {
    std::uint32_t NoMMap = 0;
    std::uint32_t NoAutoFormat = 0;
    std::uint32_t NoAutoChannels = 0;
    std::uint32_t NoAutoResample = 0;
  } Alsa;
  struct {
    std::string StreamNamePlayback;
    std::string StreamNameCapture;
  } Pulse;
  struct {
    std::uint8_t StreamType = 0;       // 0..6, 4 = media
    std::uint8_t RecordingPreset = 0;  // 0..5, 3 = voice recognition
  } OpenSL;
};

// The calling order is InitContext, DefaultDeviceConfig (the caller adjusts
// fields), InitDevice, Start; teardown is Uninit of the device, Uninit of
// the context, Free.
class Binding {
 public:
  virtual ~Binding() = default;

  // The first listed back end the library has with a default device; an
  // empty list takes the library's default. logProc (may be empty) already
  // receives what is logged while the context initialises.
  virtual Result InitContext(std::span<const Backend> backends, const ContextConfig& config,
                             LogProc logProc, AllocatedContext& out) = 0;
  virtual Result Uninit(Context ctx) = 0;
  // Unregisters the log procedure, releases the record, clears the handle.
  virtual void Free(AllocatedContext& ctx) = 0;
  // An empty proc removes the context's entry.
  virtual void SetLogProc(Context ctx, LogProc proc) = 0;

  virtual DeviceConfig DefaultDeviceConfig(DeviceType type) = 0;
  // On failure nothing is registered and out is left as it was.
  virtual Result InitDevice(Context ctx, const DeviceConfig& config, DeviceCallbacks callbacks,
                            Device& out) = 0;
  virtual Result Start(Device dev) = 0;
  // Stops a started device; once this returns its DataProc is not running
  // and is not called until Start runs it again. Its StopProc is not called.
  virtual Result Stop(Device dev) = 0;
  // Unregisters the device's procedures first, then stops and closes it,
  // waiting for the audio thread: once this returns neither procedure runs
  // again, and the stop it causes never reaches the StopProc. Clears the
  // handle.
  virtual void Uninit(Device& dev) = 0;
};

}  // namespace kvn::binding
