// The graphics answers of the Linux layer: the fdinfo and sysfs parsers on
// the drivers' own text, the per-client bookkeeping, and the Windows calls
// (win32u's five entry points, DXGI, the configuration manager, ntdll's
// image) on fixture machines: two GPUs of two vendors read twice, one second
// apart, and a cycles-only GPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

#include "platform/nt_records.h"
#include "zelkperf_collect/gpu/kernel_graphics.h"
#include "zelkperf_collect/gpu/native_adapter_collect.h"
#include "zelkperf_collect/gpu/preferred_adapter.h"
#include "platform/d3dkmt_records.h"
#include "platform/linux/drm_devices.h"
#include "platform/linux/drm_files.h"
#include "platform/linux/drm_text.h"
#include "platform/linux/drm_usage.h"
#include "platform/linux/proc_sys.h"
#include "platform/linux/text_scan.h"
#include "platform/linux/graphics.h"
#include "platform/win32_api.h"
#include "temp_dir.h"

namespace {

namespace lg = zelkplat::linux_layer::internal;
using namespace zelkplat::d3dkmt;

// Feeds text and fixture machines to the Linux graphics layer and checks the answers at three
// levels. Literal fdinfo and sysfs strings go through the parsers first, then hand-built Fdinfo
// records go through DrmUsage passes, and last the Windows calls run on a directory tree that
// stands in for /proc and /sys. Running times are differences between two readings, so these tests
// read once to prime, move the files or the clock on, and read again. GraphicsFixture holds the
// state this needs: its Use points the layer at a machine and must come first in a test, and
// TearDown takes the roots and clock away again. The last test puts the collector on top of the
// same machine.
const std::string kFixtures = std::string(ZELK_FIXTURE_DIR) + "/gpu";

// ---- parsers ----

// amdgpu's documented example, with the legacy memory keys.
const char kAmdgpuText[] =
    "pos:\t0\nflags:\t02100002\nmnt_id:\t24\nino:\t1239\n"
    "drm-driver:\tamdgpu\ndrm-client-id:\t4\ndrm-pdev:\t0000:03:00.0\npasid:\t32771\n"
    "drm-memory-vram:\t3088 KiB\ndrm-memory-gtt:\t2016 KiB\ndrm-memory-cpu:\t0 KiB\n"
    "amd-memory-visible-vram:\t0 KiB\namd-evicted-vram:\t0 KiB\n"
    "drm-engine-gfx:\t5402434 ns\ndrm-engine-compute:\t0 ns\ndrm-engine-dma:\t13 ns\n"
    "drm-engine-dec:\t100 ns\ndrm-engine-enc:\t7 ns\ndrm-engine-dec:\t50 ns\n";

// i915's: engines with a capacity, memory only in system regions.
const char kI915Text[] =
    "pos:\t0\nflags:\t0100002\nmnt_id:\t21\ndrm-driver:\ti915\ndrm-pdev:\t0000:00:02.0\n"
    "drm-client-id:\t7\ndrm-total-system0:\t460 KiB\ndrm-resident-system0:\t460 KiB\n"
    "drm-total-stolen-system0:\t0\ndrm-total-local0:\t2 MiB\n"
    "drm-engine-render:\t9288864723 ns\ndrm-engine-copy:\t2035071108 ns\n"
    "drm-engine-video:\t0 ns\ndrm-engine-capacity-video:\t2\ndrm-engine-video-enhance:\t0 ns\n";

// xe's: cycles only, regions vram0, gtt, system and stolen.
const char kXeText[] =
    "pos:\t0\nflags:\t0100002\nmnt_id:\t26\nino:\t685\ndrm-driver:\txe\ndrm-client-id:\t3\n"
    "drm-pdev:\t0000:03:00.0\ndrm-total-system:\t0\ndrm-total-gtt:\t192 KiB\ndrm-resident-gtt:\t192 KiB\n"
    "drm-total-vram0:\t23992 KiB\ndrm-shared-vram0:\t16 MiB\ndrm-resident-vram0:\t23992 KiB\n"
    "drm-total-stolen:\t0\ndrm-cycles-rcs:\t28257900\ndrm-total-cycles-rcs:\t7655183225\n"
    "drm-cycles-vcs:\t0\ndrm-total-cycles-vcs:\t7655183225\ndrm-engine-capacity-vcs:\t2\n"
    "drm-cycles-ccs:\t0\ndrm-total-cycles-ccs:\t7655183225\ndrm-engine-capacity-ccs:\t4\n";

// Looks an engine up by name and turns the index into a pointer, or nullptr when FindEngine gives
// a negative index. The pointer leads into info itself, so parsing into the same record again
// changes what it shows.
const lg::FdinfoEngine* Engine(const lg::Fdinfo& info, const char* name) {
  const int i = lg::FindEngine(info, name, std::strlen(name));
  return i < 0 ? nullptr : &info.engines[i];
}

// One Fdinfo is parsed into three times on purpose: a field that one driver's text sets must not
// survive into the next driver's result.
TEST(FdinfoParse, ThreeDriversFormats) {
  lg::Fdinfo info;
  // The length leaves out the literal's terminating zero, as a buffer read from a file has none
  // either.
  lg::ParseFdinfo(kAmdgpuText, sizeof(kAmdgpuText) - 1, info);
  ASSERT_NE(info.driver, nullptr);
  // The driver name comes with a length and is not compared as a terminated string.
  EXPECT_EQ(std::string(info.driver, info.driver_length), "amdgpu");
  EXPECT_TRUE(info.has_client_id);
  EXPECT_EQ(info.client_id, 4u);
  ASSERT_TRUE(info.has_pdev);
  EXPECT_EQ(info.pdev.bus, 3u);
  // Six engine lines give five engines, because the second "dec" line joins the first instead of
  // taking an entry of its own.
  EXPECT_EQ(info.engine_count, 5u);
  ASSERT_NE(Engine(info, "gfx"), nullptr);
  EXPECT_EQ(Engine(info, "gfx")->busy_ns, 5402434u);
  EXPECT_EQ(Engine(info, "dec")->busy_ns, 150u);  // two IPs print "dec": they add up
  EXPECT_TRUE(info.has_local_memory);
  // Taken from drm-memory-vram, the legacy key; the amd-memory-visible-vram line beside it does
  // not change the sum.
  EXPECT_EQ(info.local_memory_bytes, 3088u * 1024);
  EXPECT_EQ(info.gtt_memory_bytes, 2016u * 1024);

  lg::ParseFdinfo(kI915Text, sizeof(kI915Text) - 1, info);
  EXPECT_EQ(std::string(info.driver, info.driver_length), "i915");
  EXPECT_EQ(info.pdev.device, 2u);
  ASSERT_NE(Engine(info, "video"), nullptr);
  // The capacity stands on a line of its own after the engine's time. Render has no such line, and
  // its capacity is then 1, so that dividing by it changes nothing.
  EXPECT_EQ(Engine(info, "video")->capacity, 2u);
  EXPECT_EQ(Engine(info, "render")->capacity, 1u);
  EXPECT_EQ(Engine(info, "video-enhance")->busy_ns, 0u);
  // A counter of 0 ns is still a reading. has_ns tells it apart from an engine that reports no
  // time, as xe's rcs does below.
  EXPECT_TRUE(Engine(info, "video-enhance")->has_ns);
  // Local memory is i915's local0 only, never the system regions.
  EXPECT_EQ(info.local_memory_bytes, 2u << 20);
  // The amdgpu text parsed before did set a GTT figure, so this also shows that parsing clears the
  // record first.
  EXPECT_FALSE(info.has_gtt_memory);

  lg::ParseFdinfo(kXeText, sizeof(kXeText) - 1, info);
  EXPECT_EQ(std::string(info.driver, info.driver_length), "xe");
  const lg::FdinfoEngine* rcs = Engine(info, "rcs");
  ASSERT_NE(rcs, nullptr);
  // This driver gives no nanoseconds. Its busy cycles mean something only next to the total
  // cycles, which is why both flags must be set.
  EXPECT_FALSE(rcs->has_ns);
  EXPECT_TRUE(rcs->has_cycles && rcs->has_total_cycles);
  EXPECT_EQ(rcs->cycles, 28257900u);
  EXPECT_EQ(rcs->total_cycles, 7655183225u);
  EXPECT_EQ(Engine(info, "ccs")->capacity, 4u);
  // drm-total- wins over drm-resident- and drm-shared- is not local memory on its own.
  EXPECT_EQ(info.local_memory_bytes, 23992u * 1024);
  EXPECT_EQ(info.gtt_memory_bytes, 192u * 1024);
}

// Damaged or unusual lines must cost no more than themselves: the lines around them still count,
// and the client ID on the last line is still found.
TEST(FdinfoParse, OddLinesAndUnits) {
  const char text[] =
      "drm-driver:\n"                      // empty: not a DRM file yet
      "garbage without colon\n"
      "drm-engine-gfx: 12\n"               // no unit
      "drm-engine-weird: 5 furlongs\n"     // unknown unit: left out
      "drm-total-vram1: 1 GiB\n"
      "drm-total-vram: 1\n"                // bytes
      "drm-resident-vram: 7 MiB\n"         // drm-total- is there: not used
      "drm-total-vramx: 5 MiB\n"           // not a vram region
      "drm-pdev: 0000:zz:00.0\n"
      "drm-client-id:   42   \r\n";
  lg::Fdinfo info;
  lg::ParseFdinfo(text, sizeof(text) - 1, info);
  // A driver key with an empty value leaves the pointer null, the same as no key at all.
  EXPECT_EQ(info.driver, nullptr);
  // The bus address has letters that are not hex digits, so the address is dropped as a whole and
  // no half-read one is reported.
  EXPECT_FALSE(info.has_pdev);
  EXPECT_TRUE(info.has_client_id);
  // The blanks before the number and the blanks and carriage return after it are skipped.
  EXPECT_EQ(info.client_id, 42u);
  ASSERT_NE(Engine(info, "gfx"), nullptr);
  // A time without a unit is taken as nanoseconds.
  EXPECT_EQ(Engine(info, "gfx")->busy_ns, 12u);
  EXPECT_EQ(Engine(info, "weird"), nullptr);
  // Regions add up: 1 GiB of vram1 plus 1 byte of vram gives 1073741825. The 7 MiB resident figure
  // would count the vram region twice, and vramx is no region, so neither is in the sum.
  EXPECT_EQ(info.local_memory_bytes, (1u << 30) + 1);
}

// Covers the short sysfs values: PCI addresses, hex IDs, signed numbers, the clock table and
// uevent keys. Trailing newlines are accepted, other trailing characters are not.
TEST(SysfsParse, SmallFiles) {
  const struct {
    const char* text;
    bool ok;
    std::uint32_t domain, bus, device, function;
  } addresses[] = {
      {"0000:03:00.0\n", true, 0, 3, 0, 0},
      {"10000:e1:1f.7", true, 0x10000, 0xe1, 0x1f, 7},
      {"0000:03:00", false, 0, 0, 0, 0},
      {"0000:03:20.0", false, 0, 0, 0, 0},  // device above 31
      {"0000:03:00.0x", false, 0, 0, 0, 0},
  };
  for (const auto& c : addresses) {
    SCOPED_TRACE(c.text);
    lg::PciAddress a;
    EXPECT_EQ(lg::ParsePciAddress(c.text, std::strlen(c.text), a), c.ok);
    // The parts are compared only after a successful parse; what a failed one leaves in the
    // address is not part of the contract tested here.
    if (c.ok) {
      EXPECT_EQ(a.domain, c.domain);
      EXPECT_EQ(a.bus, c.bus);
      EXPECT_EQ(a.device, c.device);
      EXPECT_EQ(a.function, c.function);
    }
  }
  std::uint32_t hex = 0;
  // The length of 7 takes in the newline, as a sysfs read returns it.
  EXPECT_TRUE(lg::ParseHexNumber("0x10de\n", 7, hex));
  EXPECT_EQ(hex, 0x10DEu);
  // A prefix without a digit after it is an error and not the number 0.
  EXPECT_FALSE(lg::ParseHexNumber("0x\n", 3, hex));
  std::int64_t numa = 0;
  // The sign matters because sysfs uses -1 as the NUMA node of a device that has none.
  EXPECT_TRUE(lg::ParseSignedDecimal("-1\n", 3, numa));
  EXPECT_EQ(numa, -1);
  EXPECT_FALSE(lg::ParseSignedDecimal("1a\n", 3, numa));

  std::uint32_t current = 0, max = 0;
  const char dpm[] = "0: 500Mhz\n1: 1500Mhz *\n2: 2000Mhz\n";
  // The current clock is the line with the star, here 1500. The maximum, 2000, comes from a line
  // without one, so the scan cannot stop at the star.
  ASSERT_TRUE(lg::ParseDpmClock(dpm, sizeof(dpm) - 1, current, max));
  EXPECT_EQ(current, 1500u);
  EXPECT_EQ(max, 2000u);
  const char unmarked[] = "0: 500Mhz\n1: 1500Mhz\n";
  // Without a starred line there is no current clock, and the call fails even though a highest one
  // could be read.
  EXPECT_FALSE(lg::ParseDpmClock(unmarked, sizeof(unmarked) - 1, current, max));

  const char uevent[] = "DRIVER=amdgpu\nPCI_SLOT_NAME=0000:03:00.0\n";
  std::size_t n = 0;
  // The value ends at the newline and not at a zero byte, so its length is returned through n and
  // has to be used with the pointer.
  const char* slot = lg::UeventValue(uevent, sizeof(uevent) - 1, "PCI_SLOT_NAME", n);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(std::string(slot, n), "0000:03:00.0");
  EXPECT_EQ(lg::UeventValue(uevent, sizeof(uevent) - 1, "PCI_ID", n), nullptr);
}

// The whole name must match, with its case: "enc_1" and "Gfx" resemble known names and still
// become OTHER. An unknown engine keeps a node this way and is not lost.
TEST(EngineNames, MapToNodeEngineTypes) {
  const struct {
    const char* name;
    lg::EngineType type;
  } cases[] = {
      {"gfx", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_3D},          {"render", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_3D},
      {"rcs", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_3D},          {"dec", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_VIDEO_DECODE},
      {"video", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_VIDEO_DECODE}, {"vcs", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_VIDEO_DECODE},
      {"enc", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_VIDEO_ENCODE}, {"dma", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_COPY},
      {"copy", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_COPY},       {"bcs", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_COPY},
      {"video-enhance", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_VIDEO_PROCESSING}, {"vecs", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_VIDEO_PROCESSING},
      {"compute", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_OTHER},   {"jpeg", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_OTHER},
      {"ccs", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_OTHER},       {"enc_1", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_OTHER},
      {"Gfx", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_OTHER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lg::EngineTypeOfName(c.name, std::strlen(c.name)), c.type);
  }
}

// The description has two parts that fall back separately: a vendor without a known name prints as
// its hex ID, and so does a product without a name.
TEST(Descriptions, VendorThenProductOrDeviceId) {
  EXPECT_EQ(lg::DescribeDevice(0x10DE, 0x2684, "GeForce RTX 4090", 16), "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(lg::DescribeDevice(0x1002, 0x744C, nullptr, 0), "AMD 0x744C");
  // A product name of length 0 counts as no name, so the device ID is used just as for a null
  // pointer.
  EXPECT_EQ(lg::DescribeDevice(0x8086, 0x46A6, "", 0), "Intel 0x46A6");
  EXPECT_EQ(lg::DescribeDevice(0x1AF4, 0x1050, nullptr, 0), "0x1AF4 0x1050");
}

// ---- bookkeeping ----

lg::Fdinfo Client(std::uint64_t id, std::uint64_t gfx_ns) {
  // The record is filled by hand as the parser would leave it, with one engine that has
  // nanoseconds. The names are string literals, so the pointers stay good in the returned copy.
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

// A single device with a single node: the tests that use it find the gfx engine at device 0, node
// 0.
lg::DrmUsage OneDevice() {
  lg::NodeLayout layout;
  layout.Add("gfx", 3);
  lg::DrmUsage usage;
  usage.SetLayouts(&layout, 1);
  return usage;
}

// Follows two clients of two processes over five passes. The node's total and the process's share
// may grow or stand still from pass to pass, but never fall.
TEST(DrmUsage, ClientsAccumulateAndKeepTheirTimeWhenTheyClose) {
  lg::DrmUsage usage = OneDevice();
  const struct {
    std::uint64_t a, b;  // counters of clients 1 and 2; 0 = not open
    // Expected totals after the pass. In the second one client 1 gains 600 and client 2 gains 400,
    // so the node has 1000. In the fourth, client 1 goes from its highest reading of 1600 to 1700
    // and adds 100; counting from the 1500 in between would add 200.
    std::uint64_t system, process_a;
  } passes[] = {
      {1000, 5000, 0, 0},  // first sight primes
      {1600, 5400, 1000, 600},
      {1500, 5400, 1000, 600},  // client 1 steps back: nothing, and it is not counted twice
      {1700, 0, 1100, 700},     // client 2 has closed: its 400 stay
      {0, 0, 1100, 700},        // all closed: no stall, no step back
  };
  for (const auto& p : passes) {
    usage.BeginPass(0);
    // A closed client is shown to the bookkeeping by leaving it out: what is not added between
    // BeginPass and EndPass counts as gone.
    if (p.a != 0) usage.AddFile(10, 1, 3, 0, Client(1, p.a));
    if (p.b != 0) usage.AddFile(20, 1, 4, 0, Client(2, p.b));
    usage.EndPass();
    EXPECT_EQ(usage.NodeBusyNs(0, 0), p.system);
    std::uint64_t ns = 0;
    // This must hold in the last pass too, where process 10 adds no file: the process keeps its
    // record and its 700 after its clients have closed.
    ASSERT_TRUE(usage.ProcessNodeBusyNs(10, 1, 0, 0, ns));
    EXPECT_EQ(ns, p.process_a);
  }
  // Closed clients are dropped while their time stays in the sums, so the table does not grow with
  // clients that come and go.
  EXPECT_EQ(usage.ClientCountForTesting(), 0u);
}

// A client is known by its ID and not by the file it was seen through. The three files here carry
// the same ID 7 and the same counter.
TEST(DrmUsage, SharedClientsCountOncePerDeviceAndOncePerProcess) {
  lg::DrmUsage usage = OneDevice();
  // The first value primes and the second measures, so the client has run for 400 - 100 = 300 ns.
  for (std::uint64_t v : {100u, 400u}) {
    usage.BeginPass(0);
    usage.AddFile(10, 1, 3, 0, Client(7, v));
    usage.AddFile(10, 1, 9, 0, Client(7, v));  // a dup in the same process
    usage.AddFile(11, 1, 4, 0, Client(7, v));  // passed to another process
    usage.EndPass();
  }
  // Adding per file would give 900 and adding per process 600; the device ran for 300.
  EXPECT_EQ(usage.NodeBusyNs(0, 0), 300u);
  std::uint64_t a = 0, b = 0;
  ASSERT_TRUE(usage.ProcessNodeBusyNs(10, 1, 0, 0, a));
  ASSERT_TRUE(usage.ProcessNodeBusyNs(11, 1, 0, 0, b));
  // Both processes are given the client's full time. The process figures can therefore add up to
  // more than the node's own, here 600 against 300.
  EXPECT_EQ(a, 300u);
  EXPECT_EQ(b, 300u);
  // Another start time under the same PID is another process.
  EXPECT_FALSE(usage.ProcessNodeBusyNs(10, 2, 0, 0, a));
  // After this the process is unknown again, and the query fails instead of returning an old
  // figure.
  usage.ForgetProcess(10);
  EXPECT_FALSE(usage.ProcessNodeBusyNs(10, 1, 0, 0, a));
}

// Checks the path for drivers that report cycles: busy cycles over total cycles give a share of
// the time between two passes, which is then divided by the engine's capacity.
TEST(DrmUsage, CyclesTurnIntoTimeAndCapacityDivides) {
  lg::NodeLayout layout;
  // The order of the Add calls sets the node numbers asked for below: rcs is node 0 and vcs is
  // node 1.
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
    // The values are given by position: name and length, the nanosecond flag and value, the cycle
    // flag and value, the total-cycle flag and value, then the capacity. Reordering the fields of
    // FdinfoEngine could still compile and put them in the wrong places.
    f.engines[0] = lg::FdinfoEngine{"rcs", 3, false, 0, true, rcs, true, total, 1};
    f.engines[1] = lg::FdinfoEngine{"vcs", 3, false, 0, true, vcs, true, total, 2};
    return f;
  };
  // The pass carries its own time, since cycles alone cannot say how long the interval was.
  usage.BeginPass(1'000'000'000);
  usage.AddFile(1, 1, 1, 0, info(1000, 0, 50000));
  usage.EndPass();
  // One second later: rcs busy a quarter of the GPU clock's cycles, the two
  // vcs engines 1.5 engines' worth (three quarters of their capacity).
  usage.BeginPass(2'000'000'000);
  // The total moves on by 10000 cycles. For rcs 2500 / 10000 of 1 s is 250 ms; for vcs 15000 /
  // 10000 is 1.5 s, and over two engines 750 ms. The share may pass 1 before the division, so a
  // limit of 1 set too early would give 500 ms.
  usage.AddFile(1, 1, 1, 0, info(1000 + 2500, 15000, 60000));
  usage.EndPass();
  EXPECT_EQ(usage.NodeBusyNs(0, 0), 250'000'000u);
  EXPECT_EQ(usage.NodeBusyNs(0, 1), 750'000'000u);
}

// ---- the Windows calls on fixture machines ----

// GetProcAddress gives every entry point as one generic type.
template <class F>
F Resolve(HMODULE module, const char* name) {
  // The step through void (*)() is there because compilers accept that type as a generic function
  // pointer, where a direct cast between unlike signatures can raise a warning. A null result
  // stays null, so the caller can test it.
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// The time that the layer sees, in nanoseconds. It lives outside the fixture because the layer
// takes a plain function as its clock, which cannot reach a member. A test moves it by hand, so
// intervals are exact.
std::uint64_t g_now_ns = 0;
std::uint64_t FixtureClock() { return g_now_ns; }

// The entry points as Use resolves them by name. They are null before that, so a test cannot call
// one until it has called Use.
struct Entry {
  PFND3DKMT_CLOSEADAPTER close = nullptr;
  PFND3DKMT_OPENADAPTERFROMDEVICENAME open_name = nullptr;
  PFND3DKMT_OPENADAPTERFROMLUID open_luid = nullptr;
  PFND3DKMT_QUERYADAPTERINFO adapter_info = nullptr;
  PFND3DKMT_QUERYSTATISTICS statistics = nullptr;
};

// Runs a test against one machine directory. Use selects it and resolves the entry points, Advance
// moves to the next reading, and the helpers below wrap the queries so that a test can state
// figures alone.
class GraphicsFixture : public ::testing::Test {
 protected:
  void Use(const std::string& machine, const char* proc = "proc_first") {
    // A bare name means a machine among the fixtures; anything with a slash is taken as a path,
    // which lets a test bring a changed copy in a temporary directory.
    machine_ = machine.find('/') == std::string::npos ? kFixtures + "/" + machine : machine;
    zelkplat::linux_layer::SetRootsForTesting((machine_ + "/" + proc).c_str(), (machine_ + "/sys").c_str());
    lg::SetGraphicsClockForTesting(FixtureClock);
    // Drops what the layer kept from the machine before. It comes after the new roots and clock
    // are set, so that nothing is built again from the old ones.
    lg::ResetGraphicsForTesting();
    // Every machine starts at 1000 s, whatever time the test before it reached.
    g_now_ns = 1'000'000'000'000ull;
    HMODULE m = LoadLibraryW(ZW("win32u.dll"));
    ASSERT_NE(m, nullptr);
    e_.close = Resolve<PFND3DKMT_CLOSEADAPTER>(m, kCloseAdapterName);
    e_.open_name = Resolve<PFND3DKMT_OPENADAPTERFROMDEVICENAME>(m, kOpenAdapterFromDeviceNameName);
    e_.open_luid = Resolve<PFND3DKMT_OPENADAPTERFROMLUID>(m, kOpenAdapterFromLuidName);
    e_.adapter_info = Resolve<PFND3DKMT_QUERYADAPTERINFO>(m, kQueryAdapterInfoName);
    e_.statistics = Resolve<PFND3DKMT_QUERYSTATISTICS>(m, kQueryStatisticsName);
    // The tests call these pointers without checking them, so a missing one is reported here by
    // name.
    ASSERT_TRUE(e_.close && e_.open_name && e_.open_luid && e_.adapter_info && e_.statistics);
  }
  // The next reading, one second on.
  void Advance(const char* proc) {
    // Only the /proc side changes; sysfs stays the machine's own. The graphics state is not reset
    // here, since the counters of the first reading are what the second is measured against.
    zelkplat::linux_layer::SetRootsForTesting((machine_ + "/" + proc).c_str(), (machine_ + "/sys").c_str());
    g_now_ns += 1'000'000'000ull;
  }
  void TearDown() override {
    // Passing null for the clock and roots afterwards keeps this machine from showing in tests
    // that run without the fixture.
    lg::ResetGraphicsForTesting();
    lg::SetGraphicsClockForTesting(nullptr);
    zelkplat::linux_layer::SetRootsForTesting(nullptr, nullptr);
  }

  // Asks for the size, then for the list, and splits it. The list is a run of zero-terminated
  // strings closed by one more zero, and the length counts that last zero.
  std::vector<std::u16string> Interfaces() {
    GUID display = zelkplat::kGuidDisplayDeviceArrival;
    ULONG length = 0;
    EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(&length, &display, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
              CR_SUCCESS);
    // One element more than the call is told about, filled with a value the list does not end on,
    // so that a write past the end can be seen.
    std::vector<WCHAR> buffer(length + 1, 0xFFFF);
    EXPECT_EQ(CM_Get_Device_Interface_ListW(&display, nullptr, buffer.data(), length,
                                            CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
              CR_SUCCESS);
    EXPECT_EQ(buffer[length - 1], 0);
    EXPECT_EQ(buffer[length], 0xFFFF);  // nothing written past the length given
    std::vector<std::u16string> out;
    // Steps from string to string by length plus terminator until it meets an empty one. An empty
    // list starts with that zero and gives no entries.
    for (const WCHAR* p = buffer.data(); *p != 0; p += std::char_traits<char16_t>::length(p) + 1) out.emplace_back(p);
    return out;
  }

  // Lists the adapters in the factory's order by asking for rising indexes until one is not found.
  // The tests match this order with that of the device interfaces.
  std::vector<DXGI_ADAPTER_DESC1> DxgiAdapters() {
    std::vector<DXGI_ADAPTER_DESC1> out;
    void* raw = nullptr;
    EXPECT_EQ(CreateDXGIFactory1(zelkplat::kIidIDXGIFactory1, &raw), S_OK);
    auto* factory = static_cast<IDXGIFactory1*>(raw);
    if (factory == nullptr) return out;
    for (UINT i = 0;; ++i) {
      IDXGIAdapter1* adapter = nullptr;
      if (factory->EnumAdapters1(i, &adapter) == DXGI_ERROR_NOT_FOUND) break;
      DXGI_ADAPTER_DESC1 desc;
      EXPECT_EQ(adapter->GetDesc1(&desc), S_OK);
      // The description is a plain structure already filled in, so the adapter can be released
      // before it is stored.
      adapter->Release();
      out.push_back(desc);
    }
    factory->Release();
    return out;
  }

  D3DKMT_HANDLE OpenLuid(const LUID& luid) {
    D3DKMT_OPENADAPTERFROMLUID open{};
    open.AdapterLuid = luid;
    // A status of 0 is success and negative values are failures; the tests below use that
    // convention for every win32u call.
    EXPECT_EQ(e_.open_luid(&open), 0);
    return open.hAdapter;
  }

  // Fills in one statistics query and returns its status unchecked, because several tests expect a
  // failure.
  NTSTATUS Statistics(D3DKMT_QUERYSTATISTICS_TYPE type, const LUID& luid, ULONG id, D3DKMT_QUERYSTATISTICS& q,
                      HANDLE process = nullptr) {
    // Callers pass the same block again and again, so the last answer has to be cleared before it
    // is used for a new question.
    std::memset(&q, 0, sizeof(q));
    q.Type = type;
    q.AdapterLuid = luid;
    q.hProcess = process;
    // The number goes in through QueryNode whatever the type is. Segment queries use this too:
    // segments 0, 1 and 2 are told apart below although no segment field is set, so the two inputs
    // must share their place.
    q.QueryNode.NodeId = id;
    return e_.statistics(&q);
  }

  std::uint64_t NodeTime(const LUID& luid, ULONG node) {
    D3DKMT_QUERYSTATISTICS q;
    EXPECT_EQ(Statistics(D3DKMT_QUERYSTATISTICS_NODE, luid, node, q), 0);
    // The running time is in units of 100 ns, so 1 ms reads as 10'000.
    return static_cast<std::uint64_t>(q.QueryResult.NodeInformation.GlobalInformation.RunningTime.QuadPart);
  }

  // Node index of the engine named so, from the node metadata.
  int NodeNamed(D3DKMT_HANDLE adapter, const LUID& luid, const char16_t* name, UINT* engine_type = nullptr) {
    D3DKMT_QUERYSTATISTICS q;
    // The node count sets the range of the search, as node numbers depend on the driver and are
    // not fixed.
    EXPECT_EQ(Statistics(D3DKMT_QUERYSTATISTICS_ADAPTER, luid, 0, q), 0);
    for (UINT i = 0; i < q.QueryResult.AdapterInformation.NodeCount; ++i) {
      D3DKMT_NODEMETADATA meta{};
      meta.NodeOrdinalAndAdapterIndex = i;
      D3DKMT_QUERYADAPTERINFO info{adapter, KMTQAITYPE_NODEMETADATA, &meta, kNodeMetadataSize};
      EXPECT_EQ(e_.adapter_info(&info), 0);
      if (std::u16string(meta.NodeData.FriendlyName) == name) {
        // Written only on a match. Callers start with 99, so a node that is not found cannot pass
        // for one with a real type.
        if (engine_type != nullptr) *engine_type = meta.NodeData.EngineType;
        return static_cast<int>(i);
      }
    }
    // Callers must check for this before they use the result as a node number, where -1 would turn
    // into a huge unsigned value.
    return -1;
  }

  // Kept from Use because Advance has to build its next paths from the same machine.
  std::string machine_;
  Entry e_;
};

// Both values are 0x10000 plus bus * 256 + device * 8 + function. Device 2 on bus 0 gives 0x10,
// device 0 on bus 1 gives 0x100. The added part keeps the LUID from being zero even for address
// 00:00.0.
constexpr LUID kIntelLuid{0x10010, 0};   // 0000:00:02.0
constexpr LUID kNvidiaLuid{0x10100, 0};  // 0000:01:00.0

// Follows one GPU through the three ways Windows code finds it, interface list, DXGI and device
// node, and checks that they agree on which device is which.
TEST_F(GraphicsFixture, DiscoveryJoinsInterfacesDxgiAndDeviceNodes) {
  Use("two_gpus");
  const auto interfaces = Interfaces();
  ASSERT_EQ(interfaces.size(), 2u);  // card and render nodes of one device are one adapter; connectors none

  const auto adapters = DxgiAdapters();
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(std::u16string(adapters[0].Description), u"Intel 0x46A6");
  EXPECT_EQ(adapters[0].VendorId, 0x8086u);
  EXPECT_EQ(adapters[0].DeviceId, 0x46A6u);
  EXPECT_EQ(adapters[0].SubSysId, 0x22E417AAu);
  EXPECT_EQ(adapters[0].DedicatedVideoMemory, 0u);
  // Half of the machine's memory: 16318480 KiB is 16710123520 bytes, so 8355061760 are offered as
  // shared.
  EXPECT_EQ(adapters[0].SharedSystemMemory, 16318480ull * 1024 / 2);
  EXPECT_EQ(std::u16string(adapters[1].Description), u"NVIDIA GeForce RTX 4090");
  EXPECT_EQ(adapters[1].VendorId, 0x10DEu);
  EXPECT_EQ(adapters[1].DedicatedVideoMemory, 8ull << 30);
  // LUIDs: non-zero, from the PCI address, in PCI order.
  EXPECT_EQ(adapters[0].AdapterLuid.LowPart, kIntelLuid.LowPart);
  EXPECT_EQ(adapters[1].AdapterLuid.LowPart, kNvidiaLuid.LowPart);
  EXPECT_EQ(adapters[1].AdapterLuid.HighPart, 0);

  // One row per adapter in PCI order. The Intel GPU has no NUMA node, which must show as a missing
  // value and not as node 0.
  const struct {
    const char16_t* location;
    CONFIGRET numa_result;
    ULONG numa;
  } expected[] = {{u"PCI bus 0, device 2, function 0", CR_NO_SUCH_VALUE, 0},
                  {u"PCI bus 1, device 0, function 0", CR_SUCCESS, 1}};
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    SCOPED_TRACE(i);
    D3DKMT_OPENADAPTERFROMDEVICENAME open{};
    open.pDeviceName = interfaces[i].c_str();
    ASSERT_EQ(e_.open_name(&open), 0);
    EXPECT_NE(open.hAdapter, 0u);
    // Entry i of the interface list and adapter i of DXGI have to be the same device; the loop
    // also relies on it when it picks the expected row.
    EXPECT_EQ(open.AdapterLuid.LowPart, adapters[i].AdapterLuid.LowPart);
    D3DKMT_CLOSEADAPTER close{open.hAdapter};
    EXPECT_EQ(e_.close(&close), 0);
    EXPECT_LT(e_.close(&close), 0);  // closed once only

    // Instance ID: a small buffer first gives the size needed.
    DEVPROPTYPE type = 0;
    // Too small on purpose. The call then fails but writes the size needed into the same variable,
    // which sizes the second buffer.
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
    // The ID just read is the key to the device node, so this also shows that it comes back as a
    // terminated string.
    ASSERT_EQ(CM_Locate_DevNodeW(&node, reinterpret_cast<WCHAR*>(id.data()), CM_LOCATE_DEVNODE_PHANTOM), CR_SUCCESS);
    BYTE text[256] = {};
    size = sizeof(text);
    ASSERT_EQ(CM_Get_DevNode_PropertyW(node, &zelkplat::kDevpkeyDeviceLocationInfo, &type, text, &size, 0),
              CR_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text)), expected[i].location);
    // A starting value that no row expects, so a call that reports success without writing a node
    // is noticed.
    ULONG numa = 77;
    size = sizeof(numa);
    EXPECT_EQ(CM_Get_DevNode_PropertyW(node, &zelkplat::kDevpkeyDeviceNumaNode, &type,
                                       reinterpret_cast<PBYTE>(&numa), &size, 0),
              expected[i].numa_result);
    if (expected[i].numa_result == CR_SUCCESS) {
      EXPECT_EQ(numa, expected[i].numa);
    }
  }
  DEVINST node = 0;
  WCHAR unknown[] = u"PCI\\VEN_0000&DEV_0000\\nothing";
  EXPECT_EQ(CM_Locate_DevNodeW(&node, unknown, 0), CR_NO_SUCH_DEVNODE);
}

// A GPU's nodes are its driver's engine classes, and the friendly name of a node is the driver's
// own word for it. The second half asks for things that do not exist.
TEST_F(GraphicsFixture, NodesAreTheDriversEngineClasses) {
  Use("two_gpus");
  const D3DKMT_HANDLE intel = OpenLuid(kIntelLuid);
  const D3DKMT_HANDLE nvidia = OpenLuid(kNvidiaLuid);
  D3DKMT_QUERYSTATISTICS q;
  ASSERT_EQ(Statistics(D3DKMT_QUERYSTATISTICS_ADAPTER, kIntelLuid, 0, q), 0);
  EXPECT_EQ(q.QueryResult.AdapterInformation.NodeCount, 5u);  // i915: render, copy, video, video-enhance, compute
  EXPECT_EQ(q.QueryResult.AdapterInformation.NbSegments, 1u);  // no local memory: the aperture only
  ASSERT_EQ(Statistics(D3DKMT_QUERYSTATISTICS_ADAPTER, kNvidiaLuid, 0, q), 0);
  EXPECT_EQ(q.QueryResult.AdapterInformation.NodeCount, 5u);  // learned from its files: gfx compute dma dec enc
  EXPECT_EQ(q.QueryResult.AdapterInformation.NbSegments, 2u);

  // Looked up by name, so the order of the nodes does not matter here.
  const struct {
    D3DKMT_HANDLE adapter;
    LUID luid;
    const char16_t* name;
    UINT type;
  } nodes[] = {
      {intel, kIntelLuid, u"render", DXGK_ENGINE_TYPE_3D},
      {intel, kIntelLuid, u"video", DXGK_ENGINE_TYPE_VIDEO_DECODE},
      {intel, kIntelLuid, u"copy", DXGK_ENGINE_TYPE_COPY},
      {intel, kIntelLuid, u"video-enhance", DXGK_ENGINE_TYPE_VIDEO_PROCESSING},
      {intel, kIntelLuid, u"compute", DXGK_ENGINE_TYPE_OTHER},
      {nvidia, kNvidiaLuid, u"gfx", DXGK_ENGINE_TYPE_3D},
      {nvidia, kNvidiaLuid, u"dec", DXGK_ENGINE_TYPE_VIDEO_DECODE},
      {nvidia, kNvidiaLuid, u"enc", DXGK_ENGINE_TYPE_VIDEO_ENCODE},
      {nvidia, kNvidiaLuid, u"dma", DXGK_ENGINE_TYPE_COPY},
  };
  for (const auto& n : nodes) {
    UINT type = 99;
    EXPECT_GE(NodeNamed(n.adapter, n.luid, n.name, &type), 0);
    EXPECT_EQ(type, n.type);
  }
  // Past the last node, a too-small block, an unknown handle.
  D3DKMT_NODEMETADATA meta{};
  // Five nodes are numbered 0 to 4, so 5 is the first number past the end.
  meta.NodeOrdinalAndAdapterIndex = 5;
  D3DKMT_QUERYADAPTERINFO info{intel, KMTQAITYPE_NODEMETADATA, &meta, kNodeMetadataSize};
  EXPECT_LT(e_.adapter_info(&info), 0);
  // One thing is wrong at a time from here on: the node goes back to a valid one before the size
  // is spoilt, and the size before the handle. Otherwise an earlier error could hide a check that
  // does not work.
  meta.NodeOrdinalAndAdapterIndex = 0;
  info.PrivateDriverDataSize = 77;
  EXPECT_LT(e_.adapter_info(&info), 0);
  info.PrivateDriverDataSize = kNodeMetadataSize;
  info.hAdapter = 12345;
  EXPECT_LT(e_.adapter_info(&info), 0);
  EXPECT_LT(Statistics(D3DKMT_QUERYSTATISTICS_NODE, kIntelLuid, 5, q), 0);
  // No adapter can match this LUID, as those built from PCI addresses are never zero.
  EXPECT_LT(Statistics(D3DKMT_QUERYSTATISTICS_NODE, LUID{0, 0}, 0, q), 0);
}

// Compares two readings one second apart for the devices and for single processes. The fixture has
// files held twice, clients shared between processes and files that cannot be used.
TEST_F(GraphicsFixture, RunningTimesAcrossTwoReadings) {
  Use("two_gpus");
  const D3DKMT_HANDLE intel = OpenLuid(kIntelLuid);
  const D3DKMT_HANDLE nvidia = OpenLuid(kNvidiaLuid);
  const int nv3d = NodeNamed(nvidia, kNvidiaLuid, u"gfx");
  const int nvdec = NodeNamed(nvidia, kNvidiaLuid, u"dec");
  const int nvenc = NodeNamed(nvidia, kNvidiaLuid, u"enc");
  const int ia3d = NodeNamed(intel, kIntelLuid, u"render");
  const int iadec = NodeNamed(intel, kIntelLuid, u"video");
  const int iacopy = NodeNamed(intel, kIntelLuid, u"copy");
  ASSERT_TRUE(nv3d >= 0 && nvdec >= 0 && nvenc >= 0 && ia3d >= 0 && iadec >= 0 && iacopy >= 0);

  // First reading: every client is primed, nothing has run yet.
  EXPECT_EQ(NodeTime(kNvidiaLuid, nv3d), 0u);
  HANDLE game = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 100);
  HANDLE compositor = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 200);
  HANDLE helper = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 201);
  HANDLE other_user = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 300);
  HANDLE old_kernel = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 400);
  // Opening succeeds for these processes even where the GPU query fails later; having readable DRM
  // files is not a condition for a handle.
  ASSERT_TRUE(game && compositor && helper && other_user && old_kernel);

  // Without the reading just taken there would be nothing to subtract from, and the times below
  // would still be 0.
  Advance("proc_second");
  // 100 ns units. NVIDIA 3D: game's clients 10 (held twice) and 11 gained
  // 400 and 100 ms, the shared client 12 200 ms, counted once: 700 ms.
  EXPECT_EQ(NodeTime(kNvidiaLuid, nv3d), 7'000'000u);
  EXPECT_EQ(NodeTime(kNvidiaLuid, nvdec), 4'000'000u);  // 100 + 300 ms
  EXPECT_EQ(NodeTime(kNvidiaLuid, nvenc), 1'000'000u);
  // Intel: 250 ms of render; 600 ms over two video engines; a copy counter
  // that stepped back adds nothing. The file without drm-driver and the one
  // whose fdinfo cannot be read are left out.
  EXPECT_EQ(NodeTime(kIntelLuid, ia3d), 2'500'000u);
  // 600 ms of work over a capacity of 2 is 300 ms per engine, or 3'000'000 units.
  EXPECT_EQ(NodeTime(kIntelLuid, iadec), 3'000'000u);
  EXPECT_EQ(NodeTime(kIntelLuid, iacopy), 0u);

  D3DKMT_QUERYSTATISTICS q;
  // On the NVIDIA 3D node the game has 400 + 100 = 500 ms, and the compositor and its helper are
  // each given the shared 200 ms. That makes 900 ms against the node's 700. A process that holds
  // other DRM files reads 0 on this GPU, while one without a usable file gets an error.
  const struct {
    HANDLE process;
    LUID luid;
    int node;
    NTSTATUS status;
    std::int64_t running;
  } processes[] = {
      {game, kNvidiaLuid, nv3d, 0, 5'000'000},
      {compositor, kNvidiaLuid, nv3d, 0, 2'000'000},
      {helper, kNvidiaLuid, nv3d, 0, 2'000'000},  // shares client 12 with the compositor
      {compositor, kIntelLuid, ia3d, 0, 2'500'000},
      {game, kIntelLuid, ia3d, 0, 0},  // holds files, but none of this GPU
      {game, kNvidiaLuid, nvenc, 0, 1'000'000},
      {other_user, kNvidiaLuid, nv3d, static_cast<NTSTATUS>(0xC000000D), 0},
      {old_kernel, kIntelLuid, ia3d, static_cast<NTSTATUS>(0xC000000D), 0},
  };
  for (const auto& p : processes) {
    SCOPED_TRACE(testing::Message() << p.process << " node " << p.node);
    ASSERT_EQ(Statistics(D3DKMT_QUERYSTATISTICS_PROCESS_NODE, p.luid, p.node, q, p.process), p.status);
    // A failed query has no running time to compare.
    if (p.status == 0) {
      EXPECT_EQ(q.QueryResult.ProcessNodeInformation.RunningTime.QuadPart, p.running);
    }
  }
  // An unknown handle has a status of its own (invalid handle), apart from the invalid parameter
  // of a process that has no DRM files.
  EXPECT_EQ(Statistics(D3DKMT_QUERYSTATISTICS_PROCESS_NODE, kNvidiaLuid, nv3d, q, reinterpret_cast<HANDLE>(4092)),
            static_cast<NTSTATUS>(0xC0000008));
  for (HANDLE h : {game, compositor, helper, other_user, old_kernel}) CloseHandle(h);
}

