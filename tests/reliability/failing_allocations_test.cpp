// Allocations that fail at random while the platform layer walks /proc and
// /sys: whatever fails, every descriptor it opened is closed again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "zelkperf_collect/disk/disk_monitor.h"
#include "zelkperf_collect/process/process_snapshot.h"
#include "zelkperf_collect/system/system_memory_monitor.h"
#include "reliability.h"

namespace {

// While set on a thread, about one in `t_fail_one_in` of its allocations fails.
thread_local unsigned t_fail_one_in = 0;
thread_local std::minstd_rand t_random{12345};

void* Allocate(std::size_t size) {
  if (t_fail_one_in != 0 && t_random() % t_fail_one_in == 0) throw std::bad_alloc();
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace zelkperf {
namespace {

// The processes, drives, disks and memory, each queried once.
void QueryEverything() {
  std::vector<ProcessInfo> processes;
  QueryAllProcesses(processes);
  DiskMonitor disks;
  std::vector<DriveInfo> drives;
  disks.ListDrives(drives);
  disks.Update();
  SystemMemoryMonitor memory;
  memory.Init();
  memory.Update();
}

TEST(FailingAllocationsMachine, LeaveNoDescriptorOpen) {
  // Built once with memory to spare: what lasts for the library's life.
  QueryEverything();
  const int open_before = zelktest::CountOpenDescriptors();
  ASSERT_GT(open_before, 0);
  int failed = 0;
  const int rounds = zelktest::Scaled(300);
  for (const unsigned one_in : {3u, 10u, 50u}) {
    for (int i = 0; i < rounds; ++i) {
      t_fail_one_in = one_in;
      try {
        QueryEverything();
      } catch (const std::bad_alloc&) {
        ++failed;
      }
      t_fail_one_in = 0;
    }
  }
  EXPECT_GT(failed, 0) << "no allocation failed: the test tried nothing";
  EXPECT_EQ(zelktest::CountOpenDescriptors(), open_before);
}

}  // namespace
}  // namespace zelkperf
