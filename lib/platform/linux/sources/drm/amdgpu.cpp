// amdgpu: engines gfx, compute, dma, dec, enc and jpeg; local memory and its
// use in mem_info_vram_total and mem_info_vram_used; the device's own busy
// share of the 3D engine in gpu_busy_percent; the clock levels of
// pp_dpm_sclk; the "edge" sensor, else "junction".
#include <algorithm>
#include <cstring>

#include "platform/linux/sources/drm/devices.h"
#include "platform/linux/sources/drm/driver.h"
#include "platform/linux/toolkit/proc_sys.h"

namespace zelkplat::linux_layer::internal {
namespace {

const DrmEngine kEngines[] = {
    {"gfx", d3dkmt::DXGK_ENGINE_TYPE_3D},           {"compute", d3dkmt::DXGK_ENGINE_TYPE_OTHER},
    {"dma", d3dkmt::DXGK_ENGINE_TYPE_COPY},         {"dec", d3dkmt::DXGK_ENGINE_TYPE_VIDEO_DECODE},
    {"enc", d3dkmt::DXGK_ENGINE_TYPE_VIDEO_ENCODE}, {"jpeg", d3dkmt::DXGK_ENGINE_TYPE_OTHER},
};

// ip_discovery/die/<die>/<hw id>/<instance>/major, where hw id 12 is the
// video block (UVD, later VCN); 0 when the device has no such tree.
std::uint32_t VideoCoreMajor(const std::string& device_dir) {
  const std::string dies = device_dir + "/ip_discovery/die";
  std::int64_t highest = 0;
  for (const std::string& die : ListDirectory(dies.c_str())) {
    const std::string block = dies + "/" + die + "/12";
    for (const std::string& instance : ListDirectory(block.c_str())) {
      std::int64_t major = 0;
      if (ReadSignedDecimalFile((block + "/" + instance + "/major").c_str(), major) && major > highest) highest = major;
    }
  }
  return static_cast<std::uint32_t>(std::min<std::int64_t>(highest, 0xFFFFFFFF));
}

const char* const kTemperatureLabels[] = {"edge", "junction", nullptr};

void FindMemory(GpuDevice& d) {
  std::int64_t bytes = 0;
  if (ReadSignedDecimalFile((d.device_dir + "/mem_info_vram_total").c_str(), bytes) && bytes > 0) {
    d.vram_total_bytes = static_cast<std::uint64_t>(bytes);
    if (DeviceFileExists(d.device_dir + "/mem_info_vram_used")) d.vram_used_path = d.device_dir + "/mem_info_vram_used";
  }
}

bool FindClock(GpuDevice& d) {
  if (!DeviceFileExists(d.device_dir + "/pp_dpm_sclk")) return false;
  d.clock_source = ClockSource::kDpmTable;
  d.clock_path = d.device_dir + "/pp_dpm_sclk";
  return true;
}

void Discover(GpuDevice& d) {
  // VCN 4 and later run encode and decode on one queue, which amdgpu files
  // under "enc"; most of that work is decode.
  if (VideoCoreMajor(d.device_dir) >= 4) {
    const int enc = d.nodes.Find("enc", 3);
    if (enc >= 0) d.nodes.types[enc] = d3dkmt::DXGK_ENGINE_TYPE_VIDEO_DECODE;
  }
  if (DeviceFileExists(d.device_dir + "/gpu_busy_percent")) d.busy_percent_path = d.device_dir + "/gpu_busy_percent";
}

}  // namespace

const DrmDriver kAmdgpuDriver = {"amdgpu",           kEngines,         sizeof(kEngines) / sizeof(kEngines[0]),
                                 kTemperatureLabels, FindMemory,       FindClock,
                                 Discover,           ReadVramUsedFile, nullptr};

}  // namespace zelkplat::linux_layer::internal