// The layer scans the files once for a whole round of queries. What starts a new scan must not be
// elapsed time alone, which the equal steps of 0.1 ms below bring out.
TEST_F(GraphicsFixture, QueriesOfOneTickShareOneReadingAndTheNextTickReadsAgain) {
  Use("two_gpus");
  const D3DKMT_HANDLE nvidia = OpenLuid(kNvidiaLuid);
  const int gfx = NodeNamed(nvidia, kNvidiaLuid, u"gfx");
  const int dec = NodeNamed(nvidia, kNvidiaLuid, u"dec");
  ASSERT_TRUE(gfx >= 0 && dec >= 0 && gfx != dec);
  // A tick asks for the nodes in ascending order.
  const ULONG low = static_cast<ULONG>(std::min(gfx, dec));
  const ULONG high = static_cast<ULONG>(std::max(gfx, dec));
  // The growth between the two states, as in the test before: 700 ms for gfx and 400 ms for dec.
  const std::uint64_t grown_low = static_cast<int>(low) == gfx ? 7'000'000u : 4'000'000u;
  const std::uint64_t grown_high = static_cast<int>(high) == gfx ? 7'000'000u : 4'000'000u;
  // Changes the files without touching the clock, which Advance would move by a full second.
  auto roots = [&](const char* proc) {
    zelkplat::linux_layer::SetRootsForTesting((machine_ + "/" + proc).c_str(), (machine_ + "/sys").c_str());
  };

  // A tick on the first state primes every client.
  EXPECT_EQ(NodeTime(kNvidiaLuid, low), 0u);
  // The files change in the middle of the tick: its later calls keep its reading.
  roots("proc_second");
  g_now_ns += 100'000;
  // The new files already hold 400 or 700 ms more, yet the answer is 0: this call belongs to the
  // reading the lower node started.
  EXPECT_EQ(NodeTime(kNvidiaLuid, high), 0u);
  // The next tick, 0.1 ms later, reads afresh: no reading serves two ticks.
  g_now_ns += 100'000;
  // The clock has moved by no more than it did before the last call. The difference is that the
  // lower node is asked for again, which begins a new round.
  EXPECT_EQ(NodeTime(kNvidiaLuid, low), grown_low);
  EXPECT_EQ(NodeTime(kNvidiaLuid, high), grown_high);
  // Counters stepping back in a later tick never lower the time.
  roots("proc_first");
  g_now_ns += 100'000;
  // The counters are back at their first values, below the last ones, and the sum stays where it
  // was.
  EXPECT_EQ(NodeTime(kNvidiaLuid, low), grown_low);
}

