// The DRM parsers of the Linux layer on the drivers' own text: fdinfo of
// amdgpu, i915 and xe, the small sysfs files, engine names and descriptions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/d3dkmt_records.h"
#include "platform/linux/sources/drm/devices.h"
#include "platform/linux/sources/drm/driver.h"
#include "platform/linux/sources/drm/text.h"
#include "platform/linux/toolkit/text_scan.h"

namespace {

namespace lg = zelkplat::linux_layer::internal;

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

// Looks an engine up by its name and returns a pointer into info, or nullptr when FindEngine gives
// a negative index. The next parse into the same info changes what the pointer refers to, so the
// tests fetch engines again after each ParseFdinfo.
const lg::FdinfoEngine* Engine(const lg::Fdinfo& info, const char* name) {
  const int i = lg::FindEngine(info, name, std::strlen(name));
  return i < 0 ? nullptr : &info.engines[i];
}

TEST(FdinfoParse, ThreeDriversFormats) {
  // One Fdinfo takes all three texts in turn with no reset between them, so ParseFdinfo has to
  // drop the results of the previous call itself.
  lg::Fdinfo info;
  // The length leaves out the terminating NUL of the array, so the parser gets just the bytes of
  // the text.
  lg::ParseFdinfo(kAmdgpuText, sizeof(kAmdgpuText) - 1, info);
  // An ASSERT and not an EXPECT, because building a std::string from a null pointer on the next
  // line would be undefined behaviour.
  ASSERT_NE(info.driver, nullptr);
  EXPECT_EQ(std::string(info.driver, info.driver_length), "amdgpu");
  EXPECT_TRUE(info.has_client_id);
  EXPECT_EQ(info.client_id, 4u);
  ASSERT_TRUE(info.has_pdev);
  EXPECT_EQ(info.pdev.bus, 3u);
  // The text has six drm-engine- lines but "dec" occurs twice, so the entries are gfx, compute,
  // dma, dec and enc.
  EXPECT_EQ(info.engine_count, 5u);
  ASSERT_NE(Engine(info, "gfx"), nullptr);
  EXPECT_EQ(Engine(info, "gfx")->busy_ns, 5402434u);
  EXPECT_EQ(Engine(info, "dec")->busy_ns, 150u);  // two IPs print "dec": they add up
  EXPECT_TRUE(info.has_local_memory);
  // This is drm-memory-vram converted to bytes, 3088 * 1024 = 3162112. The amd-memory-visible-vram
  // line with its 0 KiB must not replace it.
  EXPECT_EQ(info.local_memory_bytes, 3088u * 1024);
  EXPECT_EQ(info.gtt_memory_bytes, 2016u * 1024);

  lg::ParseFdinfo(kI915Text, sizeof(kI915Text) - 1, info);
  EXPECT_EQ(std::string(info.driver, info.driver_length), "i915");
  EXPECT_EQ(info.pdev.device, 2u);
  ASSERT_NE(Engine(info, "video"), nullptr);
  // The drm-engine-capacity-video line sets a property of the engine "video" and not an engine of
  // its own. An engine without such a line, like render below, has capacity 1.
  EXPECT_EQ(Engine(info, "video")->capacity, 2u);
  EXPECT_EQ(Engine(info, "render")->capacity, 1u);
  EXPECT_EQ(Engine(info, "video-enhance")->busy_ns, 0u);
  // has_ns tells a printed time of 0 ns from no time at all; the xe engines further down have
  // cycles and leave it false.
  EXPECT_TRUE(Engine(info, "video-enhance")->has_ns);
  // Local memory is i915's local0 only, never the system regions.
  EXPECT_EQ(info.local_memory_bytes, 2u << 20);
  // The amdgpu text parsed before into the same info had 2016 KiB of GTT, so this fails if old
  // values survive a new parse.
  EXPECT_FALSE(info.has_gtt_memory);

  lg::ParseFdinfo(kXeText, sizeof(kXeText) - 1, info);
  EXPECT_EQ(std::string(info.driver, info.driver_length), "xe");
  const lg::FdinfoEngine* rcs = Engine(info, "rcs");
  ASSERT_NE(rcs, nullptr);
  EXPECT_FALSE(rcs->has_ns);
  EXPECT_TRUE(rcs->has_cycles && rcs->has_total_cycles);
  EXPECT_EQ(rcs->cycles, 28257900u);
  // The value is above 4294967295, so the cycle counters need more than 32 bits.
  EXPECT_EQ(rcs->total_cycles, 7655183225u);
  EXPECT_EQ(Engine(info, "ccs")->capacity, 4u);
  // drm-total- wins over drm-resident- and drm-shared- is not local memory on its own.
  EXPECT_EQ(info.local_memory_bytes, 23992u * 1024);
  // Total and resident are both 192 KiB here and count once; adding them would give 384 KiB.
  EXPECT_EQ(info.gtt_memory_bytes, 192u * 1024);
}

// amdgpu on kernels 5.14 to 5.18 (amdgpu_fdinfo.c before drm-usage-stats):
// no drm- key at all, memory in kB, one busy percentage per ring instance
// whose hundredths the driver prints without a leading zero.
TEST(FdinfoParse, AmdgpuBeforeUsageStats) {
  const char text[] =
      "pos:\t0\nflags:\t02100002\nmnt_id:\t24\nino:\t1046\n"
      "pdev:\t0000:0b:00.0\npasid:\t32770\n"
      "vram mem:\t1048576 kB\ngtt mem:\t16384 kB\ncpu mem:\t0 kB\n"
      "gfx0:\t70.59%\ncompute0:\t2.50%\ncompute1:\t5.0%\ndma0:\t1.7%\nenc_10:\t3.0%\n"
      "jpeg0:\t100.0%\ndec0:\t101.0%\ngfxx0:\t9.0%\ncompute:\t9.0%\nenc0:\t9.123%\n";
  lg::Fdinfo info;
  lg::ParseFdinfo(text, sizeof(text) - 1, info);
  ASSERT_NE(info.driver, nullptr);
  EXPECT_EQ(std::string(info.driver, info.driver_length), "amdgpu");
  ASSERT_TRUE(info.has_pdev);
  EXPECT_EQ(info.pdev.bus, 0x0bu);
  EXPECT_TRUE(info.has_client_id);  // the pasid, one per open file
  EXPECT_EQ(info.client_id, 32770u);
  const struct {
    const char* ring;
    std::uint32_t hundredths;
  } rings[] = {{"gfx", 7059}, {"compute", 500}, {"dma", 107}, {"enc_1", 300}, {"jpeg", 10000}};
  for (const auto& r : rings) {
    SCOPED_TRACE(r.ring);
    const lg::FdinfoEngine* e = Engine(info, r.ring);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->has_percent);
    EXPECT_FALSE(e->has_ns);
    EXPECT_EQ(e->percent_hundredths, r.hundredths);
  }
  // Over 100 percent, a kind with no instance, a name with a suffix, and
  // three decimals are no reading.
  EXPECT_EQ(info.engine_count, 5u);
  EXPECT_TRUE(info.has_local_memory);
  EXPECT_EQ(info.local_memory_bytes, 1u << 30);
  EXPECT_EQ(info.gtt_memory_bytes, 16u << 20);

