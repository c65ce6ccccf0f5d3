#include "platform/linux/sources/nvml.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/linux/sources/drm/files.h"
#include "platform/linux/toolkit/layer_notes.h"
#include "platform/linux/sources/pid_stat.h"

namespace zelkplat::linux_layer::internal {
namespace {

using namespace zelkplat::nvml;

const char* const kDefaultNames[] = {"libnvidia-ml.so.1", "libnvidia-ml.so"};

// One sample per process that ran lately; a count beyond this is no answer.
constexpr unsigned int kMaxSamples = 4096;

// Set by tests while no sampler runs.
std::atomic<const char* const*> g_names{kDefaultNames};
std::atomic<std::size_t> g_name_count{2};

// percent x elapsed, without overflow for any elapsed time a reading can see.
std::uint64_t Integrate(unsigned percent, std::uint64_t elapsed_ns) {
  return elapsed_ns / 100 * percent + elapsed_ns % 100 * percent / 100;
}

template <class F>
void Bind(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(library, name));
}

}  // namespace

void NvmlNodeLayout(NodeLayout& layout) {
  layout = NodeLayout();
  // The fdinfo names of these engine classes, so that they read as they do
  // for the other drivers: gfx is 3D, dec video decode, enc video encode.
  layout.Add("gfx", 3);
  layout.Add("dec", 3);
  layout.Add("enc", 3);
}

void SetNvmlLibraryNamesForTesting(const char* const* names, std::size_t count) {
  g_name_count.store(names != nullptr ? count : 2);
  g_names.store(names != nullptr ? names : kDefaultNames);
}

bool Nvml::Resolve() {
  Bind(library_, "nvmlInit_v2", api_.init);
  Bind(library_, "nvmlShutdown", api_.shutdown);
  Bind(library_, "nvmlDeviceGetCount_v2", api_.get_count);
  Bind(library_, "nvmlDeviceGetHandleByIndex_v2", api_.get_handle);
  Bind(library_, "nvmlDeviceGetPciInfo_v3", api_.get_pci);
  Bind(library_, "nvmlDeviceGetUtilizationRates", api_.get_utilization);
  Bind(library_, "nvmlDeviceGetDecoderUtilization", api_.get_decoder);
  Bind(library_, "nvmlDeviceGetEncoderUtilization", api_.get_encoder);
  Bind(library_, "nvmlDeviceGetMemoryInfo_v2", api_.get_memory);
  Bind(library_, "nvmlDeviceGetTemperature", api_.get_temperature);
  Bind(library_, "nvmlDeviceGetClockInfo", api_.get_clock);
  Bind(library_, "nvmlDeviceGetMaxClockInfo", api_.get_max_clock);
  Bind(library_, "nvmlDeviceGetProcessUtilization", api_.get_process_utilization);
  // Without these there are no devices to speak of.
  return api_.init != nullptr && api_.get_count != nullptr && api_.get_handle != nullptr && api_.get_pci != nullptr;
}

bool Nvml::Start() {
  Stop();
  const char* const* names = g_names.load();
  const std::size_t count = g_name_count.load();
  for (std::size_t i = 0; i < count && library_ == nullptr; ++i) {
    library_ = ::dlopen(names[i], RTLD_NOW | RTLD_LOCAL);
  }
  if (library_ == nullptr) return false;  // no NVIDIA driver: nothing to say
  if (!Resolve()) {
    LayerNote(kLayerNoteWarning, "GPU: NVML lacks its device functions; no NVIDIA GPU through it");
    Stop();
    return false;
  }
  const nvmlReturn_t init = api_.init();
  if (init != NVML_SUCCESS) {
    LayerNote(kLayerNoteWarning, "GPU: nvmlInit_v2 failed: %d; no NVIDIA GPU through NVML", init);
    Stop();
    return false;
  }
  initialised_ = true;
  unsigned int n = 0;
  if (api_.get_count(&n) != NVML_SUCCESS) n = 0;
  devices_.reserve(std::min<std::size_t>(n, kMaxDevices));
  for (unsigned int i = 0; i < n && devices_.size() < kMaxDevices; ++i) {
    Device d;
    nvmlPciInfo_t pci;
    std::memset(&pci, 0, sizeof(pci));
    if (api_.get_handle(i, &d.handle) != NVML_SUCCESS || api_.get_pci(d.handle, &pci) != NVML_SUCCESS) continue;
    pci.busId[sizeof(pci.busId) - 1] = '\0';
    if (!ParsePciAddress(pci.busId, std::strlen(pci.busId), d.pci)) continue;
    nvmlMemory_v2_t memory;
    if (ReadMemory(d.handle, memory)) d.memory_total = memory.total;
    devices_.push_back(d);
  }
  processes_.reserve(64);
  samples_.reserve(64);
  LayerNote(kLayerNoteInfo, "GPU: NVML lists %u device(s), %zu with a PCI address", n, devices_.size());
  return true;
}

