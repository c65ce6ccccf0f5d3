#include "platform/linux/sources/nvml.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/linux/sources/drm/files.h"
#include "platform/linux/toolkit/layer_notes.h"
#include "platform/linux/sources/pid_stat.h"
#include "platform/process_state.h"

namespace zelkplat::linux_layer::internal {
namespace {

using namespace zelkplat::nvml;

const char* const kDefaultNames[] = {"libnvidia-ml.so.1", "libnvidia-ml.so"};

// One sample per process that ran lately; a count beyond this is no answer.
constexpr unsigned int kMaxSamples = 4096;
// A newest process sample this far (us) below the newest seen before: the
// sample clock stepped back, and the series starts again.
constexpr unsigned long long kSampleClockStepBackUs = 10'000'000ull;

// Set by tests while no sampler runs.
std::atomic<const char* const*> g_names{kDefaultNames};
std::atomic<std::size_t> g_name_count{2};
std::atomic<unsigned> g_start_wait_ms{kNvmlStartWaitMs};
std::atomic<unsigned> g_reading_wait_ms{kNvmlReadingWaitMs};
std::atomic<unsigned> g_stop_wait_ms{kNvmlStopWaitMs};

// percent x elapsed, without overflow for any elapsed time a reading can see.
std::uint64_t Integrate(unsigned percent, std::uint64_t elapsed_ns) {
  return elapsed_ns / 100 * percent + elapsed_ns % 100 * percent / 100;
}

template <class F>
void Bind(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(library, name));
}

// This library stays mapped from now on: a thread left inside NVML returns
// into its code whenever NVML lets it go, even after the host unloaded it.
void KeepLibraryMapped() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&KeepLibraryMapped), &info) != 0 && info.dli_fname != nullptr) {
    ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
}

// NVML itself, on the NVML thread alone.
class Reader {
 public:
  bool Start(const char* const* names, std::size_t count, std::vector<NvmlDeviceInfo>& list);
  void Stop();
  void Read(std::uint64_t now_ns);
  const NvmlFigures& figures() const { return figures_; }

 private:
  struct Api {
    PFN_nvmlInit_v2 init = nullptr;
    PFN_nvmlShutdown shutdown = nullptr;
    PFN_nvmlDeviceGetCount_v2 get_count = nullptr;
    PFN_nvmlDeviceGetHandleByIndex_v2 get_handle = nullptr;
    PFN_nvmlDeviceGetPciInfo_v3 get_pci = nullptr;
    PFN_nvmlDeviceGetUtilizationRates get_utilization = nullptr;
    PFN_nvmlDeviceGetCodecUtilization get_decoder = nullptr;
    PFN_nvmlDeviceGetCodecUtilization get_encoder = nullptr;
    PFN_nvmlDeviceGetMemoryInfo_v2 get_memory = nullptr;
    PFN_nvmlDeviceGetTemperature get_temperature = nullptr;
    PFN_nvmlDeviceGetClock get_clock = nullptr;
    PFN_nvmlDeviceGetClock get_max_clock = nullptr;
    PFN_nvmlDeviceGetProcessUtilization get_process_utilization = nullptr;
  };
  struct Device {
    nvmlDevice_t handle = nullptr;
    unsigned long long last_seen = 0;  // newest process sample timestamp, microseconds
  };

  bool Resolve();
  void ReadDevice(std::size_t device, std::uint64_t elapsed_ns, bool integrate);
  // The versioned memory record; false when NVML has no such call or it fails.
  bool ReadMemory(nvmlDevice_t handle, nvmlMemory_v2_t& memory) const;
  void ReadProcesses(std::size_t device, std::uint64_t elapsed_ns, bool integrate);
  void ForgetGoneProcesses();

  void* library_ = nullptr;
  bool initialised_ = false;
  Api api_;
  std::vector<Device> devices_;
  NvmlFigures figures_;
  std::vector<nvmlProcessUtilizationSample_t> samples_;
  bool primed_ = false;
  std::uint64_t last_ns_ = 0;
  std::uint64_t last_liveness_ns_ = 0;
};