// A process watched before it has any GPU file must be picked up soon after it opens one, without
// waiting for the scan of the whole of /proc.
TEST_F(GraphicsFixture, MonitoredProcessThatOpensAGpuLaterIsFoundWithinAWatchPeriod) {
  zelktest::TempDir dir;
  // A copy, because the test adds files to it. The links are copied as links: they point into
  // /dev/dri, which need not exist on the machine that runs the test.
  std::filesystem::copy(kFixtures + "/two_gpus", dir.path(),
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  // The path has slashes, so Use takes it as it stands and does not look among the fixtures.
  Use(dir.path().string());
  const D3DKMT_HANDLE nvidia = OpenLuid(kNvidiaLuid);
  const int nv3d = NodeNamed(nvidia, kNvidiaLuid, u"gfx");
  HANDLE late = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 600);
  ASSERT_NE(late, nullptr);
  D3DKMT_QUERYSTATISTICS q;
  EXPECT_EQ(Statistics(D3DKMT_QUERYSTATISTICS_PROCESS_NODE, kNvidiaLuid, nv3d, q, late),
            static_cast<NTSTATUS>(0xC000000D));
  // It opens the NVIDIA GPU, long before the next rescan of every process.
  const std::string proc = dir.path().string() + "/proc_first/600";
  // The link may lead nowhere; it is its target's name that marks the file as a GPU's.
  std::filesystem::create_symlink("/dev/dri/renderD129", proc + "/fd/5");
  auto write = [&](std::uint64_t gfx) {
    // The stream is a temporary, so the file is emptied, written and closed within this statement
    // and is complete when the next query reads it.
    std::ofstream(proc + "/fdinfo/5") << "drm-driver:\tnvidia-drm\ndrm-client-id:\t30\ndrm-pdev:\t0000:01:00.0\n"
                                      << "drm-engine-gfx:\t" << gfx << " ns\n";
  };
  write(1000);
  // The first tick after the file appears still fails, the second sees the counter for the first
  // time and gives 0, and the third has a difference to report.
  const NTSTATUS expected[] = {static_cast<NTSTATUS>(0xC000000D), 0, 0};  // found; primed; measured
  const std::int64_t running[] = {0, 0, 2'500'000};
  for (int tick = 0; tick < 3; ++tick) {
    SCOPED_TRACE(tick);
    // One full watch period per tick, so that a new look at the process is due at each.
    g_now_ns += lg::kWatchNs;
    // The counter moves by 250'000'000 ns, which is the 2'500'000 units expected for this tick.
    if (tick == 2) write(1000 + 250'000'000);
    ASSERT_EQ(Statistics(D3DKMT_QUERYSTATISTICS_PROCESS_NODE, kNvidiaLuid, nv3d, q, late), expected[tick]);
    if (expected[tick] == 0) {
      EXPECT_EQ(q.QueryResult.ProcessNodeInformation.RunningTime.QuadPart, running[tick]);
    }
  }
  CloseHandle(late);
}

