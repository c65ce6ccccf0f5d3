// A fake NVML library for the graphics layer's tests: the entry points the
// layer resolves, answering from a script (fake_nvml.h). Built as a shared
// library and loaded with dlopen, as libnvidia-ml.so.1 is.
#include "fake_nvml.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

using namespace zelkplat::nvml;

namespace {

std::mutex g_lock;
FakeNvmlScript g_script;
bool g_initialised = false;
// -1 means no reading has been taken yet, so the first increment lands on reading 0.
int g_position[4] = {-1, -1, -1, -1};  // reading each device is at
unsigned long long g_last_seen[4] = {};
std::condition_variable g_release;
bool g_released = false;
unsigned g_blocked = 0;
unsigned g_readings = 0;

// A wedged driver's call: holds its caller until the test releases it.
void BlockWhileWedged(std::unique_lock<std::mutex>& guard) {
  // Raised under the lock before the wait gives it up, so a test that sees a non-zero count knows
  // the caller is held. If the release has already happened, the wait returns at once and the
  // count goes up and down within one hold of the lock.
  ++g_blocked;
  g_release.wait(guard, [] { return g_released; });
  --g_blocked;
}

// Each entry shares its index with g_calls. A name passed to Count must match one of these
// exactly, or the call goes uncounted.
const char* const kFunctions[] = {
    "nvmlInit_v2",
    "nvmlShutdown",
    "nvmlDeviceGetCount_v2",
    "nvmlDeviceGetHandleByIndex_v2",
    "nvmlDeviceGetPciInfo_v3",
    "nvmlDeviceGetUtilizationRates",
    "nvmlDeviceGetDecoderUtilization",
    "nvmlDeviceGetEncoderUtilization",
    "nvmlDeviceGetMemoryInfo_v2",
    "nvmlDeviceGetTemperature",
    "nvmlDeviceGetClockInfo",
    "nvmlDeviceGetMaxClockInfo",
    "nvmlDeviceGetProcessUtilization",
};
constexpr unsigned kFunctionCount = sizeof(kFunctions) / sizeof(kFunctions[0]);
unsigned g_calls[kFunctionCount] = {};

void Count(const char* function) {
  for (unsigned i = 0; i < kFunctionCount; ++i) {
    if (std::strcmp(kFunctions[i], function) == 0) ++g_calls[i];
  }
}

// The device index of a handle, or -1.
int DeviceOf(nvmlDevice_t device) {
  // A handle is the address of a slot in g_script and is only compared, not dereferenced, so a
  // null or foreign handle yields -1. The caller must hold g_lock.
  for (unsigned i = 0; i < g_script.device_count && i < 4; ++i) {
    if (reinterpret_cast<nvmlDevice_t>(&g_script.devices[i]) == device) return static_cast<int>(i);
  }
  return -1;
}

// The reading a device is at, or null when its script has none. The position is clamped at both
// ends: with 3 readings, position -1 gives reading 0 and position 5 gives reading 2. The caller
// must hold g_lock, and the pointer is good only until the next load.
const FakeNvmlReading* Current(int device) {
  const FakeNvmlDevice& d = g_script.devices[device];
  if (d.reading_count == 0) return nullptr;
  int at = g_position[device] < 0 ? 0 : g_position[device];
  if (at >= static_cast<int>(d.reading_count)) at = static_cast<int>(d.reading_count) - 1;
  return &d.readings[at];
}

}  // namespace

// C linkage keeps the names unmangled so that dlsym finds them, and default visibility exports
// them even in a build that hides symbols.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_EXPORT void FakeNvmlLoad(const FakeNvmlScript* script) {
  std::lock_guard<std::mutex> guard(g_lock);
  // Overwrites the script in place, so device addresses, and with them the handles, stay the same
  // from one script to the next.
  g_script = *script;
  g_initialised = false;
  // Arms blocking again. A caller still waiting from the previous script would go on waiting, so
  // blocked calls must have drained before a load; g_blocked is not reset here.
  g_released = false;
  g_readings = 0;
  for (int i = 0; i < 4; ++i) {
    g_position[i] = -1;
    g_last_seen[i] = 0;
  }
  std::memset(g_calls, 0, sizeof(g_calls));
}

FAKE_EXPORT unsigned FakeNvmlCalls(const char* function) {
  std::lock_guard<std::mutex> guard(g_lock);
  for (unsigned i = 0; i < kFunctionCount; ++i) {
    if (std::strcmp(kFunctions[i], function) == 0) return g_calls[i];
  }
  // An unlisted name gives 0, just like a function that was not called.
  return 0;
}

FAKE_EXPORT unsigned long long FakeNvmlLastSeen(unsigned device) {
  std::lock_guard<std::mutex> guard(g_lock);
  return device < 4 ? g_last_seen[device] : 0;
}