  // The same lines beside drm-driver (later kernels keep "pasid:") change nothing.
  lg::ParseFdinfo(kAmdgpuText, sizeof(kAmdgpuText) - 1, info);
  EXPECT_EQ(info.client_id, 4u);
}

TEST(FdinfoParse, OddLinesAndUnits) {
  const char text[] =
      "drm-driver:\n"  // empty: not a DRM file yet
      "garbage without colon\n"
      "drm-engine-gfx: 12\n"            // no unit
      "drm-engine-weird: 5 furlongs\n"  // unknown unit: left out
      "drm-total-vram1: 1 GiB\n"
      "drm-total-vram: 1\n"         // bytes
      "drm-resident-vram: 7 MiB\n"  // drm-total- is there: not used
      "drm-total-vramx: 5 MiB\n"    // not a vram region
      "drm-pdev: 0000:zz:00.0\n"
      "drm-client-id:   42   \r\n";
  lg::Fdinfo info;
  lg::ParseFdinfo(text, sizeof(text) - 1, info);
  EXPECT_EQ(info.driver, nullptr);
  EXPECT_FALSE(info.has_pdev);
  EXPECT_TRUE(info.has_client_id);
  EXPECT_EQ(info.client_id, 42u);
  ASSERT_NE(Engine(info, "gfx"), nullptr);
  EXPECT_EQ(Engine(info, "gfx")->busy_ns, 12u);
  EXPECT_EQ(Engine(info, "weird"), nullptr);
  EXPECT_EQ(info.local_memory_bytes, (1u << 30) + 1);
}

