// DXGI on Linux: a factory whose adapters are the layer's (graphics_adapters.h),
// each described once, when it is handed out.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/linux/api/graphics_adapters.h"
#include "platform/win32_api.h"

namespace zelkplat::linux_layer::internal {
namespace {

// The reference count of an object handed out as `Interface`; the last
// Release deletes it as the `Object` it is.
template <class Object, class Interface, ULONG kFirstCount>
class Counted : public Interface {
 public:
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete static_cast<Object*>(this);
    return left;
  }

 private:
  ULONG refs_ = kFirstCount;
};

// Handed out with its one reference.
class DxgiAdapter final : public Counted<DxgiAdapter, IDXGIAdapter1, 1> {
 public:
  explicit DxgiAdapter(const DXGI_ADAPTER_DESC1& desc) : desc_(desc) {}
  HRESULT QueryInterface(REFIID, void** object) override {
    if (object != nullptr) *object = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT GetDesc1(DXGI_ADAPTER_DESC1* desc) override {
    if (desc == nullptr) return E_INVALIDARG;
    std::memcpy(desc, &desc_, sizeof(desc_));
    return S_OK;
  }

 private:
  friend class Counted<DxgiAdapter, IDXGIAdapter1, 1>;
  ~DxgiAdapter() = default;
  DXGI_ADAPTER_DESC1 desc_;
};

// Its first reference is taken by the QueryInterface that hands it out.
class DxgiFactory final : public Counted<DxgiFactory, IDXGIFactory1, 0> {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == zelkplat::kIidIDXGIFactory1) {
      AddRef();
      *object = static_cast<IDXGIFactory1*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT EnumAdapters1(UINT index, IDXGIAdapter1** adapter) override {
    if (adapter == nullptr) return E_INVALIDARG;
    *adapter = nullptr;
    DXGI_ADAPTER_DESC1 desc;
    std::memset(&desc, 0, sizeof(desc));
    {
      GraphicsState& s = Graphics();
      std::lock_guard<std::mutex> guard(s.lock());
      s.Discover();
      if (index >= s.adapters().size()) return DXGI_ERROR_NOT_FOUND;
      const GraphicsAdapter& a = s.adapter(index);
      const std::size_t n = std::min<std::size_t>(a.description.size(), 127);
      std::memcpy(desc.Description, a.description.data(), n * sizeof(WCHAR));
      desc.VendorId = a.device.vendor_id;
      desc.DeviceId = a.device.device_id;
      desc.SubSysId = a.device.subsystem_id;
      desc.Revision = a.device.revision;
      desc.DedicatedVideoMemory = static_cast<SIZE_T>(a.device.vram_total_bytes);
      desc.DedicatedSystemMemory = 0;
      desc.SharedSystemMemory = static_cast<SIZE_T>(s.shared_system_bytes());
      desc.AdapterLuid = LUID{a.device.luid_low, a.device.luid_high};
      desc.Flags = DXGI_ADAPTER_FLAG_NONE;
    }
    *adapter = new DxgiAdapter(desc);
    return S_OK;
  }

 private:
  friend class Counted<DxgiFactory, IDXGIFactory1, 0>;
  ~DxgiFactory() = default;
};

}  // namespace
}  // namespace zelkplat::linux_layer::internal

extern "C" HRESULT CreateDXGIFactory1(REFIID riid, void** factory) {
  if (factory == nullptr) return E_POINTER;
  *factory = nullptr;
  if (riid != zelkplat::kIidIDXGIFactory1) return E_NOINTERFACE;
  auto* f = new (std::nothrow) zelkplat::linux_layer::internal::DxgiFactory();
  if (f == nullptr) return E_FAIL;
  return f->QueryInterface(riid, factory);
}
