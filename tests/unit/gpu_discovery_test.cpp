// Adapter discovery: location texts, the device-interface inventory and the
// join with DXGI's list, through fake configuration-manager and DXGI answers.
#include "zelkperf_collect/gpu/adapter_discovery.h"

#include <gtest/gtest.h>

#include "base/os_version.h"
#include "fake_graphics.h"
#include "zelkperf_collect/gpu/native_adapter_collect.h"

namespace {

using namespace zelkperf;
using zelkbase::utils::WString;
using zelktest::DebugLogCapture;
using zelktest::FakeGraphics;
using zelktest::FakeInterface;
using zelktest::Wide;
namespace d3dkmt = zelkplat::d3dkmt;
namespace dl = zelkbase::utils;

// Checks adapter discovery from the bottom up: splitting a location text, parsing three numbers
// from it, building an inventory keyed by LUID, and joining that inventory with DXGI's list in the
// collector's Initialize. The tests that reach the graphics layer build a FakeGraphics first, set
// the answers it is to give, then run the code and look at results, log messages and recorded
// calls. The LUID alone ties a DXGI description, a kernel adapter and a device interface together,
// so the three must be given the same one.
LUID MakeLuid(std::uint32_t low, std::int32_t high = 0) {
  LUID luid;
  luid.LowPart = low;
  luid.HighPart = high;
  return luid;
}

// Works on the wide text because U+3001 does not fit in a char. The spaces stay, so only the
// separator differs from the plain form.
WString WithIdeographicCommas(const char* text) {
  WString wide = Wide(text);
  for (WCHAR& c : wide) {
    if (c == ',') c = 0x3001;
  }
  return wide;
}

// A text with n separators gives n + 1 pieces: "a,,b" has two commas and gives "a", "" and "b",
// and the empty text gives one empty piece.
TEST(SplitText, EmptyPiecesStayAndTheLastPieceIsAlwaysThere) {
  const struct {
    const char* text;
    std::vector<const char*> pieces;
  } cases[] = {
      {"a,b,c", {"a", "b", "c"}}, {"", {""}},        {",", {"", ""}},  {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},          {",a", {"", "a"}}, {"abc", {"abc"}},
  };
  for (const auto& c : cases) {
    const std::vector<WString> pieces = SplitText(Wide(c.text), WCHAR(','));
    // Must stop the test on a mismatch, since the loop below indexes both lists by the size of
    // one.
    ASSERT_EQ(pieces.size(), c.pieces.size()) << c.text;
    for (std::size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(pieces[i], Wide(c.pieces[i])) << c.text << " " << i;
  }
}

TEST(ParseLocationText, ThreeNumbersInTextOrder) {
  const struct {
    WString text;
    bool ok;
    std::uint32_t n1, n2, n3;
  } cases[] = {
      {Wide("PCI bus 3, device 0, function 1"), true, 3, 0, 1},
      {WithIdeographicCommas("PCI bus 3, device 0, function 1"), true, 3, 0, 1},
      {Wide("PCI bus 12,device 7,function 2"), true, 12, 7, 2},  // one word per piece
      {Wide("PCI bus 3, device x, function 1"), true, 3, 0, 1},  // no digits: 0
      {Wide("PCI bus 3, device 0"), false, 0, 0, 0},
      {Wide("PCI bus 3 , device 0, function 1"), false, 0, 0, 0},  // a piece ending in a space
      {Wide("a, b, c, d"), false, 0, 0, 0},
      {Wide("PCI bus 3 device 0 function 1"), false, 0, 0, 0},
      {Wide(""), false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // 99 is in no row, so a number the parser leaves unwritten on success shows up as a mismatch.
    std::uint32_t n1 = 99, n2 = 99, n3 = 99;
    const bool ok = ParseLocationText(c.text, n1, n2, n3);
    EXPECT_EQ(ok, c.ok) << dl::WideToAnsi(c.text);
    // The numbers count only when the parse was expected to succeed and did; after a failure the
    // outputs are not looked at.
    if (c.ok && ok) {
      EXPECT_EQ(n1, c.n1);
      EXPECT_EQ(n2, c.n2);
      EXPECT_EQ(n3, c.n3);
    }
  }
  // The ideographic comma wins over commas inside a piece.
  std::uint32_t n1 = 0, n2 = 0, n3 = 0;
  WString mixed = WithIdeographicCommas("bus 1, dev 2, fn 3");
  // Inserted after the conversion, so this comma stays plain. Cut at the ideographic commas, the
  // text has three pieces, the first being "a,b bus 1", which gives 1. Cut at the plain comma it
  // would have two pieces and fail.
  mixed.insert(0, Wide("a,b "));
  EXPECT_TRUE(ParseLocationText(mixed, n1, n2, n3));
  EXPECT_EQ(n1, 1u);
}

// Describes a device for which every query succeeds. The instance id is made from the path, so it
// is never empty; tests then spoil one answer at a time.
FakeInterface Interface(const char* path, std::uint32_t luid_low, const char* location, std::uint32_t numa = 0) {
  FakeInterface i;
  i.path = Wide(path);
  i.luid = MakeLuid(luid_low);
  i.instance_id = Wide(path) + Wide("#instance");
  i.location = Wide(location);
  i.numa = numa;
  return i;
}

TEST(BuildAdapterInventory, UnreadableListFails) {
  FakeGraphics fake;
  AdapterInventory inventory;
  fake.list_size_result = CR_FAILURE;
  EXPECT_FALSE(BuildAdapterInventory(true, inventory));
  // The first failure is taken back before the next is set, so each call meets a single cause.
  fake.list_size_result = CR_SUCCESS;
  fake.list_result = CR_CALL_NOT_IMPLEMENTED;
  EXPECT_FALSE(BuildAdapterInventory(true, inventory));
  fake.list_result = CR_SUCCESS;
  EXPECT_TRUE(BuildAdapterInventory(true, inventory));  // empty list: read, nothing found
  EXPECT_TRUE(inventory.empty());
}

// One unusable device must not cost the others their place. LUIDs 2, 3, 4, 5, 6 and 8 each fail at
// a different step and drop out, while 1, 7 and 9 remain.
TEST(BuildAdapterInventory, EachPathIsJudgedOnItsOwn) {
  FakeGraphics fake;
  fake.interfaces = {
      Interface("good", 1, "PCI bus 3, device 0, function 1", 2),
      Interface("open fails", 2, "PCI bus 4, device 0, function 0"),
      Interface("no instance id", 3, "PCI bus 5, device 0, function 0"),
      Interface("not located", 4, "PCI bus 6, device 0, function 0"),
      Interface("bad location", 5, "PCI bus 7, device 0"),
      Interface("no location", 6, ""),
      Interface("no numa", 7, "PCI bus 8, device 1, function 2"),
      Interface("numa fails", 8, "PCI bus 9, device 0, function 0"),
      Interface("long id", 9, "PCI bus 10, device 0, function 0"),
      Interface("same luid later", 1, "PCI bus 11, device 2, function 3", 1),
  };
  fake.interfaces[1].open_status = static_cast<NTSTATUS>(0xC0000022u);
  fake.interfaces[2].instance_id.clear();
  fake.interfaces[3].locate_result = CR_NO_SUCH_DEVNODE;
  fake.interfaces[5].location_result = CR_NO_SUCH_VALUE;
  // A missing NUMA value is tolerated and read as node 0, so LUID 7 stays. The other error on the
  // next line drops LUID 8.
  fake.interfaces[6].numa_result = CR_NO_SUCH_VALUE;
  fake.interfaces[7].numa_result = CR_FAILURE;
  fake.interfaces[8].instance_id = WString(700, WCHAR('x'));  // more than 1024 bytes: one retry
  // The reported size is larger than the 1400 bytes that 700 characters take, and the device must
  // still be kept.
  fake.interfaces[8].instance_id_bytes_reported = 5000;

  AdapterInventory inventory;
  ASSERT_TRUE(BuildAdapterInventory(true, inventory));
  std::vector<std::int64_t> keys;
  for (const auto& entry : inventory) keys.push_back(entry.first);
  // Compared as a sequence, so this also relies on the inventory iterating in ascending key order.
  EXPECT_EQ(keys, (std::vector<std::int64_t>{1, 7, 9}));
  // Stored as (n3, n1, n2); the later path of a LUID wins.
  const AdapterInventoryEntry& first = inventory.at(1);
  // The later path reads bus 11, device 2, function 3, which is stored as 3, 11, 2.
  EXPECT_EQ(first.pci_location.values[0], 3u);
  EXPECT_EQ(first.pci_location.values[1], 11u);
  EXPECT_EQ(first.pci_location.values[2], 2u);
  // The earlier path of LUID 1 had node 2, so the whole entry is replaced, not just the location.
  EXPECT_EQ(first.numa_node, 1u);
  EXPECT_EQ(inventory.at(7).numa_node, 0u);
  // Each opened adapter is closed again at once.
  EXPECT_EQ(fake.closed.size(), 9u);

  // Without the location requirement, a device with no location is kept at 0, 0, 0.
  inventory.clear();
  ASSERT_TRUE(BuildAdapterInventory(false, inventory));
  ASSERT_EQ(inventory.count(6), 1u);
  EXPECT_EQ(inventory.at(6).pci_location.values[1], 0u);
  EXPECT_EQ(inventory.count(5), 0u);  // an unparsable text is still skipped
}

TEST(BuildAdapterInventory, WithoutTheOpenSlotNothingIsFound) {
  FakeGraphics fake;
  fake.interfaces = {Interface("good", 1, "PCI bus 3, device 0, function 1")};
  // The list itself can still be read and holds a good device, so the call returns true and only
  // the empty inventory shows that the slots are missing.
  GetKernelGraphicsThunks().open_adapter_from_device_name = nullptr;
  GetKernelGraphicsThunks().close_adapter = nullptr;
  AdapterInventory inventory;
  EXPECT_TRUE(BuildAdapterInventory(true, inventory));
  EXPECT_TRUE(inventory.empty());
}

// Sets up adapters that DXGI, the kernel calls and the device tree agree on, except where a test
// leaves one out of the tree.
class DiscoveryTest : public ::testing::Test {
 protected:
  // The order of calls is the order of DXGI's list, and so decides the logged index. The LUID's
  // low part doubles as the NUMA node, which lets a check tell whose inventory entry an adapter
  // received.
  void AddAdapter(const char* description, std::uint32_t vendor, std::uint32_t luid_low, bool in_tree = true) {
    const LUID luid = MakeLuid(luid_low);
    fake.descriptions.push_back(FakeGraphics::Description(description, vendor, luid, 1ull << 30));
    zelktest::FakeAdapter& adapter = fake.AddAdapter(luid_low, 0, 100 + luid_low);
    zelktest::FakeNode node;
    node.engine_type = d3dkmt::DXGK_ENGINE_TYPE_3D;
    adapter.nodes = {node};
    if (in_tree) {
      fake.interfaces.push_back(Interface(description, luid_low, "PCI bus 1, device 2, function 0", luid_low));
    }
  }

  FakeGraphics fake;
  // Declared after the fake, so it is destroyed first, while the fake still exists.
  NativeAdapterCollect collector;
};

TEST_F(DiscoveryTest, NoInventoryOrNoFactoryEndsInitialize) {
  DebugLogCapture log;
  // An inventory that was read but is empty ends Initialize just like an unreadable one, with the
  // same message.
  EXPECT_FALSE(collector.Initialize());  // an empty interface list
  EXPECT_TRUE(log.Has(dl::kDebugLogError, "failed to GetAdapterInformation"));
  // The flag is already set although Initialize failed, so it must be worked out before the
  // inventory is judged.
  EXPECT_EQ(collector.wide_segment_statistics_for_test(), zelkbase::utils::win::GetOsVersionClass() >= 5);

  fake.list_size_result = CR_FAILURE;
  // Without this, the message of the earlier attempt would satisfy the check below.
  log.messages.clear();
  EXPECT_FALSE(collector.Initialize());
  EXPECT_TRUE(log.Has(dl::kDebugLogError, "failed to GetAdapterInformation"));

  fake.list_size_result = CR_SUCCESS;
  // With one device in the tree the inventory step now passes, and the failure moves on to the
  // factory.
  AddAdapter("NVIDIA RTX", 0x10DE, 1);
  fake.factory_result = static_cast<HRESULT>(0x887A0004u);
  log.messages.clear();
  EXPECT_FALSE(collector.Initialize());
  EXPECT_TRUE(log.Has(dl::kDebugLogError, "failed to CreateDXGIFactory1, hr: 0x887a0004"));
  EXPECT_EQ(collector.GetAdapterCount(), 0u);
  // No adapter query ran (on Wine such a query would end the process).
  EXPECT_EQ(fake.adapter_info_calls, 0);
}

// Vendor and tree presence must both hold: LUID 1 is in the tree but has another vendor, LUID 3
// has an accepted vendor but no interface. That leaves 2, 4 and 5.
TEST_F(DiscoveryTest, AcceptsTheThreeVendorsPresentInTheTree) {
  AddAdapter("Microsoft Basic Render Driver", 0x1414, 1);
  AddAdapter("NVIDIA RTX", 0x10DE, 2);
  AddAdapter("AMD Radeon", 0x1002, 3, false);  // not in the device tree
  AddAdapter("Intel UHD", 0x8086, 4);
  AddAdapter("AMD Radeon Pro", 0x1002, 5);
  DebugLogCapture log(dl::kDebugLogInfo);
  EXPECT_TRUE(collector.Initialize());
  EXPECT_EQ(collector.GetAdapterCount(), 3u);
  EXPECT_EQ(collector.adapter_for_test(MakeLuid(1)), nullptr);
  EXPECT_EQ(collector.adapter_for_test(MakeLuid(3)), nullptr);
  ASSERT_NE(collector.adapter_for_test(MakeLuid(4)), nullptr);
  EXPECT_EQ(collector.adapter_for_test(MakeLuid(4))->numa_node, 4u);
  // The index counts every DXGI adapter, those passed over too.
  EXPECT_TRUE(log.Has(dl::kDebugLogInfo, "gpu index: 1, local: 00:01:02, numa node: 2, luid: 0-     2"));
  EXPECT_TRUE(log.Has(dl::kDebugLogInfo, "gpu index: 3, local: 00:01:02, numa node: 4, luid: 0-     4"));
  EXPECT_TRUE(log.Has(dl::kDebugLogInfo, "gpu index: 4, local: 00:01:02, numa node: 5, luid: 0-     5"));
}

// The inventory is not empty and the factory works, so the failure comes only from having accepted
// no adapter.
TEST_F(DiscoveryTest, OnlyTheSoftwareRendererMeansNoMonitoring) {
  AddAdapter("Microsoft Basic Render Driver", 0x1414, 1);
  EXPECT_FALSE(collector.Initialize());
  EXPECT_EQ(collector.GetAdapterCount(), 0u);
}

}  // namespace