// Reads the figures that are states and not sums: memory in use, temperature and clocks need no
// second reading.
TEST_F(GraphicsFixture, MemoryTemperatureAndClock) {
  Use("two_gpus");
  const D3DKMT_HANDLE intel = OpenLuid(kIntelLuid);
  const D3DKMT_HANDLE nvidia = OpenLuid(kNvidiaLuid);
  D3DKMT_QUERYSTATISTICS q;
  // NVIDIA: local memory of its three clients (1 GiB, 512 MiB, 256 MiB, each once).
  ASSERT_EQ(Statistics(D3DKMT_QUERYSTATISTICS_SEGMENT, kNvidiaLuid, 0, q), 0);
  EXPECT_EQ(q.QueryResult.SegmentInformation.Aperture, 0u);
  EXPECT_EQ(q.QueryResult.SegmentInformation.CommitLimit, 8ull << 30);
  // 1024 + 512 + 256 = 1792 MiB. Memory follows the same rule as time: a client held through
  // several files counts once.
  EXPECT_EQ(q.QueryResult.SegmentInformation.BytesCommitted, 1792ull << 20);
  ASSERT_EQ(Statistics(D3DKMT_QUERYSTATISTICS_SEGMENT, kNvidiaLuid, 1, q), 0);
  EXPECT_EQ(q.QueryResult.SegmentInformation.Aperture, 1u);
  EXPECT_EQ(q.QueryResult.SegmentInformation.BytesCommitted, (65536ull + 8192 + 4096) << 10);  // gtt
  // Segments 0 and 1 are local memory and the aperture, and there is no third.
  EXPECT_LT(Statistics(D3DKMT_QUERYSTATISTICS_SEGMENT, kNvidiaLuid, 2, q), 0);
  ASSERT_EQ(Statistics(D3DKMT_QUERYSTATISTICS_SEGMENT, kIntelLuid, 0, q), 0);
  // A GPU without local memory has the aperture as segment 0. Code that reads segment 0 has to
  // look at this flag before it takes it for video memory.
  EXPECT_EQ(q.QueryResult.SegmentInformation.Aperture, 1u);

  D3DKMT_ADAPTER_PERFDATA perf{};
  D3DKMT_QUERYADAPTERINFO info{nvidia, KMTQAITYPE_ADAPTERPERFDATA, &perf, kAdapterPerfDataSize};
  ASSERT_EQ(e_.adapter_info(&info), 0);
  // Tenths of a degree, so 45.5 degrees.
  EXPECT_EQ(perf.Temperature, 455u);
  info.hAdapter = intel;
  EXPECT_LT(e_.adapter_info(&info), 0);  // no hwmon

  const struct {
    // Frequencies in Hz, so 1500000000 is the 1500 MHz the collector test reads further down.
    D3DKMT_HANDLE adapter;
    ULONGLONG frequency, max;
  } clocks[] = {{nvidia, 1500000000ull, 2000000000ull}, {intel, 300000000ull, 1450000000ull}};
  for (const auto& c : clocks) {
    // Cleared, so the query asks for node 0.
    D3DKMT_NODE_PERFDATA node{};
    D3DKMT_QUERYADAPTERINFO query{c.adapter, KMTQAITYPE_NODEPERFDATA, &node, kNodePerfDataSize};
    ASSERT_EQ(e_.adapter_info(&query), 0);
    EXPECT_EQ(node.Frequency, c.frequency);
    EXPECT_EQ(node.MaxFrequency, c.max);
  }
}

