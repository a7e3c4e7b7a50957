#include "support/fake_binding.h"

#include <algorithm>

namespace kvn::test {

using namespace binding;

FakeBinding::~FakeBinding() {
  for (Record* r : contexts_) delete r;
  for (Record* r : devices_) delete r;
}

void FakeBinding::failAt(Step step, Result r) {
  std::lock_guard lock(m_);
  failStep_ = step;
  failResult_ = r;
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

int FakeBinding::startedDevices() {
  std::lock_guard lock(m_);
  return static_cast<int>(std::count_if(devices_.begin(), devices_.end(),
                                        [](Record* r) { return r->live && r->started; }));
}

bool FakeBinding::fireData(std::span<std::uint8_t> output, std::span<const std::uint8_t> input,
                           std::uint32_t frames) {
  DataProc proc;
  {
    std::lock_guard lock(m_);
    proc = callbacks_.Data;
  }
  if (!proc) return false;
  std::fill(output.begin(), output.end(), std::uint8_t{0});  // the library's pre-zeroing
  proc(output, input, frames);
  return true;
}

bool FakeBinding::fireStop() {
  StopProc proc;
  {
    std::lock_guard lock(m_);
    proc = callbacks_.Stop;
  }
  if (!proc) return false;
  proc();
  return true;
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
  backends_.assign(backends.begin(), backends.end());
  contextConfig_ = config;
  if (failStep_ == Step::InitContext) return failResult_;
  auto* rec = new Record;  // kept until the fake goes, so counts stay readable
  contexts_.push_back(rec);
  log_ = std::move(logProc);
  out.record = rec;
  return {};
}

Result FakeBinding::Uninit(Context) {
  return {};
}

void FakeBinding::Free(AllocatedContext& ctx) {
  if (!ctx) return;
  std::lock_guard lock(m_);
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
  std::lock_guard lock(m_);
  deviceConfig_ = config;
  if (!ctx || !static_cast<Record*>(ctx.record)->live) return Result{-10000};
  if (failStep_ == Step::InitDevice) return failResult_;
  auto* rec = new Record;
  devices_.push_back(rec);
  callbacks_ = std::move(callbacks);
  out.record = rec;
  return {};
}

Result FakeBinding::Start(Device dev) {
  std::lock_guard lock(m_);
  if (!dev) return Result{-9988};
  if (failStep_ == Step::Start) return failResult_;
  static_cast<Record*>(dev.record)->started = true;
  return {};
}

void FakeBinding::Uninit(Device& dev) {
  if (!dev) return;
  std::lock_guard lock(m_);
  callbacks_ = {};
  static_cast<Record*>(dev.record)->live = false;
  dev.record = nullptr;
}

}  // namespace kvn::test