bool Reader::Resolve() {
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

bool Reader::Start(const char* const* names, std::size_t count, std::vector<NvmlDeviceInfo>& list) {
  for (std::size_t i = 0; i < count && library_ == nullptr; ++i) {
    library_ = ::dlopen(names[i], RTLD_NOW | RTLD_LOCAL);
  }
  if (library_ == nullptr) return false;  // no NVIDIA driver: nothing to say
  if (!Resolve()) {
    LayerNote(kLayerNoteWarning, "GPU: NVML lacks its device functions; no NVIDIA GPU through it");
    return false;
  }
  const nvmlReturn_t init = api_.init();
  if (init != NVML_SUCCESS) {
    LayerNote(kLayerNoteWarning, "GPU: nvmlInit_v2 failed: %d; no NVIDIA GPU through NVML", init);
    return false;
  }
  initialised_ = true;
  unsigned int n = 0;
  if (api_.get_count(&n) != NVML_SUCCESS) n = 0;
  // No index beyond the devices the layer can hold: a count of 0xFFFFFFFF
  // would otherwise be asked about one index at a time.
  const unsigned int asked = static_cast<unsigned int>(std::min<std::size_t>(n, kMaxDevices));
  devices_.reserve(asked);
  list.reserve(asked);
  for (unsigned int i = 0; i < asked; ++i) {
    Device d;
    NvmlDeviceInfo info;
    nvmlPciInfo_t pci;
    std::memset(&pci, 0, sizeof(pci));
    if (api_.get_handle(i, &d.handle) != NVML_SUCCESS || api_.get_pci(d.handle, &pci) != NVML_SUCCESS) continue;
    pci.busId[sizeof(pci.busId) - 1] = '\0';
    if (!ParsePciAddress(pci.busId, std::strlen(pci.busId), info.pci)) continue;
    nvmlMemory_v2_t memory;
    if (ReadMemory(d.handle, memory)) info.memory_total = memory.total;
    devices_.push_back(d);
    list.push_back(info);
  }
  figures_.devices.resize(devices_.size());
  figures_.processes.reserve(64);
  samples_.reserve(64);
  LayerNote(kLayerNoteInfo, "GPU: NVML lists %u device(s), %zu with a PCI address", n, devices_.size());
  return true;
}

void Reader::Stop() {
  if (initialised_ && api_.shutdown != nullptr) api_.shutdown();
  initialised_ = false;
  if (library_ != nullptr) ::dlclose(library_);
  library_ = nullptr;
}

void Reader::Read(std::uint64_t now_ns) {
  if (devices_.empty()) return;
  const bool integrate = primed_;
  const std::uint64_t elapsed = primed_ && now_ns > last_ns_ ? now_ns - last_ns_ : 0;
  if (!primed_) last_liveness_ns_ = now_ns;
  primed_ = true;
  last_ns_ = now_ns;
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    ReadDevice(i, elapsed, integrate);
    ReadProcesses(i, elapsed, integrate);
  }
  // A process's accumulators live as long as it does: a PID that comes back
  // as another process must not inherit them.
  if (now_ns - last_liveness_ns_ >= kRescanNs) {
    last_liveness_ns_ = now_ns;
    ForgetGoneProcesses();
  }
}