void Nvml::Stop() {
  if (initialised_ && api_.shutdown != nullptr) api_.shutdown();
  initialised_ = false;
  if (library_ != nullptr) ::dlclose(library_);
  library_ = nullptr;
  api_ = Api();
  devices_.clear();
  processes_.clear();
  samples_.clear();
  primed_ = false;
  last_ns_ = 0;
  last_liveness_ns_ = 0;
}

void Nvml::Refresh(std::uint64_t now_ns) {
  if (devices_.empty()) return;
  const bool integrate = primed_;
  const std::uint64_t elapsed = primed_ && now_ns > last_ns_ ? now_ns - last_ns_ : 0;
  if (!primed_) last_liveness_ns_ = now_ns;
  primed_ = true;
  last_ns_ = now_ns;
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    ReadDevice(devices_[i], elapsed, integrate);
    ReadProcesses(i, elapsed, integrate);
  }
  // A process's accumulators live as long as it does: a PID that comes back
  // as another process must not inherit them.
  if (now_ns - last_liveness_ns_ >= kRescanNs) {
    last_liveness_ns_ = now_ns;
    ForgetGoneProcesses();
  }
}

void Nvml::ReadDevice(Device& d, std::uint64_t elapsed_ns, bool integrate) {
  unsigned int percent[kNvmlNodeCount] = {};
  bool have[kNvmlNodeCount] = {};
  nvmlUtilization_t utilization{};
  if (api_.get_utilization != nullptr && api_.get_utilization(d.handle, &utilization) == NVML_SUCCESS) {
    percent[kNvml3D] = utilization.gpu;
    have[kNvml3D] = true;
  }
  unsigned int period_us = 0;
  if (api_.get_decoder != nullptr && api_.get_decoder(d.handle, &percent[kNvmlDecode], &period_us) == NVML_SUCCESS) {
    have[kNvmlDecode] = true;
  }
  if (api_.get_encoder != nullptr && api_.get_encoder(d.handle, &percent[kNvmlEncode], &period_us) == NVML_SUCCESS) {
    have[kNvmlEncode] = true;
  }
  for (std::size_t n = 0; n < kNvmlNodeCount; ++n) {
    if (integrate && have[n] && percent[n] <= 100) d.acc_ns[n] += Integrate(percent[n], elapsed_ns);
  }
  d.has_memory_used = false;
  nvmlMemory_v2_t memory;
  if (ReadMemory(d.handle, memory)) {
    d.has_memory_used = true;
    d.memory_used = memory.used;
  }
}

bool Nvml::ReadMemory(nvmlDevice_t handle, nvmlMemory_v2_t& memory) const {
  if (api_.get_memory == nullptr) return false;
  std::memset(&memory, 0, sizeof(memory));
  memory.version = nvmlMemory_v2;
  return api_.get_memory(handle, &memory) == NVML_SUCCESS;
}