// The cycle arithmetic again, this time from the files through to the Windows answer, on a GPU
// whose driver gives no nanoseconds.
TEST_F(GraphicsFixture, CyclesOnlyDriver) {
  Use("xe");
  const auto adapters = DxgiAdapters();
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(std::u16string(adapters[0].Description), u"Intel 0xE20B");
  EXPECT_EQ(adapters[0].DedicatedVideoMemory, 12ull << 30);
  // Taken from DXGI and not from a constant, since this machine's GPU has an address of its own.
  const LUID luid = adapters[0].AdapterLuid;
  const D3DKMT_HANDLE xe = OpenLuid(luid);
  const int rcs = NodeNamed(xe, luid, u"rcs");
  const int vcs = NodeNamed(xe, luid, u"vcs");
  UINT ccs_type = 99;
  EXPECT_GE(NodeNamed(xe, luid, u"ccs", &ccs_type), 0);
  EXPECT_EQ(ccs_type, DXGK_ENGINE_TYPE_OTHER);
  ASSERT_TRUE(rcs >= 0 && vcs >= 0);
  // This query does more than compare: it takes the first reading, which the one after Advance is
  // measured against.
  EXPECT_EQ(NodeTime(luid, rcs), 0u);
  Advance("proc_second");
  // Half of the GPU clock's cycles over one second: 500 ms; vcs 1.6 engines'
  // worth of two: 800 ms per engine.
  EXPECT_EQ(NodeTime(luid, rcs), 5'000'000u);
  // 1.6 s of work over two engines is 0.8 s, or 8'000'000 units.
  EXPECT_EQ(NodeTime(luid, vcs), 8'000'000u);
  D3DKMT_QUERYSTATISTICS q;
  ASSERT_EQ(Statistics(D3DKMT_QUERYSTATISTICS_SEGMENT, luid, 0, q), 0);
  EXPECT_EQ(q.QueryResult.SegmentInformation.BytesCommitted, 2048ull << 20);
  D3DKMT_NODE_PERFDATA node{};
  D3DKMT_QUERYADAPTERINFO query{xe, KMTQAITYPE_NODEPERFDATA, &node, kNodePerfDataSize};
  ASSERT_EQ(e_.adapter_info(&query), 0);
  EXPECT_EQ(node.Frequency, 1000000000ull);
  EXPECT_EQ(node.MaxFrequency, 2000000000ull);
}

