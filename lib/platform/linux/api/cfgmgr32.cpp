// The configuration manager on Linux: the display interfaces and device
// nodes of the layer's adapters (graphics_adapters.h), their instance IDs,
// locations and NUMA nodes, sized and copied in cfgmgr32's way.
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/linux/api/graphics_adapters.h"
#include "platform/linux/toolkit/text_scan.h"
#include "platform/win32_api.h"

namespace zelkplat::linux_layer::internal {
namespace {

bool IsDisplayClass(const GUID* interface_class) {
  return interface_class != nullptr && *interface_class == zelkplat::kGuidDisplayDeviceArrival;
}

bool SameKey(const DEVPROPKEY* a, const DEVPROPKEY& b) {
  return a != nullptr && a->fmtid == b.fmtid && a->pid == b.pid;
}

// Writes a property value in the configuration manager's way: the size
// needed comes back in *size, CR_BUFFER_SMALL when the buffer cannot hold it.
CONFIGRET PutProperty(DEVPROPTYPE kind, const void* value, ULONG value_size, DEVPROPTYPE* type, PBYTE buffer,
                      PULONG size) {
  if (size == nullptr || type == nullptr) return CR_INVALID_POINTER;
  if (buffer == nullptr && *size != 0) return CR_INVALID_POINTER;
  *type = kind;
  if (*size < value_size) {
    *size = value_size;
    return CR_BUFFER_SMALL;
  }
  std::memcpy(buffer, value, value_size);
  *size = value_size;
  return CR_SUCCESS;
}

CONFIGRET PutString(const WString& text, DEVPROPTYPE* type, PBYTE buffer, PULONG size) {
  WString with_nul = text;
  with_nul.push_back(0);
  return PutProperty(DEVPROP_TYPE_STRING, with_nul.data(), static_cast<ULONG>(with_nul.size() * sizeof(WCHAR)), type,
                     buffer, size);
}

// The interfaces listed for an optional device-instance filter.
std::vector<const GraphicsAdapter*> ListedAdapters(const GraphicsState& s, DEVINSTID_W filter) {
  std::vector<const GraphicsAdapter*> out;
  for (const GraphicsAdapter& a : s.adapters()) {
    if (filter != nullptr && *filter != 0 &&
        !WideEqualsIgnoreCase(a.instance_id.data(), a.instance_id.size(), filter, WideLength(filter))) {
      continue;
    }
    out.push_back(&a);
  }
  return out;
}

ULONG ListLength(const std::vector<const GraphicsAdapter*>& listed) {
  ULONG units = 1;  // the empty string that ends the list
  for (const GraphicsAdapter* a : listed) units += static_cast<ULONG>(a->interface_path.size() + 1);
  return units;
}

}  // namespace
}  // namespace zelkplat::linux_layer::internal

using namespace zelkplat::linux_layer::internal;

