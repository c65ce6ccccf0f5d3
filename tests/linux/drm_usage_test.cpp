// The per-client bookkeeping of DRM running times: accumulation, clients
// shared between files and processes, cycles turned into time.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/linux/sources/drm/text.h"
#include "platform/linux/sources/drm/usage.h"

namespace {

namespace lg = zelkplat::linux_layer::internal;

lg::Fdinfo Client(std::uint64_t id, std::uint64_t gfx_ns) {
  lg::Fdinfo info;
  info.driver = "amdgpu";
  info.driver_length = 6;
  info.has_client_id = true;
  info.client_id = id;
  info.engine_count = 1;
  info.engines[0].name = "gfx";
  info.engines[0].name_length = 3;
  info.engines[0].has_ns = true;
  info.engines[0].busy_ns = gfx_ns;
  return info;
}

lg::DrmUsage OneDevice() {
  lg::NodeLayout layout;
  layout.Add("gfx", 3);
  lg::DrmUsage usage;
  usage.SetLayouts(&layout, 1);
  return usage;
}

TEST(DrmUsage, ClientsAccumulateAndKeepTheirTimeWhenTheyClose) {
  lg::DrmUsage usage = OneDevice();
  const struct {
    std::uint64_t a, b;  // counters of clients 1 and 2; 0 = not open
    std::uint64_t system, process_a;
  } passes[] = {
      {1000, 5000, 0, 0},                                // first sight primes
      {1600, 5400, 1000, 600}, {1500, 5400, 1000, 600},  // client 1 steps back: nothing, and it is not counted twice
      {1700, 0, 1100, 700},                              // client 2 has closed: its 400 stay
      {0, 0, 1100, 700},                                 // all closed: no stall, no step back
  };
  for (const auto& p : passes) {
    usage.BeginPass(0);
    if (p.a != 0) usage.AddFile(10, 1, 3, 0, Client(1, p.a));
    if (p.b != 0) usage.AddFile(20, 1, 4, 0, Client(2, p.b));
    usage.EndPass();
    EXPECT_EQ(usage.NodeBusyNs(0, 0), p.system);
    std::uint64_t ns = 0;
    ASSERT_TRUE(usage.ProcessNodeBusyNs(10, 1, 0, 0, ns));
    EXPECT_EQ(ns, p.process_a);
  }
  EXPECT_EQ(usage.ClientCountForTesting(), 0u);
}

TEST(DrmUsage, SharedClientsCountOncePerDeviceAndOncePerProcess) {
  lg::DrmUsage usage = OneDevice();
  for (std::uint64_t v : {100u, 400u}) {
    usage.BeginPass(0);
    usage.AddFile(10, 1, 3, 0, Client(7, v));
    usage.AddFile(10, 1, 9, 0, Client(7, v));  // a dup in the same process
    usage.AddFile(11, 1, 4, 0, Client(7, v));  // passed to another process
    usage.EndPass();
  }
  EXPECT_EQ(usage.NodeBusyNs(0, 0), 300u);
  std::uint64_t a = 0, b = 0;
  ASSERT_TRUE(usage.ProcessNodeBusyNs(10, 1, 0, 0, a));
  ASSERT_TRUE(usage.ProcessNodeBusyNs(11, 1, 0, 0, b));
  EXPECT_EQ(a, 300u);
  EXPECT_EQ(b, 300u);
  // Another start time under the same PID is another process.
  EXPECT_FALSE(usage.ProcessNodeBusyNs(10, 2, 0, 0, a));
  usage.ForgetProcess(10);
  EXPECT_FALSE(usage.ProcessNodeBusyNs(10, 1, 0, 0, a));
}

TEST(DrmUsage, CyclesTurnIntoTimeAndCapacityDivides) {
  lg::NodeLayout layout;
  layout.Add("rcs", 3);
  layout.Add("vcs", 3);
  lg::DrmUsage usage;
  usage.SetLayouts(&layout, 1);
  auto info = [](std::uint64_t rcs, std::uint64_t vcs, std::uint64_t total) {
    lg::Fdinfo f;
    f.driver = "xe";
    f.driver_length = 2;
    f.has_client_id = true;
    f.client_id = 3;
    f.engine_count = 2;
    f.engines[0] = lg::FdinfoEngine{"rcs", 3, false, 0, true, rcs, true, total, 1};
    f.engines[1] = lg::FdinfoEngine{"vcs", 3, false, 0, true, vcs, true, total, 2};
    return f;
  };
  usage.BeginPass(1'000'000'000);
  usage.AddFile(1, 1, 1, 0, info(1000, 0, 50000));
  usage.EndPass();
  // One second later: rcs busy a quarter of the GPU clock's cycles, the two
  // vcs engines 1.5 engines' worth (three quarters of their capacity).
  usage.BeginPass(2'000'000'000);
  usage.AddFile(1, 1, 1, 0, info(1000 + 2500, 15000, 60000));
  usage.EndPass();
  EXPECT_EQ(usage.NodeBusyNs(0, 0), 250'000'000u);
  EXPECT_EQ(usage.NodeBusyNs(0, 1), 750'000'000u);
}

}  // namespace
