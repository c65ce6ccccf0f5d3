/*
 * Joins two sources into a map from adapter key to PCI location and NUMA node: the graphics kernel
 * gives a display interface its LUID, and the configuration manager describes the device behind
 * it. BuildAdapterInventory walks the interface paths and hands them one by one to InventoryOne,
 * which adds an entry only once all its steps have passed. ListDxgiAdapters stands apart and reads
 * DXGI's descriptions for the caller to match by LUID. The kernel graphics slots must be loaded
 * beforehand, or no path yields an entry.
 */
#include "zelkperf_collect/gpu/adapter_discovery.h"

#include <cstring>

#include "base/ref_count_buf.h"
#include "zelkperf_collect/gpu/kernel_graphics.h"

namespace zelkperf {

namespace d3dkmt = zelkplat::d3dkmt;
using zelkbase::utils::CRefCountBuf;
using zelkbase::utils::RefPtr;
using zelkbase::utils::WString;

namespace {

constexpr std::uint32_t kPropertyBufferSize = 1024;
constexpr int kMaxPropertyRetries = 8;

RefPtr<CRefCountBuf> ZeroedBuffer(std::uint32_t size) {
  RefPtr<CRefCountBuf> buffer = CRefCountBuf::CreateAligned(size, 1);
  if (buffer) std::memset(buffer->GetData(), 0, buffer->GetSize());
  return buffer;
}

DiscoveryCalls MakePlatformCalls() {
  DiscoveryCalls calls;
  calls.get_interface_list_size = &::CM_Get_Device_Interface_List_SizeW;
  calls.get_interface_list = &::CM_Get_Device_Interface_ListW;
  calls.get_interface_property = &::CM_Get_Device_Interface_PropertyW;
  calls.locate_devnode = &::CM_Locate_DevNodeW;
  calls.get_devnode_property = &::CM_Get_DevNode_PropertyW;
  calls.list_adapters = &ListDxgiAdapters;
  return calls;
}

// Steps 4 to 9 for one interface path; false skips the path.
bool InventoryOne(const DiscoveryCalls& calls, const WCHAR* path, bool location_required, AdapterInventory& out) {
  const KernelGraphicsThunks& thunks = GetKernelGraphicsThunks();
  if (thunks.open_adapter_from_device_name == nullptr) return false;
  d3dkmt::D3DKMT_OPENADAPTERFROMDEVICENAME open;
  std::memset(&open, 0, sizeof(open));
  open.pDeviceName = path;
  if (thunks.open_adapter_from_device_name(&open) < 0) return false;
  const LUID luid = open.AdapterLuid;
  // The handle served only to learn the LUID, so it is closed at once; registration later opens
  // its own by LUID.
  if (thunks.close_adapter != nullptr) {
    d3dkmt::D3DKMT_CLOSEADAPTER close{};
    close.hAdapter = open.hAdapter;
    thunks.close_adapter(&close);
  }

  RefPtr<CRefCountBuf> buffer = ZeroedBuffer(kPropertyBufferSize);
  if (!buffer) return false;
  ULONG size = buffer->GetSize();
  DEVPROPTYPE type = 0;
  CONFIGRET result =
      calls.get_interface_property(path, &zelkplat::kDevpkeyDeviceInstanceId, &type, buffer->GetData(), &size, 0);
  // A system that keeps asking for more is given up on after a few rounds.
  for (int round = 0; result == CR_BUFFER_SMALL; ++round) {
    // One first call and at most eight repeats, each with a zeroed buffer of the size the last
    // call asked for.
    if (round == kMaxPropertyRetries) return false;
    buffer = ZeroedBuffer(size);
    if (!buffer) return false;
    size = buffer->GetSize();
    result =
        calls.get_interface_property(path, &zelkplat::kDevpkeyDeviceInstanceId, &type, buffer->GetData(), &size, 0);
  }
  if (result != CR_SUCCESS) return false;

  // The instance ID is text: make sure it ends inside the buffer, whatever
  // the call wrote. The last unit of the buffer is kept a terminator.
  const std::uint32_t units = buffer->GetSize() / sizeof(WCHAR);
  // Units are 16-bit characters, 512 for a 1024-byte buffer; with none, the terminator below would
  // land before the string's start.
  if (units == 0) return false;
  WString instance_id(units, WCHAR(0));
  std::memcpy(&instance_id[0], buffer->GetData(), units * sizeof(WCHAR));
  instance_id[units - 1] = 0;
  DEVINST device = 0;
  if (calls.locate_devnode(&device, &instance_id[0], CM_LOCATE_DEVNODE_PHANTOM) != CR_SUCCESS) return false;

  AdapterInventoryEntry entry;
  // The buffer is used again, so the instance ID is wiped lest its tail follow a shorter location
  // text.
  std::memset(buffer->GetData(), 0, buffer->GetSize());
  size = buffer->GetSize();
  result =
      calls.get_devnode_property(device, &zelkplat::kDevpkeyDeviceLocationInfo, &type, buffer->GetData(), &size, 0);
  if (result == CR_SUCCESS) {
    WString location(units, WCHAR(0));
    std::memcpy(&location[0], buffer->GetData(), units * sizeof(WCHAR));
    location.resize(zelkbase::utils::WideLength(location.c_str()));
    std::uint32_t n1 = 0;
    std::uint32_t n2 = 0;
    std::uint32_t n3 = 0;
    if (!ParseLocationText(location, n1, n2, n3)) return false;
    // "PCI bus 3, device 0, function 1" parses to n1 = 3, n2 = 0, n3 = 1 and is stored as 1, 3, 0.
    entry.pci_location.values[0] = n3;
    entry.pci_location.values[1] = n1;
    entry.pci_location.values[2] = n2;
  } else if (location_required || result != CR_NO_SUCH_VALUE) {
    // Only a plainly absent location is tolerated, and only when the caller does not require one;
    // the entry then keeps its default location.
    return false;
  }

  std::uint32_t numa = 0;
  ULONG numa_size = sizeof(numa);
  result = calls.get_devnode_property(device, &zelkplat::kDevpkeyDeviceNumaNode, &type, reinterpret_cast<PBYTE>(&numa),
                                      &numa_size, 0);
  if (result == CR_NO_SUCH_VALUE) {
    numa = 0;
  } else if (result != CR_SUCCESS) {
    return false;
  }
  entry.numa_node = numa;
  // A second path with the same LUID replaces the first one's entry.
  out[AdapterKey(luid)] = entry;
  return true;
}

}  // namespace

const DiscoveryCalls& PlatformDiscoveryCalls() {
  static const DiscoveryCalls calls = MakePlatformCalls();
  return calls;
}

DiscoveryCalls& GetDiscoveryCalls() {
  static DiscoveryCalls calls = PlatformDiscoveryCalls();
  return calls;
}

HRESULT ListDxgiAdapters(std::vector<DXGI_ADAPTER_DESC1>& out) {
  out.clear();
  IDXGIFactory1* factory = nullptr;
  const HRESULT hr = CreateDXGIFactory1(zelkplat::kIidIDXGIFactory1, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  if (factory == nullptr) return E_POINTER;
  for (UINT index = 0;; ++index) {
    IDXGIAdapter1* adapter = nullptr;
    const HRESULT found = factory->EnumAdapters1(index, &adapter);
    if (found == DXGI_ERROR_NOT_FOUND || adapter == nullptr) break;
    DXGI_ADAPTER_DESC1 desc;
    std::memset(&desc, 0, sizeof(desc));
    const HRESULT described = adapter->GetDesc1(&desc);
    // Released before the result is looked at, so the failing path leaks nothing.
    adapter->Release();
    // Stopping instead of skipping keeps positions in out equal to DXGI's indexes, which
    // registration logs.
    if (FAILED(described)) break;
    out.push_back(desc);
  }
  factory->Release();
  return hr;
}

// Adds to out without clearing it, so entries from before the call stay.
bool BuildAdapterInventory(bool location_required, AdapterInventory& out) {
  const DiscoveryCalls& calls = GetDiscoveryCalls();
  GUID interface_class = zelkplat::kGuidDisplayDeviceArrival;
  ULONG length = 0;
  if (calls.get_interface_list_size(&length, &interface_class, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT) !=
      CR_SUCCESS) {
    return false;
  }
  // The length counts characters: 100 become 202 bytes, the last two a spare terminator. The sum
  // is done in 64 bits so that a huge length is refused instead of wrapping.
  const std::uint64_t bytes = std::uint64_t{length} * 2 + 2;
  if (bytes > UINT32_MAX) return false;
  RefPtr<CRefCountBuf> list = ZeroedBuffer(static_cast<std::uint32_t>(bytes));
  if (!list) return false;
  auto* paths = reinterpret_cast<WCHAR*>(list->GetData());
  if (calls.get_interface_list(&interface_class, nullptr, paths, length, CM_GET_DEVICE_INTERFACE_LIST_PRESENT) !=
      CR_SUCCESS) {
    return false;
  }
  // The buffer has one unit beyond the list's length, still zero, so the walk
  // ends inside it even if the list lacks its final terminator.
  const std::size_t total = std::size_t{length} + 1;
  std::size_t at = 0;
  while (at < total && paths[at] != 0) {
    const std::size_t path_length = zelkbase::utils::WideLength(paths + at);
    // The result is ignored, so one unusable adapter does not end the walk for the rest.
    InventoryOne(calls, paths + at, location_required, out);
    at += path_length + 1;
  }
  return true;
}

// "a,,b" split at the comma gives "a", "" and "b", and empty text gives one empty piece, so the
// result has at least one element and back() may be used on it.
std::vector<WString> SplitText(const WString& text, WCHAR separator) {
  std::vector<WString> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t found = text.find(separator, start);
    if (found == WString::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, found - start));
    start = found + 1;
  }
}

// Takes the last word of each of three pieces as its number, so the wording before it does not
// matter. The outputs are written only on success; a piece ending in a space fails, as its last
// word is empty.
bool ParseLocationText(const WString& text, std::uint32_t& n1, std::uint32_t& n2, std::uint32_t& n3) {
  if (text.empty()) return false;
  constexpr WCHAR kIdeographicComma = 0x3001;
  WCHAR separator = 0;
  if (text.find(kIdeographicComma) != WString::npos) {
    separator = kIdeographicComma;
  } else if (text.find(WCHAR(',')) != WString::npos) {
    separator = WCHAR(',');
  } else {
    return false;
  }
  const std::vector<WString> pieces = SplitText(text, separator);
  if (pieces.size() != 3) return false;
  std::uint32_t numbers[3] = {0, 0, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::vector<WString> words = SplitText(pieces[i], WCHAR(' '));
    const WString& last = words.back();
    if (last.empty()) return false;
    numbers[i] = static_cast<std::uint32_t>(zelkbase::utils::WideToULong(last));
  }
  n1 = numbers[0];
  n2 = numbers[1];
  n3 = numbers[2];
  return true;
}

}  // namespace zelkperf
