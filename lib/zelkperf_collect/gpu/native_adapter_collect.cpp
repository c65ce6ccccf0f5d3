#include "gpu/native_adapter_collect.h"

#include "platform/d3dkmt_records.h"

namespace zelkperf {

// Adapter discovery is not built: no adapter is ever registered.
bool NativeAdapterCollect::Initialize() { return !adapters.empty(); }
void NativeAdapterCollect::Uninitialize() { adapters.clear(); }
bool NativeAdapterCollect::CollectAdapters(AdapterSampleMap& out) {
  if (adapters.empty()) return false;
  out.clear();
  return true;
}
bool NativeAdapterCollect::CollectAdapter(const LUID&, AdapterSample&) { return false; }
bool NativeAdapterCollect::CollectProcessUsage(std::uint32_t, const LUID&, ProcessGpuSample&) { return false; }
void NativeAdapterCollect::AddProcess(std::uint32_t, const LUID&) {}
void NativeAdapterCollect::RemoveProcess(std::uint32_t) {}
std::uint32_t NativeAdapterCollect::GetAdapterCount() { return static_cast<std::uint32_t>(adapters.size()); }
bool NativeAdapterCollect::ReservedQueryA() { return false; }
bool NativeAdapterCollect::ReservedQueryB() { return false; }

void* LoadKernelGraphicsThunks() {
  HMODULE module = LoadLibraryW(ZW("win32u.dll"));
  if (module == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(module, "NtGdiDdDDIQueryStatistics"));
}

}  // namespace zelkperf
