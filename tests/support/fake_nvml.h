// The script of the fake NVML library (fake_nvml.cpp), which tests load
// through the graphics layer's library-name seam in place of
// libnvidia-ml.so.1.
//
// Each device has a list of readings. Every call of
// nvmlDeviceGetUtilizationRates moves the device to its next reading (the
// first call to reading 0; past the last, the last stays), and every other
// call answers from the reading the device is at: one reading of the layer
// is one scripted reading. Process samples are handed back as scripted,
// whatever lastSeenTimeStamp says (the layer must drop the old ones itself);
// the fake records the lastSeenTimeStamp it was given.
//
// A test dlopens the library itself (the same handle the layer gets) and
// calls FakeNvmlLoad through dlsym before the layer discovers.
#pragma once

#include "platform/linux/sources/nvml_records.h"

struct FakeNvmlReading {
  unsigned gpu_percent;
  unsigned decoder_percent;
  unsigned encoder_percent;
  unsigned long long memory_used;
  unsigned temperature_c;
  unsigned clock_mhz;
  unsigned max_clock_mhz;
  unsigned sample_count;
  zelkplat::nvml::nvmlProcessUtilizationSample_t samples[8];
};

struct FakeNvmlDevice {
  char bus_id[32];  // "00000000:01:00.0"
  unsigned pci_device_id;
  unsigned long long memory_total;
  unsigned reading_count;
  FakeNvmlReading readings[8];
};

struct FakeNvmlScript {
  zelkplat::nvml::nvmlReturn_t init_result;
  unsigned device_count;
  FakeNvmlDevice devices[4];
  // A wedged driver: nvmlInit_v2 blocks, or every nvmlDeviceGetUtilizationRates
  // call after the first block_after_readings (0: none blocks), until released.
  int block_init;
  unsigned block_after_readings;
};

extern "C" {
// Copies the script and sets every call counter to 0.
typedef void (*FakeNvmlLoadFn)(const FakeNvmlScript* script);
// Calls made so far of the NVML function named, over all devices.
typedef unsigned (*FakeNvmlCallsFn)(const char* function);
// lastSeenTimeStamp of the latest nvmlDeviceGetProcessUtilization call for a device.
typedef unsigned long long (*FakeNvmlLastSeenFn)(unsigned device);
// Lets every blocked call return, and no later call block.
typedef void (*FakeNvmlReleaseFn)();
// Calls blocked at this moment.
typedef unsigned (*FakeNvmlBlockedFn)();
}