// Having no GPU is a normal state: the lists succeed and are empty, and only opening a given
// adapter fails.
TEST_F(GraphicsFixture, MachineWithoutGpuHasNoAdapter) {
  Use("none");
  EXPECT_TRUE(Interfaces().empty());
  EXPECT_TRUE(DxgiAdapters().empty());
  D3DKMT_OPENADAPTERFROMLUID open{};
  open.AdapterLuid = kNvidiaLuid;
  EXPECT_LT(e_.open_luid(&open), 0);
  // Another interface class lists nothing either.
  GUID other = zelkplat::kIidIDXGIFactory1;
  ULONG length = 0;
  EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(&length, &other, nullptr, 0), CR_SUCCESS);
  // The single zero that closes an empty list still has to fit, so the size is 1 and not 0.
  EXPECT_EQ(length, 1u);
}

// The layer has no library files behind these calls, just a set of names it knows. An unknown
// module or function gives null, as on Windows.
TEST(GraphicsModules, OnlyTheBuiltInNamesResolve) {
  EXPECT_EQ(LoadLibraryW(ZW("d3d11.dll")), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  // In capitals, because Windows module names do not depend on case.
  HMODULE win32u = LoadLibraryW(ZW("WIN32U.DLL"));
  ASSERT_NE(win32u, nullptr);
  EXPECT_EQ(GetProcAddress(win32u, "NtGdiDdDDICreateDevice"), nullptr);
  // A small number in place of the name pointer is how Windows code asks for an export by ordinal.
  // It has to be recognised before the pointer is read as a string.
  EXPECT_EQ(GetProcAddress(win32u, reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(3))), nullptr);
  EXPECT_TRUE(FreeLibrary(win32u));
  EXPECT_NE(GetProcAddress(win32u, kQueryStatisticsName), nullptr);  // built in: still there
}

