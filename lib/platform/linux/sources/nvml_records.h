// The few NVML records, constants and entry-point types the layer uses,
// declared from NVML's public API reference (no NVIDIA header at build time).
// NVML is a C library: unsigned int is 32 bits, unsigned long long 64, and
// records are laid out as a C compiler lays them out on x86_64 Linux.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelkplat::nvml {

typedef int nvmlReturn_t;
typedef struct nvmlDevice_st* nvmlDevice_t;

constexpr nvmlReturn_t NVML_SUCCESS = 0;
constexpr nvmlReturn_t NVML_ERROR_UNINITIALIZED = 1;
constexpr nvmlReturn_t NVML_ERROR_INVALID_ARGUMENT = 2;
constexpr nvmlReturn_t NVML_ERROR_NOT_SUPPORTED = 3;
constexpr nvmlReturn_t NVML_ERROR_NOT_FOUND = 6;
constexpr nvmlReturn_t NVML_ERROR_INSUFFICIENT_SIZE = 7;
constexpr nvmlReturn_t NVML_ERROR_DRIVER_NOT_LOADED = 9;
constexpr nvmlReturn_t NVML_ERROR_ARGUMENT_VERSION_MISMATCH = 25;

// nvmlTemperatureSensors_t
constexpr unsigned NVML_TEMPERATURE_GPU = 0;
// nvmlClockType_t
constexpr unsigned NVML_CLOCK_GRAPHICS = 0;

constexpr std::size_t NVML_DEVICE_PCI_BUS_ID_BUFFER_SIZE = 32;

struct nvmlPciInfo_t {
  char busIdLegacy[16];
  unsigned int domain;
  unsigned int bus;
  unsigned int device;
  unsigned int pciDeviceId;  // device id << 16 | vendor id
  unsigned int pciSubSystemId;
  char busId[NVML_DEVICE_PCI_BUS_ID_BUFFER_SIZE];  // "00000000:01:00.0"
};
static_assert(sizeof(nvmlPciInfo_t) == 68, "nvmlPciInfo_t");
static_assert(offsetof(nvmlPciInfo_t, domain) == 16 && offsetof(nvmlPciInfo_t, busId) == 36, "nvmlPciInfo_t");

// Percent of the last sample period (1/6 s to 1 s) in which a kernel ran.
struct nvmlUtilization_t {
  unsigned int gpu;
  unsigned int memory;
};
static_assert(sizeof(nvmlUtilization_t) == 8, "nvmlUtilization_t");

// Bytes; version must be nvmlMemory_v2 (its size with the version in the top byte).
struct nvmlMemory_v2_t {
  unsigned int version;
  unsigned long long total;
  unsigned long long reserved;
  unsigned long long free;
  unsigned long long used;
};
static_assert(sizeof(nvmlMemory_v2_t) == 40, "nvmlMemory_v2_t");
static_assert(offsetof(nvmlMemory_v2_t, total) == 8 && offsetof(nvmlMemory_v2_t, used) == 32, "nvmlMemory_v2_t");
constexpr unsigned int nvmlMemory_v2 = static_cast<unsigned int>(sizeof(nvmlMemory_v2_t)) | (2u << 24);

// One process's utilisation, percent, at timeStamp (CPU time, microseconds).
struct nvmlProcessUtilizationSample_t {
  unsigned int pid;
  unsigned long long timeStamp;
  unsigned int smUtil;
  unsigned int memUtil;
  unsigned int encUtil;
  unsigned int decUtil;
};
static_assert(sizeof(nvmlProcessUtilizationSample_t) == 32, "nvmlProcessUtilizationSample_t");
static_assert(offsetof(nvmlProcessUtilizationSample_t, timeStamp) == 8 &&
                  offsetof(nvmlProcessUtilizationSample_t, smUtil) == 16 &&
                  offsetof(nvmlProcessUtilizationSample_t, decUtil) == 28,
              "nvmlProcessUtilizationSample_t");

// The entry points, resolved by name with dlsym.
typedef nvmlReturn_t (*PFN_nvmlInit_v2)();
typedef nvmlReturn_t (*PFN_nvmlShutdown)();
typedef nvmlReturn_t (*PFN_nvmlDeviceGetCount_v2)(unsigned int* count);
typedef nvmlReturn_t (*PFN_nvmlDeviceGetHandleByIndex_v2)(unsigned int index, nvmlDevice_t* device);
typedef nvmlReturn_t (*PFN_nvmlDeviceGetPciInfo_v3)(nvmlDevice_t device, nvmlPciInfo_t* pci);
typedef nvmlReturn_t (*PFN_nvmlDeviceGetUtilizationRates)(nvmlDevice_t device, nvmlUtilization_t* utilization);
// Decoder and encoder: percent, and the sampling period in microseconds.
typedef nvmlReturn_t (*PFN_nvmlDeviceGetCodecUtilization)(nvmlDevice_t device, unsigned int* utilization,
                                                          unsigned int* sampling_period_us);
typedef nvmlReturn_t (*PFN_nvmlDeviceGetMemoryInfo_v2)(nvmlDevice_t device, nvmlMemory_v2_t* memory);
typedef nvmlReturn_t (*PFN_nvmlDeviceGetTemperature)(nvmlDevice_t device, unsigned int sensor, unsigned int* celsius);
// MHz.
typedef nvmlReturn_t (*PFN_nvmlDeviceGetClock)(nvmlDevice_t device, unsigned int type, unsigned int* mhz);
// With utilization null, *count is set to the room needed (NVML_ERROR_INSUFFICIENT_SIZE);
// NVML_ERROR_NOT_FOUND when no sample is newer than last_seen.
typedef nvmlReturn_t (*PFN_nvmlDeviceGetProcessUtilization)(nvmlDevice_t device,
                                                            nvmlProcessUtilizationSample_t* utilization,
                                                            unsigned int* count, unsigned long long last_seen);

}  // namespace zelkplat::nvml