void Reader::ReadDevice(std::size_t device, std::uint64_t elapsed_ns, bool integrate) {
  const nvmlDevice_t handle = devices_[device].handle;
  NvmlFigures::Device& d = figures_.devices[device];
  unsigned int percent[kNvmlNodeCount] = {};
  bool have[kNvmlNodeCount] = {};
  nvmlUtilization_t utilization{};
  if (api_.get_utilization != nullptr && api_.get_utilization(handle, &utilization) == NVML_SUCCESS) {
    percent[kNvml3D] = utilization.gpu;
    have[kNvml3D] = true;
  }
  unsigned int period_us = 0;
  if (api_.get_decoder != nullptr && api_.get_decoder(handle, &percent[kNvmlDecode], &period_us) == NVML_SUCCESS) {
    have[kNvmlDecode] = true;
  }
  if (api_.get_encoder != nullptr && api_.get_encoder(handle, &percent[kNvmlEncode], &period_us) == NVML_SUCCESS) {
    have[kNvmlEncode] = true;
  }
  for (std::size_t n = 0; n < kNvmlNodeCount; ++n) {
    if (integrate && have[n] && percent[n] <= 100) d.acc_ns[n] += Integrate(percent[n], elapsed_ns);
  }
  d.has_memory_used = false;
  nvmlMemory_v2_t memory;
  if (ReadMemory(handle, memory)) {
    d.has_memory_used = true;
    d.memory_used = memory.used;
  }
  // The collector asks for both every tick.
  unsigned int celsius = 0;
  d.has_temperature =
      api_.get_temperature != nullptr && api_.get_temperature(handle, NVML_TEMPERATURE_GPU, &celsius) == NVML_SUCCESS;
  d.temperature_tenths = celsius > 0xFFFFFFFFu / 10 ? 0xFFFFFFFFu : celsius * 10;
  unsigned int current = 0, max = 0;
  d.has_clocks = api_.get_clock != nullptr && api_.get_max_clock != nullptr &&
                 api_.get_clock(handle, NVML_CLOCK_GRAPHICS, &current) == NVML_SUCCESS &&
                 api_.get_max_clock(handle, NVML_CLOCK_GRAPHICS, &max) == NVML_SUCCESS;
  d.current_mhz = current;
  d.max_mhz = max;
}

bool Reader::ReadMemory(nvmlDevice_t handle, nvmlMemory_v2_t& memory) const {
  if (api_.get_memory == nullptr) return false;
  std::memset(&memory, 0, sizeof(memory));
  memory.version = nvmlMemory_v2;
  return api_.get_memory(handle, &memory) == NVML_SUCCESS;
}

void Reader::ReadProcesses(std::size_t device, std::uint64_t elapsed_ns, bool integrate) {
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

  auto first = samples_.begin();
  unsigned long long newest = 0;
  for (auto it = first; it != first + count; ++it) newest = std::max(newest, it->timeStamp);
  if (count > 0 && newest + kSampleClockStepBackUs < d.last_seen) {
    // The clock stepped back: every sample would be older than the last seen
    // for the rest of the run. This reading starts the series again.
    d.last_seen = newest;
    return;
  }
  // Only samples newer than the last seen count, whatever the driver hands
  // back; grouped by process, each value is the mean of its valid samples.
  const unsigned long long since = d.last_seen;
  auto last = std::remove_if(first, first + count,
                             [since](const nvmlProcessUtilizationSample_t& s) { return s.timeStamp <= since; });
  std::sort(first, last, [](const nvmlProcessUtilizationSample_t& a, const nvmlProcessUtilizationSample_t& b) {
    return a.pid < b.pid;
  });
  for (auto it = first; it != last; ++it) d.last_seen = std::max(d.last_seen, it->timeStamp);
  if (!integrate) return;

  std::vector<NvmlFigures::Process>& processes = figures_.processes;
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
    NvmlFigures::Process* p = nullptr;
    for (NvmlFigures::Process& known : processes) {
      if (known.device == device && known.pid == pid) p = &known;
    }
    if (p == nullptr) {
      PidStat stat;
      if (!ReadPidStat(pid, stat)) continue;  // gone already, or not ours to see
      NvmlFigures::Process fresh;
      fresh.device = device;
      fresh.pid = pid;
      fresh.start_ticks = stat.start_ticks;
      processes.push_back(fresh);
      p = &processes.back();
    }
    for (std::size_t n = 0; n < kNvmlNodeCount; ++n) {
      if (valid[n] == 0) continue;
      p->acc_ns[n] += Integrate(static_cast<unsigned>(sum[n] / valid[n]), elapsed_ns);
    }
  }
}