extern "C" {

CONFIGRET CM_Get_Device_Interface_List_SizeW(PULONG length, LPGUID interface_class, DEVINSTID_W device_id,
                                             ULONG flags) {
  if (length == nullptr || interface_class == nullptr) return CR_INVALID_POINTER;
  if ((flags & ~CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) != 0) return CR_INVALID_FLAG;
  *length = 1;
  if (!IsDisplayClass(interface_class)) return CR_SUCCESS;
  GraphicsState& s = Graphics();
  std::lock_guard<std::mutex> guard(s.lock());
  s.Discover();
  *length = ListLength(ListedAdapters(s, device_id));
  return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_Interface_ListW(LPGUID interface_class, DEVINSTID_W device_id, PZZWSTR buffer,
                                        ULONG buffer_length, ULONG flags) {
  if (buffer == nullptr || interface_class == nullptr) return CR_INVALID_POINTER;
  if ((flags & ~CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) != 0) return CR_INVALID_FLAG;
  if (buffer_length < 1) return CR_BUFFER_SMALL;
  if (!IsDisplayClass(interface_class)) {
    buffer[0] = 0;
    return CR_SUCCESS;
  }
  GraphicsState& s = Graphics();
  std::lock_guard<std::mutex> guard(s.lock());
  s.Discover();
  const auto listed = ListedAdapters(s, device_id);
  if (buffer_length < ListLength(listed)) return CR_BUFFER_SMALL;
  std::size_t at = 0;
  for (const GraphicsAdapter* a : listed) {
    std::memcpy(buffer + at, a->interface_path.data(), a->interface_path.size() * sizeof(WCHAR));
    at += a->interface_path.size();
    buffer[at++] = 0;
  }
  buffer[at] = 0;
  return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_Interface_PropertyW(LPCWSTR device_interface, const DEVPROPKEY* property_key,
                                            DEVPROPTYPE* property_type, PBYTE buffer, PULONG buffer_size, ULONG flags) {
  if (device_interface == nullptr || property_key == nullptr) return CR_INVALID_POINTER;
  if (flags != 0) return CR_INVALID_FLAG;
  GraphicsState& s = Graphics();
  std::lock_guard<std::mutex> guard(s.lock());
  s.Discover();
  const int a = s.AdapterOfInterface(device_interface);
  if (a < 0) return CR_NO_SUCH_DEVICE_INTERFACE;
  if (SameKey(property_key, zelkplat::kDevpkeyDeviceInstanceId)) {
    return PutString(s.adapter(a).instance_id, property_type, buffer, buffer_size);
  }
  return CR_NO_SUCH_VALUE;
}

CONFIGRET CM_Locate_DevNodeW(PDEVINST device, DEVINSTID_W device_id, ULONG flags) {
  if (device == nullptr) return CR_INVALID_POINTER;
  *device = 0;
  if ((flags & ~CM_LOCATE_DEVNODE_PHANTOM) != 0) return CR_INVALID_FLAG;
  if (device_id == nullptr || *device_id == 0) return CR_NO_SUCH_DEVNODE;  // the root is not ours to give
  GraphicsState& s = Graphics();
  std::lock_guard<std::mutex> guard(s.lock());
  s.Discover();
  const std::size_t length = WideLength(device_id);
  for (std::size_t i = 0; i < s.adapters().size(); ++i) {
    const WString& id = s.adapter(i).instance_id;
    if (WideEqualsIgnoreCase(id.data(), id.size(), device_id, length)) {
      *device = static_cast<DEVINST>(i + 1);
      return CR_SUCCESS;
    }
  }
  return CR_NO_SUCH_DEVNODE;
}

CONFIGRET CM_Get_DevNode_PropertyW(DEVINST device, const DEVPROPKEY* property_key, DEVPROPTYPE* property_type,
                                   PBYTE buffer, PULONG buffer_size, ULONG flags) {
  if (property_key == nullptr) return CR_INVALID_POINTER;
  if (flags != 0) return CR_INVALID_FLAG;
  GraphicsState& s = Graphics();
  std::lock_guard<std::mutex> guard(s.lock());
  s.Discover();
  if (device == 0 || device > s.adapters().size()) return CR_INVALID_DEVNODE;
  const GraphicsAdapter& a = s.adapter(device - 1);
  if (SameKey(property_key, zelkplat::kDevpkeyDeviceLocationInfo)) {
    return PutString(a.location, property_type, buffer, buffer_size);
  }
  if (SameKey(property_key, zelkplat::kDevpkeyDeviceNumaNode)) {
    if (!a.device.has_numa_node) return CR_NO_SUCH_VALUE;
    const ULONG node = a.device.numa_node;
    return PutProperty(DEVPROP_TYPE_UINT32, &node, sizeof(node), property_type, buffer, buffer_size);
  }
  if (SameKey(property_key, zelkplat::kDevpkeyDeviceInstanceId)) {
    return PutString(a.instance_id, property_type, buffer, buffer_size);
  }
  return CR_NO_SUCH_VALUE;
}

}  // extern "C"
