#include "platform/linux/sources/drm/queries.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zelkplat::linux_layer::internal {
namespace {

int OpenNode(const char* node) {
  char path[64];
  if (std::snprintf(path, sizeof(path), "/dev/dri/%s", node) >= static_cast<int>(sizeof(path))) return -1;
  return ::open(path, O_RDWR | O_CLOEXEC);
}

int IoctlNode(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ::ioctl(fd, request, arg);
  } while (r == -1 && errno == EINTR);
  return r == -1 ? -1 : 0;
}

void CloseFd(int fd) { ::close(fd); }

bool HasCapability(unsigned bit) {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[bit / 32].effective & (1u << (bit % 32))) != 0;
}

// The drivers count other clients' memory for CAP_PERFMON or CAP_SYS_ADMIN.
bool CanAccount() { return HasCapability(38 /* CAP_PERFMON */) || HasCapability(CAP_SYS_ADMIN); }

const DrmNodeCalls kSystemNodeCalls{OpenNode, IoctlNode, CloseFd, CanAccount};

std::atomic<const DrmNodeCalls*> g_node_calls{&kSystemNodeCalls};

// Room for the answer of a device with many regions; an answer that needs
// more is left unread.
constexpr std::size_t kAnswerBytes = 2048;

}  // namespace

bool XeLocalMemory(const unsigned char* answer, std::size_t size, std::uint64_t& total, std::uint64_t& used) {
  if (size < sizeof(XeQueryMemRegions)) return false;
  XeQueryMemRegions head;
  std::memcpy(&head, answer, sizeof(head));
  if (head.num_mem_regions > (size - sizeof(head)) / sizeof(XeMemRegion)) return false;
  bool any = false;
  total = used = 0;
  for (std::uint32_t i = 0; i < head.num_mem_regions; ++i) {
    XeMemRegion r;
    std::memcpy(&r, answer + sizeof(head) + i * sizeof(XeMemRegion), sizeof(r));
    if (r.mem_class != kXeMemClassVram) continue;
    any = true;
    // Sizes that do not add up in 64 bits are no answer (a garbled record).
    if (__builtin_add_overflow(total, r.total_size, &total) || __builtin_add_overflow(used, r.used, &used)) {
      return false;
    }
  }
  return any && total > 0;
}

bool I915LocalMemory(const unsigned char* answer, std::size_t size, std::uint64_t& total, std::uint64_t& used) {
  if (size < sizeof(I915QueryMemoryRegions)) return false;
  I915QueryMemoryRegions head;
  std::memcpy(&head, answer, sizeof(head));
  if (head.num_regions > (size - sizeof(head)) / sizeof(I915MemoryRegionInfo)) return false;
  bool any = false;
  total = used = 0;
  for (std::uint32_t i = 0; i < head.num_regions; ++i) {
    I915MemoryRegionInfo r;
    std::memcpy(&r, answer + sizeof(head) + i * sizeof(I915MemoryRegionInfo), sizeof(r));
    if (r.memory_class != kI915MemoryClassDevice) continue;
    any = true;
    const std::uint64_t region_used = r.unallocated_size < r.probed_size ? r.probed_size - r.unallocated_size : 0;
    // Each region's used part is within its size, so used stays within total
    // unless the sizes do not add up in 64 bits: then there is no answer.
    if (__builtin_add_overflow(total, r.probed_size, &total) || __builtin_add_overflow(used, region_used, &used)) {
      return false;
    }
  }
  return any && total > 0;
}

namespace {

// Opens the render node through the slot, runs the driver's query into
// answer and closes the node again. The drivers give a used figure only to a
// process that may account: without the privilege xe gives 0 and i915 the
// whole size as unallocated, neither a figure of use.
template <class Query>
bool QueryNode(const char* render_node, bool& has_used, Query&& query) {
  const DrmNodeCalls& calls = NodeCalls();
  has_used = false;
  const int fd = calls.open(render_node);
  if (fd < 0) return false;
  alignas(8) unsigned char answer[kAnswerBytes];
  std::memset(answer, 0, sizeof(answer));
  const bool ok = query(calls, fd, answer);
  calls.close(fd);
  if (ok) has_used = calls.can_account();
  return ok;
}

}  // namespace

bool XeQueryLocalMemory(const char* render_node, std::uint64_t& total, bool& has_used, std::uint64_t& used) {
  return QueryNode(render_node, has_used, [&](const DrmNodeCalls& calls, int fd, unsigned char(&answer)[kAnswerBytes]) {
    XeDeviceQuery q{};
    q.query = kXeQueryMemRegions;
    if (calls.ioctl(fd, kXeIoctlDeviceQuery, &q) != 0 || q.size == 0 || q.size > sizeof(answer)) {
      return false;
    }
    q.data = reinterpret_cast<std::uintptr_t>(answer);
    const std::size_t size = q.size;
    return calls.ioctl(fd, kXeIoctlDeviceQuery, &q) == 0 && XeLocalMemory(answer, size, total, used);
  });
}

bool I915QueryLocalMemory(const char* render_node, std::uint64_t& total, bool& has_used, std::uint64_t& used) {
  return QueryNode(render_node, has_used, [&](const DrmNodeCalls& calls, int fd, unsigned char(&answer)[kAnswerBytes]) {
    I915QueryItem item{};
    item.query_id = kI915QueryMemoryRegions;
    I915Query q{1, 0, reinterpret_cast<std::uintptr_t>(&item)};
    // The kernel puts the length needed, or a negative error, into the item.
    if (calls.ioctl(fd, kI915IoctlQuery, &q) != 0 || item.length <= 0 ||
        static_cast<std::size_t>(item.length) > sizeof(answer)) {
      return false;
    }
    item.data_ptr = reinterpret_cast<std::uintptr_t>(answer);
    const auto size = static_cast<std::size_t>(item.length);
    return calls.ioctl(fd, kI915IoctlQuery, &q) == 0 && item.length > 0 && I915LocalMemory(answer, size, total, used);
  });
}

void SetDrmNodeCallsForTesting(const DrmNodeCalls* calls) {
  g_node_calls.store(calls != nullptr ? calls : &kSystemNodeCalls, std::memory_order_release);
}

const DrmNodeCalls& NodeCalls() { return *g_node_calls.load(std::memory_order_acquire); }

}  // namespace zelkplat::linux_layer::internal