// The export walk a Windows loader's image allows, done by hand on the
// image GetModuleHandleW gives for ntdll.
TEST(GraphicsModules, NtdllImageExportsRtlGetVersion) {
  auto* base = static_cast<const unsigned char*>(GetModuleHandleW(ZW("ntdll.dll")));
  ASSERT_NE(base, nullptr);
  using zelkplat::nt::LoadAt;
  EXPECT_EQ(LoadAt<WORD>(base, 0), 0x5A4D);
  // The DOS header keeps the offset of the PE header at 0x3C.
  const auto nt = static_cast<std::uint32_t>(LoadAt<LONG>(base, 0x3C));
  EXPECT_EQ(LoadAt<DWORD>(base, nt), 0x00004550u);
  // The signature takes 4 bytes and the file header 20, so the optional header starts 24 bytes on.
  const std::uint32_t optional = nt + 24;
  EXPECT_EQ(LoadAt<WORD>(base, optional), 0x020B);
  // In the 64-bit format, which the magic number above confirms, the data directories begin at
  // offset 112. The first is the export directory, with its address followed by its size.
  const auto dir = LoadAt<DWORD>(base, optional + 112);
  const auto dir_size = LoadAt<DWORD>(base, optional + 116);
  ASSERT_NE(dir, 0u);
  // Offsets in the export directory: 24 holds the number of names, 28 the function table, 32 the
  // name table and 36 the ordinal table. These are positions relative to base and not pointers.
  const auto count = LoadAt<DWORD>(base, dir + 24);
  const auto names = LoadAt<DWORD>(base, dir + 32);
  const auto ordinals = LoadAt<DWORD>(base, dir + 36);
  const auto functions = LoadAt<DWORD>(base, dir + 28);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(base + LoadAt<DWORD>(base, names)), "RtlGetVersion");
  // The name's place in its table gives the entry in the ordinal table, and that value, not the
  // place itself, is the index into the function table of 4-byte addresses.
  const auto ordinal = LoadAt<WORD>(base, ordinals);
  const auto rva = LoadAt<DWORD>(base, functions + 4u * ordinal);
  // An address inside the export directory would mean a text that names another module's function,
  // and calling it would run that text as code.
  EXPECT_FALSE(rva >= dir && rva < dir + dir_size);  // not a forwarder
  auto rtl_get_version = reinterpret_cast<zelkplat::PFN_RTL_GET_VERSION>(
      reinterpret_cast<std::uintptr_t>(base) + rva);
  // Walking the tables and asking GetProcAddress must lead to the same function.
  EXPECT_EQ(reinterpret_cast<void*>(rtl_get_version),
            reinterpret_cast<void*>(GetProcAddress(const_cast<unsigned char*>(base), "RtlGetVersion")));
  OSVERSIONINFOEXW info;
  std::memset(&info, 0, sizeof(info));
  info.dwOSVersionInfoSize = sizeof(info);
  EXPECT_EQ(rtl_get_version(&info), 0);
  EXPECT_EQ(info.dwMajorVersion, 10u);
  EXPECT_EQ(info.dwMinorVersion, 0u);
  // A structure size too small for the answer has to be refused, as the caller's buffer may be no
  // larger than it says.
  info.dwOSVersionInfoSize = 12;
  EXPECT_LT(rtl_get_version(&info), 0);
  EXPECT_EQ(GetModuleHandleW(ZW("kernelbase.dll")), nullptr);
}

}  // namespace

