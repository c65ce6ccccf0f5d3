// The graphics-kernel adapter collector. Adapter discovery is not built yet:
// Initialize finds no adapter, so GPU monitoring reports "failed" and stays off.
#pragma once

#include "gpu/adapter_collect.h"

namespace zelkperf {

class NativeAdapterCollect final : public IAdapterPerformanceCollectBase {
 public:
  bool Initialize() override;
  void Uninitialize() override;
  bool CollectAdapters(AdapterSampleMap& out) override;
  bool CollectAdapter(const LUID& luid, AdapterSample& sample) override;
  bool CollectProcessUsage(std::uint32_t pid, const LUID& luid, ProcessGpuSample& sample) override;
  void AddProcess(std::uint32_t pid, const LUID& luid) override;
  void RemoveProcess(std::uint32_t pid) override;
  std::uint32_t GetAdapterCount() override;
  bool ReservedQueryA() override;
  bool ReservedQueryB() override;

 private:
  std::map<std::int64_t, AdapterSample> adapters;  // registered adapters
};

// Loads win32u.dll and resolves the five graphics entry points.
void* LoadKernelGraphicsThunks();

}  // namespace zelkperf
