// Which graphics adapters are monitored: the display-adapter device interfaces
// of the Plug and Play tree, joined with DXGI's adapter list by LUID. The
// device tree gives each adapter's PCI location and NUMA node.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "base/text.h"
#include "zelkperf_collect/gpu/adapter_collect.h"
#include "platform/win32_api.h"

namespace zelkperf {

struct AdapterInventoryEntry {
  // (function, bus, device): the location text's numbers n3, n1, n2, the order
  // in which the registration line prints them.
  PciLocation pci_location;
  std::uint32_t numa_node = 0;  // 0 when the device reports none
};

// Adapter key -> entry, in ascending key order.
using AdapterInventory = std::map<std::int64_t, AdapterInventoryEntry>;

// The platform calls of discovery, process-wide like the graphics slots, so
// that tests can answer them. DXGI is reached through list_adapters: the
// descriptions in enumeration order, ending where EnumAdapters1 finds no more
// adapters or GetDesc1 fails; its result is that of CreateDXGIFactory1.
struct DiscoveryCalls {
  decltype(&::CM_Get_Device_Interface_List_SizeW) get_interface_list_size;
  decltype(&::CM_Get_Device_Interface_ListW) get_interface_list;
  decltype(&::CM_Get_Device_Interface_PropertyW) get_interface_property;
  decltype(&::CM_Locate_DevNodeW) locate_devnode;
  decltype(&::CM_Get_DevNode_PropertyW) get_devnode_property;
  HRESULT (*list_adapters)(std::vector<DXGI_ADAPTER_DESC1>& out);
};

// The system's answers: the configuration manager and DXGI.
const DiscoveryCalls& PlatformDiscoveryCalls();
// The calls discovery uses, the platform's unless a test replaced them.
DiscoveryCalls& GetDiscoveryCalls();

// DXGI's adapters, as list_adapters describes.
HRESULT ListDxgiAdapters(std::vector<DXGI_ADAPTER_DESC1>& out);

// Fills out from the present display-adapter interfaces. True when the
// interface list could be read, even if no entry resulted. With
// location_required, an adapter without a location text is skipped.
bool BuildAdapterInventory(bool location_required, AdapterInventory& out);

// The three numbers of a location text such as "PCI bus 3, device 0,
// function 1", in text order, or false.
bool ParseLocationText(const zelkbase::utils::WString& text, std::uint32_t& n1, std::uint32_t& n2, std::uint32_t& n3);

// The pieces between separators, in order; empty pieces stay, and the piece
// after the last separator is always there.
std::vector<zelkbase::utils::WString> SplitText(const zelkbase::utils::WString& text, WCHAR separator);

}  // namespace zelkperf