FAKE_EXPORT void FakeNvmlRelease() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_released = true;
  g_release.notify_all();
}

FAKE_EXPORT unsigned FakeNvmlBlocked() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_blocked;
}

FAKE_EXPORT nvmlReturn_t nvmlInit_v2() {
  std::unique_lock<std::mutex> guard(g_lock);
  Count("nvmlInit_v2");
  if (g_script.block_init != 0) BlockWhileWedged(guard);
  // Set after any wait, so the library stays uninitialised while init is held. A failing result
  // also clears an earlier success.
  g_initialised = g_script.init_result == NVML_SUCCESS;
  return g_script.init_result;
}

FAKE_EXPORT nvmlReturn_t nvmlShutdown() {
  std::lock_guard<std::mutex> guard(g_lock);
  Count("nvmlShutdown");
  if (!g_initialised) return NVML_ERROR_UNINITIALIZED;
  // Inits are not counted: one shutdown ends the session however many inits came before it.
  g_initialised = false;
  return NVML_SUCCESS;
}

FAKE_EXPORT nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* count) {
  std::lock_guard<std::mutex> guard(g_lock);
  Count("nvmlDeviceGetCount_v2");
  if (!g_initialised) return NVML_ERROR_UNINITIALIZED;
  if (count == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  *count = g_script.device_count;
  return NVML_SUCCESS;
}

FAKE_EXPORT nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device) {
  std::lock_guard<std::mutex> guard(g_lock);
  Count("nvmlDeviceGetHandleByIndex_v2");
  if (!g_initialised) return NVML_ERROR_UNINITIALIZED;
  if (device == nullptr || index >= g_script.device_count || index >= 4) return NVML_ERROR_INVALID_ARGUMENT;
  *device = reinterpret_cast<nvmlDevice_t>(&g_script.devices[index]);
  return NVML_SUCCESS;
}

