// The ioctl records of the drivers that answer queries on their render node:
// the memory regions of an xe or i915 device. The calls go through a
// process-wide slot, so that tests answer them as a machine would; the kernel
// is asked only through it. (Engine busyness through a driver's perf PMU is
// in perf_events.h.)
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelkplat::linux_layer::internal {

// --- xe: DRM_IOCTL_XE_DEVICE_QUERY (uapi drm/xe_drm.h, which Debian 12's
// headers lack; the layouts are the uapi's, fixed by its compatibility rule).
struct XeDeviceQuery {
  std::uint64_t extensions;
  std::uint32_t query;  // kXeQueryMemRegions
  std::uint32_t size;   // 0 asks for the size needed
  std::uint64_t data;   // user pointer to the answer
  std::uint64_t reserved[2];
};
static_assert(sizeof(XeDeviceQuery) == 40, "drm_xe_device_query");

struct XeMemRegion {
  std::uint16_t mem_class;  // kXeMemClassVram for device memory
  std::uint16_t instance;
  std::uint32_t min_page_size;
  std::uint64_t total_size;
  std::uint64_t used;  // 0 without CAP_PERFMON
  std::uint64_t cpu_visible_size;
  std::uint64_t cpu_visible_used;
  std::uint64_t reserved[6];
};
static_assert(sizeof(XeMemRegion) == 88, "drm_xe_mem_region");

struct XeQueryMemRegions {  // followed by num_mem_regions XeMemRegion
  std::uint32_t num_mem_regions;
  std::uint32_t pad;
};
static_assert(sizeof(XeQueryMemRegions) == 8, "drm_xe_query_mem_regions");

constexpr std::uint32_t kXeQueryMemRegions = 1;
constexpr std::uint16_t kXeMemClassVram = 1;

// --- i915: DRM_IOCTL_I915_QUERY with DRM_I915_QUERY_MEMORY_REGIONS.
struct I915QueryItem {
  std::uint64_t query_id;  // kI915QueryMemoryRegions
  std::int32_t length;     // 0 asks for the length needed
  std::uint32_t flags;
  std::uint64_t data_ptr;
};
static_assert(sizeof(I915QueryItem) == 24, "drm_i915_query_item");

struct I915Query {
  std::uint32_t num_items;
  std::uint32_t flags;
  std::uint64_t items_ptr;
};
static_assert(sizeof(I915Query) == 16, "drm_i915_query");

struct I915MemoryRegionInfo {
  std::uint16_t memory_class;  // kI915MemoryClassDevice for device memory
  std::uint16_t memory_instance;
  std::uint32_t rsvd0;
  std::uint64_t probed_size;
  std::uint64_t unallocated_size;  // equals probed_size without CAP_PERFMON
  std::uint64_t rsvd1[8];
};
static_assert(sizeof(I915MemoryRegionInfo) == 88, "drm_i915_memory_region_info");

struct I915QueryMemoryRegions {  // followed by num_regions I915MemoryRegionInfo
  std::uint32_t num_regions;
  std::uint32_t rsvd[3];
};
static_assert(sizeof(I915QueryMemoryRegions) == 16, "drm_i915_query_memory_regions");

constexpr std::uint64_t kI915QueryMemoryRegions = 4;
constexpr std::uint16_t kI915MemoryClassDevice = 1;

// DRM_IOWR(DRM_COMMAND_BASE + nr, record): direction both, type 'd'.
constexpr unsigned long DrmIowr(unsigned nr, std::size_t size) {
  return (3ul << 30) | (static_cast<unsigned long>(size) << 16) | (0x64ul << 8) | (0x40ul + nr);
}
constexpr unsigned long kXeIoctlDeviceQuery = DrmIowr(0x00, sizeof(XeDeviceQuery));
constexpr unsigned long kI915IoctlQuery = DrmIowr(0x39, sizeof(I915Query));

// Device-local memory in the two answers: the sum of the device-class
// regions, and of what is in use there. False when the answer is truncated or
// names no device memory.
bool XeLocalMemory(const unsigned char* answer, std::size_t size, std::uint64_t& total, std::uint64_t& used);
bool I915LocalMemory(const unsigned char* answer, std::size_t size, std::uint64_t& total, std::uint64_t& used);

// The kernel calls, as a slot. open takes the /dev/dri name ("renderD128")
// and gives a descriptor or -1; ioctl gives 0 or -1; can_account says whether
// this process may read other clients' use (CAP_PERFMON or CAP_SYS_ADMIN),
// without which the drivers give no used figure.
struct DrmNodeCalls {
  int (*open)(const char* node);
  int (*ioctl)(int fd, unsigned long request, void* arg);
  void (*close)(int fd);
  bool (*can_account)();
};

// A device's local memory from its render node (xe's or i915's region
// query): total and, when this process may account, used (has_used). False
// when the driver answers nothing. Uses only the stack: it may run every tick.
bool XeQueryLocalMemory(const char* render_node, std::uint64_t& total, bool& has_used, std::uint64_t& used);
bool I915QueryLocalMemory(const char* render_node, std::uint64_t& total, bool& has_used, std::uint64_t& used);

// Internal test seam (not exported): replaces the kernel calls; null
// restores them. Set while no sampler runs.
void SetDrmNodeCallsForTesting(const DrmNodeCalls* calls);

const DrmNodeCalls& NodeCalls();

}  // namespace zelkplat::linux_layer::internal