namespace {

// The collector's GPU side over this layer on the two-GPU machine: what it
// registers, which adapter it prefers, and the figures it derives from the
// layer's answers (the loads, which need a stepped clock, are in the golden run).
TEST_F(GraphicsFixture, CollectorOverTheLayer) {
  Use("two_gpus");
  // Comes after Use, so the machine is in place before the collector makes its first graphics
  // call.
  zelkperf::LoadKernelGraphicsThunks();
  zelkperf::NativeAdapterCollect collector;
  ASSERT_TRUE(collector.Initialize());
  EXPECT_EQ(collector.GetAdapterCount(), 2u);
  const LUID preferred = zelkperf::SelectPreferredAdapter(collector);
  EXPECT_EQ(preferred.LowPart, kNvidiaLuid.LowPart);
  zelkperf::AdapterSampleMap map;
  ASSERT_TRUE(collector.CollectAdapters(map));
  ASSERT_EQ(map.size(), 2u);
  // The map is ordered by adapter, and the Intel LUID 0x10010 comes before the NVIDIA one 0x10100.
  // The two references depend on that order.
  const zelkperf::AdapterSample& intel = map.begin()->second;
  const zelkperf::AdapterSample& nvidia = std::next(map.begin())->second;
  EXPECT_EQ(intel.description, u"Intel 0x46A6");
  EXPECT_EQ(intel.dedicated_total_mb, 0u);
  EXPECT_EQ(intel.temperature_c, 0u);  // no hwmon: the query fails
  EXPECT_EQ(intel.frequency_mhz, 300u);
  EXPECT_EQ(intel.max_frequency_mhz, 1450u);
  // 300 of 1450 MHz is 20.7 percent, and the fraction is cut off, not rounded.
  EXPECT_EQ(intel.frequency_percent, 20u);
  EXPECT_EQ(nvidia.description, u"NVIDIA GeForce RTX 4090");
  EXPECT_EQ(nvidia.numa_node, 1u);
  EXPECT_EQ(nvidia.dedicated_total_mb, 8192u);
  // 8192 - 1792 leaves 6400 MB.
  EXPECT_EQ(nvidia.dedicated_free_mb, 8192u - 1792u);  // the aperture's GTT does not count
  // The layer says 455 tenths of a degree and the collector keeps the whole degrees.
  EXPECT_EQ(nvidia.temperature_c, 45u);
  EXPECT_EQ(nvidia.frequency_mhz, 1500u);
  EXPECT_EQ(nvidia.max_frequency_mhz, 2000u);
  EXPECT_EQ(nvidia.frequency_percent, 75u);
  // A monitored process without DRM files is registered; its queries fail
  // with STATUS_INVALID_PARAMETER, which leaves 0 and logs nothing.
  collector.AddProcess(600, preferred);
  zelkperf::ProcessGpuSample sample;
  // True although the layer refuses the queries: a process that does not use the GPU is a sample
  // of zeros and not a failed collection.
  EXPECT_TRUE(collector.CollectProcessUsage(600, preferred, sample));
  EXPECT_EQ(sample.engine_load[zelkperf::k3D], 0u);
  // Done while the machine is still in place, before TearDown resets the graphics state the
  // collector works on.
  collector.Uninitialize();
}

}  // namespace
