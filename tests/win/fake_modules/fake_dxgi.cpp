// A stand-in dxgi.dll: CreateDXGIFactory1 with a factory whose adapters are
// those of fake_machine.h, through mingw-w64's dxgi.h interfaces. Only the
// calls adapter discovery makes answer; the rest say E_NOTIMPL.
#include <windows.h>
#include <dxgi.h>

#include <cstring>

#include "fake_machine.h"

namespace {

using namespace zelkfake;

// The interface IDs as dxgi.h declares them.
const GUID kIidUnknown = __uuidof(IUnknown);
const GUID kIidFactory1 = __uuidof(IDXGIFactory1);

// What every stand-in object answers alike: its reference count, which
// deletes it at zero, and no private data or parent.
template <typename Interface>
class Object : public Interface {
 public:
  // Release deletes through an Object pointer, so this must be virtual for the derived part to be
  // destroyed too.
  virtual ~Object() = default;
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&refs_); }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because refs_ is gone once the object deletes itself.
    const LONG left = InterlockedDecrement(&refs_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT*, void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetParent(REFIID, void**) override { return E_NOTIMPL; }

 private:
  // Starts at one: that first reference belongs to whoever receives the new object, so the
  // creating calls do not AddRef.
  LONG refs_ = 1;
};

// One row of kAdapters, held by index only; GetDesc1 reads the table afresh on each call.
class Adapter final : public Object<IDXGIAdapter1> {
 public:
  explicit Adapter(unsigned index) : index_(index) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Reads as the end of an empty output list, not as a failed call.
  HRESULT STDMETHODCALLTYPE EnumOutputs(UINT, IDXGIOutput**) override { return DXGI_ERROR_NOT_FOUND; }
  HRESULT STDMETHODCALLTYPE GetDesc(DXGI_ADAPTER_DESC*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CheckInterfaceSupport(REFGUID, LARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDesc1(DXGI_ADAPTER_DESC1* desc) override {
    if (desc == nullptr) return E_INVALIDARG;
    const AdapterSpec& a = kAdapters[index_];
    std::memset(desc, 0, sizeof(*desc));
    // Stops at 127 units, so the last of the 128 stays zero from the memset and a longer name is
    // cut but still terminated.
    for (unsigned i = 0; a.description[i] != 0 && i < 127; ++i) desc->Description[i] = a.description[i];
    desc->VendorId = a.vendor;
    desc->DedicatedVideoMemory = static_cast<SIZE_T>(a.dedicated);
    desc->SharedSystemMemory = static_cast<SIZE_T>(a.shared);
    // For index 0 this is 0x1001, the 4097 that the GPU test expects in the discovery line.
    desc->AdapterLuid.LowPart = a.luid_low;
    desc->AdapterLuid.HighPart = 0;
    // In the table only index 1 has this vendor, so only it is flagged as software; the test
    // expects indexes 0 and 2 to be registered.
    desc->Flags = a.vendor == 0x1414 ? DXGI_ADAPTER_FLAG_SOFTWARE : 0;
    return S_OK;
  }

 private:
  // Must be below kAdapterCount: GetDesc1 does not check it, EnumAdapters1 does before creating
  // the object.
  unsigned index_;
};

class Factory final : public Object<IDXGIFactory1> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (IsEqualGUID(iid, kIidUnknown) || IsEqualGUID(iid, kIidFactory1)) {
      // The caller gets a second reference to the same object and owes a Release for it.
      AddRef();
      *out = this;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE EnumAdapters(UINT, IDXGIAdapter**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MakeWindowAssociation(HWND, UINT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetWindowAssociation(HWND*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateSwapChain(IUnknown*, DXGI_SWAP_CHAIN_DESC*, IDXGISwapChain**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateSoftwareAdapter(HMODULE, IDXGIAdapter**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumAdapters1(UINT index, IDXGIAdapter1** out) override {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    // This ends the caller's enumeration: with four rows, indexes 0 to 3 give an adapter and 4
    // gives not found.
    if (index >= kAdapterCount) return DXGI_ERROR_NOT_FOUND;
    *out = new Adapter(index);
    return S_OK;
  }
  // The adapter table is constant, so a factory's list cannot go stale.
  BOOL STDMETHODCALLTYPE IsCurrent() override { return TRUE; }
};

}  // namespace

extern "C" __declspec(dllexport) HRESULT WINAPI CreateDXGIFactory1(REFIID iid, void** factory) {
  if (factory == nullptr) return E_INVALIDARG;
  *factory = nullptr;
  // Stricter than the factory's QueryInterface: IUnknown is refused here, with the output already
  // null.
  if (!IsEqualGUID(iid, kIidFactory1)) return E_NOINTERFACE;
  *factory = static_cast<IDXGIFactory1*>(new Factory());
  return S_OK;
}