FAKE_EXPORT nvmlReturn_t nvmlDeviceGetPciInfo_v3(nvmlDevice_t device, nvmlPciInfo_t* pci) {
  std::lock_guard<std::mutex> guard(g_lock);
  Count("nvmlDeviceGetPciInfo_v3");
  const int d = DeviceOf(device);
  if (!g_initialised || d < 0 || pci == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  std::memset(pci, 0, sizeof(*pci));
  const FakeNvmlDevice& fake = g_script.devices[d];
  std::snprintf(pci->busId, sizeof(pci->busId), "%s", fake.bus_id);
  unsigned function = 0;
  // The fields are hexadecimal; function keeps its 0 if the id ends before that part.
  std::sscanf(fake.bus_id, "%x:%x:%x.%x", &pci->domain, &pci->bus, &pci->device, &function);
  // The legacy form has a four-digit domain, hence the mask: "00000000:01:00.0" becomes
  // "0000:01:00.0".
  std::snprintf(pci->busIdLegacy, sizeof(pci->busIdLegacy), "%04x:%02x:%02x.%x", pci->domain & 0xFFFFu, pci->bus,
                pci->device, function);
  pci->pciDeviceId = fake.pci_device_id;
  return NVML_SUCCESS;
}

FAKE_EXPORT nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device, nvmlUtilization_t* utilization) {
  std::unique_lock<std::mutex> guard(g_lock);
  Count("nvmlDeviceGetUtilizationRates");
  // The count covers all devices together and runs only when blocking is scripted. With
  // block_after_readings at 2, the third call makes it 3 and blocks.
  if (g_script.block_after_readings != 0 && ++g_readings > g_script.block_after_readings) BlockWhileWedged(guard);
  const int d = DeviceOf(device);
  if (!g_initialised || d < 0 || utilization == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  // Comes after the wait, so a held call does not advance the device until it is released.
  ++g_position[d];
  const FakeNvmlReading* r = Current(d);
  if (r == nullptr) return NVML_ERROR_NOT_SUPPORTED;
  utilization->gpu = r->gpu_percent;
  utilization->memory = 0;
  return NVML_SUCCESS;
}

namespace {

// Shared body of the decoder and encoder queries; it leaves the position alone, so both report the
// same reading.
nvmlReturn_t Codec(const char* function, nvmlDevice_t device, unsigned int* utilization, unsigned int* period_us,
                   bool decoder) {
  std::lock_guard<std::mutex> guard(g_lock);
  Count(function);
  const int d = DeviceOf(device);
  if (!g_initialised || d < 0 || utilization == nullptr || period_us == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  const FakeNvmlReading* r = Current(d);
  if (r == nullptr) return NVML_ERROR_NOT_SUPPORTED;
  *utilization = decoder ? r->decoder_percent : r->encoder_percent;
  *period_us = 167000;
  return NVML_SUCCESS;
}

}  // namespace

FAKE_EXPORT nvmlReturn_t nvmlDeviceGetDecoderUtilization(nvmlDevice_t device, unsigned int* utilization,
                                                         unsigned int* period_us) {
  return Codec("nvmlDeviceGetDecoderUtilization", device, utilization, period_us, true);
}

FAKE_EXPORT nvmlReturn_t nvmlDeviceGetEncoderUtilization(nvmlDevice_t device, unsigned int* utilization,
                                                         unsigned int* period_us) {
  return Codec("nvmlDeviceGetEncoderUtilization", device, utilization, period_us, false);
}

FAKE_EXPORT nvmlReturn_t nvmlDeviceGetMemoryInfo_v2(nvmlDevice_t device, nvmlMemory_v2_t* memory) {
  std::lock_guard<std::mutex> guard(g_lock);
  Count("nvmlDeviceGetMemoryInfo_v2");
  const int d = DeviceOf(device);
  if (!g_initialised || d < 0 || memory == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  // The caller must fill in version before the call.
  if (memory->version != nvmlMemory_v2) return NVML_ERROR_ARGUMENT_VERSION_MISMATCH;
  const FakeNvmlReading* r = Current(d);
  memory->total = g_script.devices[d].memory_total;
  memory->reserved = 0;
  memory->used = r != nullptr ? r->memory_used : 0;
  // Guards the unsigned subtraction from wrapping: a total of 8 with 10 used gives 0 free.
  memory->free = memory->total > memory->used ? memory->total - memory->used : 0;
  return NVML_SUCCESS;
}

FAKE_EXPORT nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device, unsigned int sensor, unsigned int* celsius) {
  std::lock_guard<std::mutex> guard(g_lock);
  Count("nvmlDeviceGetTemperature");
  const int d = DeviceOf(device);
  if (!g_initialised || d < 0 || celsius == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  const FakeNvmlReading* r = Current(d);
  // A scripted temperature of 0 stands for a device without a sensor reading.
  if (sensor != NVML_TEMPERATURE_GPU || r == nullptr || r->temperature_c == 0) return NVML_ERROR_NOT_SUPPORTED;
  *celsius = r->temperature_c;
  return NVML_SUCCESS;
}

namespace {

nvmlReturn_t Clock(const char* function, nvmlDevice_t device, unsigned int type, unsigned int* mhz, bool max) {
  std::lock_guard<std::mutex> guard(g_lock);
  Count(function);
  const int d = DeviceOf(device);
  if (!g_initialised || d < 0 || mhz == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  const FakeNvmlReading* r = Current(d);
  // A maximum clock of 0 makes both clock queries unsupported, while a current clock of 0 beside a
  // non-zero maximum is reported as 0.
  if (type != NVML_CLOCK_GRAPHICS || r == nullptr || r->max_clock_mhz == 0) return NVML_ERROR_NOT_SUPPORTED;
  *mhz = max ? r->max_clock_mhz : r->clock_mhz;
  return NVML_SUCCESS;
}

}  // namespace

FAKE_EXPORT nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, unsigned int type, unsigned int* mhz) {
  return Clock("nvmlDeviceGetClockInfo", device, type, mhz, false);
}

FAKE_EXPORT nvmlReturn_t nvmlDeviceGetMaxClockInfo(nvmlDevice_t device, unsigned int type, unsigned int* mhz) {
  return Clock("nvmlDeviceGetMaxClockInfo", device, type, mhz, true);
}

FAKE_EXPORT nvmlReturn_t nvmlDeviceGetProcessUtilization(nvmlDevice_t device,
                                                         nvmlProcessUtilizationSample_t* utilization,
                                                         unsigned int* count, unsigned long long last_seen) {
  std::lock_guard<std::mutex> guard(g_lock);
  Count("nvmlDeviceGetProcessUtilization");
  const int d = DeviceOf(device);
  if (!g_initialised || d < 0 || count == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  // Recorded before the sample checks, so sizing calls and calls that find no samples update it
  // too.
  g_last_seen[d] = last_seen;
  const FakeNvmlReading* r = Current(d);
  const unsigned n = r != nullptr ? r->sample_count : 0;
  if (n == 0) return NVML_ERROR_NOT_FOUND;
  // On input count is the buffer's capacity, on output the number needed or written. With 3
  // samples and room for 2, it is set to 3 and nothing is copied; a retry with room for 3 gets the
  // same samples, as this call does not move the reading.
  if (utilization == nullptr || *count < n) {
    *count = n;
    return NVML_ERROR_INSUFFICIENT_SIZE;
  }
  std::memcpy(utilization, r->samples, n * sizeof(*utilization));
  *count = n;
  return NVML_SUCCESS;
}
