// DXGI of the Linux layer on fixture machines: one adapter per PCI GPU,
// described from sysfs, with LUIDs in PCI order.
#include <gtest/gtest.h>

#include <string>

#include "graphics_fixture.h"

namespace {

using namespace zelktest;

TEST_F(GraphicsFixture, DxgiAdaptersDescribeTheDevicesInPciOrder) {
  Use("two_gpus");
  const auto adapters = DxgiAdapters();
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(std::u16string(adapters[0].Description), u"Intel 0x46A6");
  EXPECT_EQ(adapters[0].VendorId, 0x8086u);
  EXPECT_EQ(adapters[0].DeviceId, 0x46A6u);
  EXPECT_EQ(adapters[0].SubSysId, 0x22E417AAu);
  EXPECT_EQ(adapters[0].DedicatedVideoMemory, 0u);
  EXPECT_EQ(adapters[0].SharedSystemMemory, 16318480ull * 1024 / 2);
  EXPECT_EQ(std::u16string(adapters[1].Description), u"NVIDIA GeForce RTX 4090");
  EXPECT_EQ(adapters[1].VendorId, 0x10DEu);
  EXPECT_EQ(adapters[1].DedicatedVideoMemory, 8ull << 30);
  // LUIDs: non-zero, from the PCI address, in PCI order.
  EXPECT_EQ(adapters[0].AdapterLuid.LowPart, kIntelLuid.LowPart);
  EXPECT_EQ(adapters[1].AdapterLuid.LowPart, kNvidiaLuid.LowPart);
  EXPECT_EQ(adapters[1].AdapterLuid.HighPart, 0);
}

}  // namespace
