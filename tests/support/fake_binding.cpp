/*
 * Stands in for the audio library binding. Contexts and devices are heap Records handed out as
 * record pointers, and teardown marks them dead rather than freeing them, so live and started
 * counts stay readable until the fake is destroyed. One mutex guards all state, and the condition
 * variable changed_ wakes waiters on starts, stops, teardown and gate changes. failAt makes
 * InitContext fail outright, or makes InitDevice, Start or Stop fail from a chosen call on.
 * closeGate parks the chosen step until openGate. fireData, fireStop and fireLog copy procedures
 * out under the lock and call them unlocked, as the library's threads would.
 */
#include "support/fake_binding.h"

#include <algorithm>

namespace kvn::test {

using namespace binding;

// Every Record ever made is freed here, dead or alive, so no handle from this fake may be used
// after it is gone.
FakeBinding::~FakeBinding() {
  for (Record* r : contexts_) delete r;
  for (Record* r : devices_) delete r;
}

// after counts the calls of the failing step that still succeed. With after 2, InitDevice succeeds
// twice and then fails on the third call and every later one. Only the failing step decrements the
// counter, because of the short-circuit in each step.
void FakeBinding::failAt(Step step, Result r, int after) {
  std::lock_guard lock(m_);
  failStep_ = step;
  failResult_ = r;
  callsBeforeFailing_ = after;
}

void FakeBinding::closeGate(Step at) {
  std::lock_guard lock(m_);
  gateClosed_ = true;
  gateStep_ = at;
}

void FakeBinding::openGate() {
  std::lock_guard lock(m_);
  gateClosed_ = false;
  changed_.notify_all();
}

// Called with the lock held. It raises atGate_ and notifies, so waitAtGate sees the arrival; the
// wait then releases the mutex, letting the test call openGate, and the step resumes with the lock
// retaken. A call that has already passed this point is not stopped by a later closeGate.
void FakeBinding::passGate(std::unique_lock<std::mutex>& lock, Step step) {
  if (!gateClosed_ || gateStep_ != step) return;
  ++atGate_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return !gateClosed_; });
  --atGate_;
}

bool FakeBinding::waitAtGate() {
  std::unique_lock lock(m_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return atGate_ > 0; });
}

std::vector<Backend> FakeBinding::backends() {
  std::lock_guard lock(m_);
  return backends_;
}

ContextConfig FakeBinding::contextConfig() {
  std::lock_guard lock(m_);
  return contextConfig_;
}

DeviceConfig FakeBinding::deviceConfig() {
  std::lock_guard lock(m_);
  return deviceConfig_;
}

std::vector<DeviceConfig> FakeBinding::deviceConfigs() {
  std::lock_guard lock(m_);
  std::vector<DeviceConfig> out;
  // Dead devices are skipped, so the result shrinks after Uninit while keeping the order of
  // creation.
  for (Record* r : devices_)
    if (r->live) out.push_back(r->config);
  return out;
}

int FakeBinding::stops() {
  std::lock_guard lock(m_);
  return stops_;
}

bool FakeBinding::waitStops(int n) {
  std::unique_lock lock(m_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return stops_ >= n; });
}

int FakeBinding::liveContexts() {
  std::lock_guard lock(m_);
  return static_cast<int>(
      std::count_if(contexts_.begin(), contexts_.end(), [](Record* r) { return r->live; }));
}

int FakeBinding::liveDevices() {
  std::lock_guard lock(m_);
  return static_cast<int>(
      std::count_if(devices_.begin(), devices_.end(), [](Record* r) { return r->live; }));
}

// The caller must hold m_; it also serves as a wait predicate while the lock is held.
int FakeBinding::startedInternal() const {
  return static_cast<int>(std::count_if(devices_.begin(), devices_.end(),
                                        [](Record* r) { return r->live && r->started; }));
}

int FakeBinding::startedDevices() {
  std::lock_guard lock(m_);
  return startedInternal();
}

bool FakeBinding::waitStartedDevices(int n) {
  std::unique_lock lock(m_);
  // Waits for exactly n, so it can also wait for the started count to fall to n after Stop or
  // Uninit.
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return startedInternal() == n; });
}

bool FakeBinding::fireData(std::span<std::uint8_t> output, std::span<const std::uint8_t> input,
                           std::uint32_t frames) {
  // Procedures are copied under the lock and called after its release, so a procedure may call
  // back into the fake, for example Stop, without blocking on m_.
  std::vector<std::pair<DataProc, DeviceType>> procs;
  {
    std::lock_guard lock(m_);
    for (Record* r : devices_)
      if (r->live && r->started && r->callbacks.Data)
        procs.emplace_back(r->callbacks.Data, r->config.DeviceType);
  }
  bool any = false;
  for (auto& [proc, type] : procs) {
    const bool plays = type == Playback || type == Duplex;
    const bool captures = type == Capture || type == Duplex;
    std::span<std::uint8_t> out = plays ? output : std::span<std::uint8_t>{};
    std::span<const std::uint8_t> in = captures ? input : std::span<const std::uint8_t>{};
    // When the test passed any buffer, a device that gets neither one is skipped. With both
    // buffers empty, every started device is called. Example: a Capture device, with 64 bytes of
    // output and empty input, gets two empty spans and is skipped.
    if (out.empty() && in.empty() && !(output.empty() && input.empty())) continue;
    std::fill(out.begin(), out.end(), std::uint8_t{0});  // the library's pre-zeroing
    proc(out, in, frames);
    any = true;
  }
  return any;
}