TEST(SysfsParse, SmallFiles) {
  const struct {
    const char* text;
    bool ok;
    std::uint32_t domain, bus, device, function;
  } addresses[] = {
      {"0000:03:00.0\n", true, 0, 3, 0, 0}, {"10000:e1:1f.7", true, 0x10000, 0xe1, 0x1f, 7},
      {"0000:03:00", false, 0, 0, 0, 0},    {"0000:03:20.0", false, 0, 0, 0, 0},  // device above 31
      {"0000:03:00.0x", false, 0, 0, 0, 0},
  };
  for (const auto& c : addresses) {
    SCOPED_TRACE(c.text);
    lg::PciAddress a;
    EXPECT_EQ(lg::ParsePciAddress(c.text, std::strlen(c.text), a), c.ok);
    if (c.ok) {
      EXPECT_EQ(a.domain, c.domain);
      EXPECT_EQ(a.bus, c.bus);
      EXPECT_EQ(a.device, c.device);
      EXPECT_EQ(a.function, c.function);
    }
  }
  std::uint32_t hex = 0;
  EXPECT_TRUE(lg::ParseHexNumber("0x10de\n", 7, hex));
  EXPECT_EQ(hex, 0x10DEu);
  EXPECT_FALSE(lg::ParseHexNumber("0x\n", 3, hex));
  std::int64_t numa = 0;
  EXPECT_TRUE(lg::ParseSignedDecimal("-1\n", 3, numa));
  EXPECT_EQ(numa, -1);
  EXPECT_FALSE(lg::ParseSignedDecimal("1a\n", 3, numa));

  // pp_dpm_sclk as amdgpu prints it: the discrete levels, and the deep-sleep
  // line first when the clock is below the lowest level (smu_v13_0_6 on
  // MI300: "S:" then "0:" and "1:"; smu_cmn_print_dpm_clk_levels on RDNA:
  // "S:" then levels numbered from 1, each with a trailing space).
  const struct {
    const char* text;
    bool ok;
    std::uint32_t current, max;
  } clocks[] = {
      {"0: 500Mhz\n1: 1500Mhz *\n2: 2000Mhz\n", true, 1500, 2000},
      {"S: 35Mhz *\n0: 500Mhz\n1: 2100Mhz\n", true, 35, 2100},
      {"S: 0Mhz *\n0: 500Mhz\n1: 2210Mhz\n", true, 0, 2210},
      {"S: 12Mhz *\n1: 500Mhz \n2: 2482Mhz \n", true, 12, 2482},
      {"0: 500Mhz \n1: 1800Mhz *\n2: 2482Mhz \n", true, 1800, 2482},
      {"0: 500Mhz\n1: 1500Mhz\n", false, 0, 0},   // no mark
      {"S: 35Mhz *\n", false, 0, 0},              // no numbered level
      {"SS: 35Mhz *\n0: 500Mhz\n", false, 0, 0},  // one letter only: no mark
  };
  for (const auto& c : clocks) {
    SCOPED_TRACE(c.text);
    std::uint32_t current = 99, max = 99;
    ASSERT_EQ(lg::ParseDpmClock(c.text, std::strlen(c.text), current, max), c.ok);
    if (c.ok) {
      EXPECT_EQ(current, c.current);
      EXPECT_EQ(max, c.max);
    }
  }

  const char uevent[] = "DRIVER=amdgpu\nPCI_SLOT_NAME=0000:03:00.0\n";
  std::size_t n = 0;
  const char* slot = lg::UeventValue(uevent, sizeof(uevent) - 1, "PCI_SLOT_NAME", n);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(std::string(slot, n), "0000:03:00.0");
  EXPECT_EQ(lg::UeventValue(uevent, sizeof(uevent) - 1, "PCI_ID", n), nullptr);
}

TEST(EngineNames, MapToNodeEngineTypes) {
  const struct {
    const char* name;
    lg::EngineType type;
  } cases[] = {
      {"gfx", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_3D},
      {"render", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_3D},
      {"rcs", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_3D},
      {"dec", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_VIDEO_DECODE},
      {"video", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_VIDEO_DECODE},
      {"vcs", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_VIDEO_DECODE},
      {"enc", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_VIDEO_ENCODE},
      {"dma", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_COPY},
      {"copy", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_COPY},
      {"bcs", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_COPY},
      {"video-enhance", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_VIDEO_PROCESSING},
      {"vecs", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_VIDEO_PROCESSING},
      {"compute", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_OTHER},
      {"jpeg", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_OTHER},
      {"ccs", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_OTHER},
      {"enc_1", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_OTHER},
      {"Gfx", zelkplat::d3dkmt::DXGK_ENGINE_TYPE_OTHER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lg::EngineTypeOfName(c.name, std::strlen(c.name)), c.type);
  }
}

TEST(Descriptions, VendorThenProductOrDeviceId) {
  // The product name is passed with its length, 16 characters, and follows the vendor's name after
  // a space.
  EXPECT_EQ(lg::DescribeDevice(0x10DE, 0x2684, "GeForce RTX 4090", 16), "NVIDIA GeForce RTX 4090");
  // Without a product name the device id takes its place, as 0x and four uppercase hex digits.
  EXPECT_EQ(lg::DescribeDevice(0x1002, 0x744C, nullptr, 0), "AMD 0x744C");
  EXPECT_EQ(lg::DescribeDevice(0x8086, 0x46A6, "", 0), "Intel 0x46A6");
  // A vendor id without a known name is printed in the same hex form, so the description is never
  // left without a vendor part.
  EXPECT_EQ(lg::DescribeDevice(0x1AF4, 0x1050, nullptr, 0), "0x1AF4 0x1050");
}

}  // namespace
