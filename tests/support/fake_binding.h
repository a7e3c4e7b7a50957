#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "audio/binding/binding.h"

namespace kvn::test {

// A binding with no library under it, for the audio engine's tests. It
// records what it was asked, fails the step it is told to, keeps the rule
// that Uninit of a device unregisters its procedures first, calls a
// device's DataProc only while it is started, and lets the test play the
// library's threads (fireData, fireStop).
class FakeBinding : public binding::Binding {
 public:
  enum class Step { None, InitContext, InitDevice, Start, Stop };

  FakeBinding() = default;
  ~FakeBinding() override;
  FakeBinding(const FakeBinding&) = delete;
  FakeBinding& operator=(const FakeBinding&) = delete;

  // The failing step and the code it returns; it fails from its after-th
  // call on (counted from this call).
  void failAt(Step step, binding::Result r = binding::Result{-1}, int after = 0);

  // From the next call on, the step (InitDevice, Start or Stop) waits until
  // openGate: a device that hangs while it opens, starts or stops, as on a
  // sound server that does not answer. waitAtGate waits (bounded, real
  // time) until one call waits there.
  void closeGate(Step at = Step::InitDevice);
  void openGate();
  bool waitAtGate();

  // What was asked (last call), and how many records are alive.
  std::vector<binding::Backend> backends();
  binding::ContextConfig contextConfig();
  binding::DeviceConfig deviceConfig();
  // The configurations of the live devices, oldest first.
  std::vector<binding::DeviceConfig> deviceConfigs();
  int liveContexts();
  int liveDevices();
  int startedDevices();
  // Waits (bounded, real time) until n live devices are started.
  bool waitStartedDevices(int n);
  // Calls of Stop so far; waits (bounded, real time) until there are n.
  int stops();
  bool waitStops(int n);

  // Calls the started devices' procedures as the library's threads would:
  // output to those that play, input to those that capture. False when no
  // device took either (none registered, none started, or torn down).
  bool fireData(std::span<std::uint8_t> output, std::span<const std::uint8_t> input,
                std::uint32_t frames);
  // Every live device reports a stop of its own.
  bool fireStop();
  bool fireLog(std::string_view message);

  binding::Result InitContext(std::span<const binding::Backend> backends,
                              const binding::ContextConfig& config, binding::LogProc logProc,
                              binding::AllocatedContext& out) override;
  binding::Result Uninit(binding::Context ctx) override;
  void Free(binding::AllocatedContext& ctx) override;
  void SetLogProc(binding::Context ctx, binding::LogProc proc) override;
  binding::DeviceConfig DefaultDeviceConfig(binding::DeviceType type) override;
  binding::Result InitDevice(binding::Context ctx, const binding::DeviceConfig& config,
                             binding::DeviceCallbacks callbacks, binding::Device& out) override;
  binding::Result Start(binding::Device dev) override;
  binding::Result Stop(binding::Device dev) override;
  void Uninit(binding::Device& dev) override;

 private:
  struct Record {
    bool live = true;
    bool started = false;
    binding::DeviceConfig config;
    binding::DeviceCallbacks callbacks;
  };

  // Waits while the gate is closed for this step.
  void passGate(std::unique_lock<std::mutex>& lock, Step step);
  int startedInternal() const;

  std::mutex m_;
  std::condition_variable changed_;
  Step failStep_ = Step::None;
  binding::Result failResult_;
  int callsBeforeFailing_ = 0;
  int stops_ = 0;
  bool gateClosed_ = false;
  Step gateStep_ = Step::None;
  int atGate_ = 0;
  std::vector<binding::Backend> backends_;
  binding::ContextConfig contextConfig_;
  binding::DeviceConfig deviceConfig_;
  std::vector<Record*> contexts_;
  std::vector<Record*> devices_;
  binding::LogProc log_;
};

}  // namespace kvn::test
