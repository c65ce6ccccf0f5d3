// The configuration manager of the Linux layer on fixture machines: the
// display interfaces, which open as D3DKMT adapters and lead to device nodes
// with their instance IDs, locations and NUMA nodes; a machine without a GPU.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graphics_fixture.h"

namespace {

using namespace zelktest;

TEST_F(GraphicsFixture, InterfacesOpenAsAdaptersAndLeadToDeviceNodes) {
  Use("two_gpus");
  const auto interfaces = Interfaces();
  ASSERT_EQ(interfaces.size(), 2u);  // card and render nodes of one device are one adapter; connectors none

  const struct {
    LUID luid;
    const char16_t* location;
    CONFIGRET numa_result;
    ULONG numa;
  } expected[] = {{kIntelLuid, u"PCI bus 0, device 2, function 0", CR_NO_SUCH_VALUE, 0},
                  {kNvidiaLuid, u"PCI bus 1, device 0, function 0", CR_SUCCESS, 1}};
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    SCOPED_TRACE(i);
    D3DKMT_OPENADAPTERFROMDEVICENAME open{};
    open.pDeviceName = interfaces[i].c_str();
    ASSERT_EQ(e_.open_name(&open), 0);
    EXPECT_NE(open.hAdapter, 0u);
    EXPECT_EQ(open.AdapterLuid.LowPart, expected[i].luid.LowPart);
    D3DKMT_CLOSEADAPTER close{open.hAdapter};
    EXPECT_EQ(e_.close(&close), 0);
    EXPECT_LT(e_.close(&close), 0);  // closed once only

    // Instance ID: a small buffer first gives the size needed.
    DEVPROPTYPE type = 0;
    ULONG size = 4;
    BYTE small[4];
    ASSERT_EQ(CM_Get_Device_Interface_PropertyW(interfaces[i].c_str(), &zelkplat::kDevpkeyDeviceInstanceId, &type,
                                                small, &size, 0),
              CR_BUFFER_SMALL);
    std::vector<BYTE> id(size);
    ASSERT_EQ(CM_Get_Device_Interface_PropertyW(interfaces[i].c_str(), &zelkplat::kDevpkeyDeviceInstanceId, &type,
                                                id.data(), &size, 0),
              CR_SUCCESS);
    EXPECT_EQ(type, DEVPROP_TYPE_STRING);
    DEVINST node = 0;
    ASSERT_EQ(CM_Locate_DevNodeW(&node, reinterpret_cast<WCHAR*>(id.data()), CM_LOCATE_DEVNODE_PHANTOM), CR_SUCCESS);
    BYTE text[256] = {};
    size = sizeof(text);
    ASSERT_EQ(CM_Get_DevNode_PropertyW(node, &zelkplat::kDevpkeyDeviceLocationInfo, &type, text, &size, 0), CR_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text)), expected[i].location);
    ULONG numa = 77;
    size = sizeof(numa);
    EXPECT_EQ(CM_Get_DevNode_PropertyW(node, &zelkplat::kDevpkeyDeviceNumaNode, &type, reinterpret_cast<PBYTE>(&numa),
                                       &size, 0),
              expected[i].numa_result);
    if (expected[i].numa_result == CR_SUCCESS) {
      EXPECT_EQ(numa, expected[i].numa);
    }
  }
  DEVINST node = 0;
  WCHAR unknown[] = u"PCI\\VEN_0000&DEV_0000\\nothing";
  EXPECT_EQ(CM_Locate_DevNodeW(&node, unknown, 0), CR_NO_SUCH_DEVNODE);
}

TEST_F(GraphicsFixture, MachineWithoutGpuHasNoAdapter) {
  Use("none", "proc");
  EXPECT_TRUE(Interfaces().empty());
  EXPECT_TRUE(DxgiAdapters().empty());
  D3DKMT_OPENADAPTERFROMLUID open{};
  open.AdapterLuid = kNvidiaLuid;
  EXPECT_LT(e_.open_luid(&open), 0);
  // Another interface class lists nothing either.
  GUID other = zelkplat::kIidIDXGIFactory1;
  ULONG length = 0;
  EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(&length, &other, nullptr, 0), CR_SUCCESS);
  EXPECT_EQ(length, 1u);
}

}  // namespace