void Reader::ForgetGoneProcesses() {
  std::vector<NvmlFigures::Process>& processes = figures_.processes;
  processes.erase(std::remove_if(processes.begin(), processes.end(),
                                 [](const NvmlFigures::Process& p) {
                                   PidStat stat;
                                   return !ReadPidStat(p.pid, stat) || stat.start_ticks != p.start_ticks;
                                 }),
                  processes.end());
}

}  // namespace

// What the caller and the NVML thread share; the thread holds it too, so
// that a thread left inside NVML keeps what it will touch when it returns.
struct Nvml::Channel {
  enum class Listing { kWaiting, kListed, kFailed };
  std::mutex lock;
  std::condition_variable changed;
  Listing listing = Listing::kWaiting;
  std::vector<NvmlDeviceInfo> devices;
  std::uint64_t asked = 0;     // readings asked for
  std::uint64_t answered = 0;  // readings done
  std::uint64_t asked_ns = 0;
  NvmlFigures latest;
  bool quit = false;
  bool shut_down = true;  // NVML shut down and unloaded as the thread ends
  bool ended = false;
  bool kept_mapped = false;
};

namespace {

void RunNvmlThread(std::shared_ptr<Nvml::Channel> channel, const char* const* names, std::size_t count) {
  Nvml::Channel& c = *channel;
  Reader reader;
  std::vector<NvmlDeviceInfo> list;
  const bool listed = reader.Start(names, count, list);
  std::unique_lock<std::mutex> guard(c.lock);
  c.listing = listed ? Nvml::Channel::Listing::kListed : Nvml::Channel::Listing::kFailed;
  c.devices = std::move(list);
  c.changed.notify_all();
  while (listed) {
    c.changed.wait(guard, [&c] { return c.quit || c.asked > c.answered; });
    if (c.quit) break;
    const std::uint64_t asked = c.asked;
    const std::uint64_t now_ns = c.asked_ns;
    guard.unlock();
    reader.Read(now_ns);
    guard.lock();
    c.latest.devices = reader.figures().devices;
    c.latest.processes = reader.figures().processes;
    c.answered = asked;
    c.changed.notify_all();
  }
  const bool shut_down = c.shut_down;
  guard.unlock();
  if (shut_down) reader.Stop();
  guard.lock();
  c.ended = true;
  c.changed.notify_all();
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

void SetNvmlWaitsForTesting(unsigned start_ms, unsigned reading_ms, unsigned stop_ms) {
  g_start_wait_ms.store(start_ms != 0 ? start_ms : kNvmlStartWaitMs);
  g_reading_wait_ms.store(reading_ms != 0 ? reading_ms : kNvmlReadingWaitMs);
  g_stop_wait_ms.store(stop_ms != 0 ? stop_ms : kNvmlStopWaitMs);
}

Nvml::~Nvml() {
  try {
    End(false, g_stop_wait_ms.load());
  } catch (...) {
  }
}

bool Nvml::Start() {
  Stop();
  const char* const* names = g_names.load();
  const std::size_t count = g_name_count.load();
  if (count == 0) return false;
  channel_ = std::make_shared<Channel>();
  {
    // The host's signal handlers never run on the NVML thread.
    const AsyncSignalsBlocked no_signals;
    thread_ = std::thread(RunNvmlThread, channel_, names, count);
  }
  Channel& c = *channel_;
  std::unique_lock<std::mutex> guard(c.lock);
  const unsigned wait_ms = g_start_wait_ms.load();
  if (!c.changed.wait_for(guard, std::chrono::milliseconds(wait_ms),
                          [&c] { return c.listing != Channel::Listing::kWaiting; })) {
    guard.unlock();
    LayerNote(kLayerNoteWarning, "GPU: NVML did not answer within %u ms; no NVIDIA GPU through it", wait_ms);
    End(true, 0);  // inside NVML still: no wait for its end
    return false;
  }
  if (c.listing == Channel::Listing::kFailed) {
    guard.unlock();
    End(true, g_stop_wait_ms.load());
    return false;
  }
  devices_ = c.devices;
  taken_.devices.assign(devices_.size(), NvmlFigures::Device());
  taken_.processes.reserve(64);
  return true;
}

void Nvml::Stop() { End(true, g_stop_wait_ms.load()); }

void Nvml::End(bool shut_down, unsigned wait_ms) {
  devices_.clear();
  taken_ = NvmlFigures();
  if (!channel_) return;
  Channel& c = *channel_;
  std::unique_lock<std::mutex> guard(c.lock);
  c.quit = true;
  c.shut_down = shut_down;
  c.changed.notify_all();
  const bool ended = c.changed.wait_for(guard, std::chrono::milliseconds(wait_ms), [&c] { return c.ended; });
  const bool kept_mapped = c.kept_mapped;
  guard.unlock();
  if (ended) {
    thread_.join();
  } else {
    // Inside NVML for good, perhaps: it keeps its own state.
    if (!kept_mapped) KeepLibraryMapped();
    thread_.detach();
  }
  channel_.reset();
}

void Nvml::Refresh(std::uint64_t now_ns) {
  if (!channel_ || devices_.empty()) return;
  Channel& c = *channel_;
  std::unique_lock<std::mutex> guard(c.lock);
  // While a reading is unanswered NVML is still at it, perhaps for good: the
  // tick takes the latest answer and asks for none.
  if (c.answered == c.asked) {
    c.asked_ns = now_ns;
    const std::uint64_t asked = ++c.asked;
    c.changed.notify_all();
    const unsigned wait_ms = g_reading_wait_ms.load();
    if (!c.changed.wait_for(guard, std::chrono::milliseconds(wait_ms), [&c, asked] { return c.answered >= asked; })) {
      if (!c.kept_mapped) {
        c.kept_mapped = true;
        KeepLibraryMapped();
      }
      guard.unlock();
      LayerNote(kLayerNoteWarning, "GPU: NVML did not answer a reading within %u ms; its figures stay as they were",
                wait_ms);
      guard.lock();
    }
  }
  // Before the first answer there is nothing newer than the zeros of Start.
  if (c.latest.devices.size() == devices_.size()) {
    taken_.devices = c.latest.devices;
    taken_.processes = c.latest.processes;
  }
}

std::uint64_t Nvml::NodeBusyNs(std::size_t device, std::size_t node) const {
  if (device >= taken_.devices.size() || node >= kNvmlNodeCount) return 0;
  return taken_.devices[device].acc_ns[node];
}

bool Nvml::ProcessNodeBusyNs(std::uint32_t pid, std::uint64_t start_ticks, std::size_t device, std::size_t node,
                             std::uint64_t& out) const {
  if (node >= kNvmlNodeCount) return false;
  for (const NvmlFigures::Process& p : taken_.processes) {
    if (p.device == device && p.pid == pid && p.start_ticks == start_ticks) {
      out = p.acc_ns[node];
      return true;
    }
  }
  return false;
}

bool Nvml::MemoryUsed(std::size_t device, std::uint64_t& bytes) const {
  if (device >= taken_.devices.size() || !taken_.devices[device].has_memory_used) return false;
  bytes = taken_.devices[device].memory_used;
  return true;
}

bool Nvml::TemperatureTenths(std::size_t device, std::uint32_t& tenths) const {
  if (device >= taken_.devices.size() || !taken_.devices[device].has_temperature) return false;
  tenths = taken_.devices[device].temperature_tenths;
  return true;
}

bool Nvml::ClocksMhz(std::size_t device, std::uint32_t& current_mhz, std::uint32_t& max_mhz) const {
  if (device >= taken_.devices.size() || !taken_.devices[device].has_clocks) return false;
  current_mhz = taken_.devices[device].current_mhz;
  max_mhz = taken_.devices[device].max_mhz;
  return true;
}

}  // namespace zelkplat::linux_layer::internal