void Nvml::ReadProcesses(std::size_t device, std::uint64_t elapsed_ns, bool integrate) {
  if (api_.get_process_utilization == nullptr) return;
  Device& d = devices_[device];
  // The size first; the samples may grow between the two calls, so ask again
  // while the room is short, a few times at most.
  unsigned int count = 0;
  nvmlReturn_t result = api_.get_process_utilization(d.handle, nullptr, &count, d.last_seen);
  if (result != NVML_ERROR_INSUFFICIENT_SIZE) return;  // NVML_ERROR_NOT_FOUND: nothing new
  for (int attempt = 0; attempt < 3 && result == NVML_ERROR_INSUFFICIENT_SIZE; ++attempt) {
    if (count == 0 || count > kMaxSamples) return;
    if (samples_.size() < count) samples_.resize(count);
    count = static_cast<unsigned int>(samples_.size());
    result = api_.get_process_utilization(d.handle, samples_.data(), &count, d.last_seen);
  }
  if (result != NVML_SUCCESS) return;
  count = std::min<unsigned int>(count, static_cast<unsigned int>(samples_.size()));

  // Only samples newer than the last seen count, whatever the driver hands
  // back; grouped by process, each value is the mean of its valid samples.
  const unsigned long long since = d.last_seen;
  auto first = samples_.begin();
  auto last = std::remove_if(first, first + count, [since](const nvmlProcessUtilizationSample_t& s) {
    return s.timeStamp <= since;
  });
  std::sort(first, last, [](const nvmlProcessUtilizationSample_t& a, const nvmlProcessUtilizationSample_t& b) {
    return a.pid < b.pid;
  });
  for (auto it = first; it != last; ++it) d.last_seen = std::max(d.last_seen, it->timeStamp);
  if (!integrate) return;

  for (auto group = first; group != last;) {
    auto end = group;
    std::uint64_t sum[kNvmlNodeCount] = {};
    std::uint32_t valid[kNvmlNodeCount] = {};
    for (; end != last && end->pid == group->pid; ++end) {
      const unsigned int values[kNvmlNodeCount] = {end->smUtil, end->decUtil, end->encUtil};
      for (std::size_t n = 0; n < kNvmlNodeCount; ++n) {
        if (values[n] > 100) continue;  // no valid figure
        sum[n] += values[n];
        ++valid[n];
      }
    }
    const std::uint32_t pid = group->pid;
    group = end;
    if (pid == 0) continue;
    Process* p = nullptr;
    for (Process& known : processes_) {
      if (known.device == device && known.pid == pid) p = &known;
    }
    if (p == nullptr) {
      PidStat stat;
      if (!ReadPidStat(pid, stat)) continue;  // gone already, or not ours to see
      processes_.push_back(Process{device, pid, stat.start_ticks, {}});
      p = &processes_.back();
    }
    for (std::size_t n = 0; n < kNvmlNodeCount; ++n) {
      if (valid[n] == 0) continue;
      p->acc_ns[n] += Integrate(static_cast<unsigned>(sum[n] / valid[n]), elapsed_ns);
    }
  }
}

void Nvml::ForgetGoneProcesses() {
  processes_.erase(std::remove_if(processes_.begin(), processes_.end(),
                                  [](const Process& p) {
                                    PidStat stat;
                                    return !ReadPidStat(p.pid, stat) || stat.start_ticks != p.start_ticks;
                                  }),
                   processes_.end());
}

std::uint64_t Nvml::NodeBusyNs(std::size_t device, std::size_t node) const {
  if (device >= devices_.size() || node >= kNvmlNodeCount) return 0;
  return devices_[device].acc_ns[node];
}

bool Nvml::ProcessNodeBusyNs(std::uint32_t pid, std::uint64_t start_ticks, std::size_t device, std::size_t node,
                             std::uint64_t& out) const {
  if (node >= kNvmlNodeCount) return false;
  for (const Process& p : processes_) {
    if (p.device == device && p.pid == pid && p.start_ticks == start_ticks) {
      out = p.acc_ns[node];
      return true;
    }
  }
  return false;
}

bool Nvml::MemoryUsed(std::size_t device, std::uint64_t& bytes) const {
  if (device >= devices_.size() || !devices_[device].has_memory_used) return false;
  bytes = devices_[device].memory_used;
  return true;
}

bool Nvml::TemperatureTenths(std::size_t device, std::uint32_t& tenths) const {
  if (device >= devices_.size() || api_.get_temperature == nullptr) return false;
  unsigned int celsius = 0;
  if (api_.get_temperature(devices_[device].handle, NVML_TEMPERATURE_GPU, &celsius) != NVML_SUCCESS) return false;
  tenths = celsius > 0xFFFFFFFFu / 10 ? 0xFFFFFFFFu : celsius * 10;
  return true;
}

bool Nvml::ClocksMhz(std::size_t device, std::uint32_t& current_mhz, std::uint32_t& max_mhz) const {
  if (device >= devices_.size() || api_.get_clock == nullptr || api_.get_max_clock == nullptr) return false;
  unsigned int current = 0, max = 0;
  const nvmlDevice_t handle = devices_[device].handle;
  if (api_.get_clock(handle, NVML_CLOCK_GRAPHICS, &current) != NVML_SUCCESS ||
      api_.get_max_clock(handle, NVML_CLOCK_GRAPHICS, &max) != NVML_SUCCESS) {
    return false;
  }
  current_mhz = current;
  max_mhz = max;
  return true;
}

}  // namespace zelkplat::linux_layer::internal