bool FakeBinding::fireStop() {
  std::vector<StopProc> procs;
  {
    std::lock_guard lock(m_);
    for (Record* r : devices_)
      if (r->live && r->callbacks.Stop) procs.push_back(r->callbacks.Stop);
  }
  for (auto& proc : procs) proc();
  // Stop procedures run for live devices whether or not they are started; the result says whether
  // any was registered.
  return !procs.empty();
}

bool FakeBinding::fireLog(std::string_view message) {
  LogProc proc;
  {
    std::lock_guard lock(m_);
    proc = log_;
  }
  if (!proc) return false;
  proc(message);
  return true;
}

Result FakeBinding::InitContext(std::span<const Backend> backends, const ContextConfig& config,
                                LogProc logProc, AllocatedContext& out) {
  std::lock_guard lock(m_);
  // The request is recorded before the failure check, so a test can inspect what a failed call
  // asked for.
  backends_.assign(backends.begin(), backends.end());
  contextConfig_ = config;
  if (failStep_ == Step::InitContext) return failResult_;
  auto* rec = new Record;  // kept until the fake goes, so counts stay readable
  contexts_.push_back(rec);
  // The log procedure is kept only on success; Free and SetLogProc replace it.
  log_ = std::move(logProc);
  out.record = rec;
  return {};
}

// Only reports success; the context's record is marked dead in Free.
Result FakeBinding::Uninit(Context) {
  return {};
}

void FakeBinding::Free(AllocatedContext& ctx) {
  if (!ctx) return;
  std::lock_guard lock(m_);
  // The record stays in contexts_, so liveContexts drops by one while the memory lives on until
  // the destructor.
  static_cast<Record*>(ctx.record)->live = false;
  log_ = nullptr;
  ctx.record = nullptr;
}

void FakeBinding::SetLogProc(Context, LogProc proc) {
  std::lock_guard lock(m_);
  log_ = std::move(proc);
}

DeviceConfig FakeBinding::DefaultDeviceConfig(DeviceType type) {
  DeviceConfig c;
  c.DeviceType = type;
  return c;
}

Result FakeBinding::InitDevice(Context ctx, const DeviceConfig& config, DeviceCallbacks callbacks,
                               Device& out) {
  std::unique_lock lock(m_);
  passGate(lock, Step::InitDevice);
  deviceConfig_ = config;
  // A null or freed context is refused with ErrNotInitialized after the configuration is recorded
  // but before the failure counter is touched.
  if (!ctx || !static_cast<Record*>(ctx.record)->live) return ErrNotInitialized;
  if (failStep_ == Step::InitDevice && callsBeforeFailing_-- <= 0) return failResult_;
  auto* rec = new Record;
  rec->config = config;
  rec->callbacks = std::move(callbacks);
  devices_.push_back(rec);
  out.record = rec;
  return {};
}

Result FakeBinding::Start(Device dev) {
  std::unique_lock lock(m_);
  passGate(lock, Step::Start);
  // A null device returns Result{-3} without touching the failure counter.
  if (!dev) return Result{-3};
  if (failStep_ == Step::Start && callsBeforeFailing_-- <= 0) return failResult_;
  // started may be set on a dead record; startedInternal counts it only while the record is live.
  static_cast<Record*>(dev.record)->started = true;
  changed_.notify_all();
  return {};
}

Result FakeBinding::Stop(Device dev) {
  std::unique_lock lock(m_);
  passGate(lock, Step::Stop);
  if (!dev) return Result{-3};
  if (failStep_ == Step::Stop && callsBeforeFailing_-- <= 0) return failResult_;
  static_cast<Record*>(dev.record)->started = false;
  // stops_ counts only successful Stop calls, not stops reported through fireStop.
  ++stops_;
  changed_.notify_all();
  return {};
}

void FakeBinding::Uninit(Device& dev) {
  if (!dev) return;
  std::lock_guard lock(m_);
  auto* rec = static_cast<Record*>(dev.record);
  // Once the callbacks are cleared and live is false, later fireData and fireStop calls find no
  // procedure for this device.
  rec->callbacks = {};
  rec->live = false;
  dev.record = nullptr;
  changed_.notify_all();
}

}  // namespace kvn::test
