// Every sampler over native calls that answer with fuzzed bytes: the group
// list (class 107), processor times (class 8), the frequency distribution
// (class 100), power level 46, memory and disk figures (classes 0, 2, 21),
// the process list (class 5) and process times. Each answer is taken from
// the input in turn: a kind byte (fail, length mismatch, success), a 16-bit
// length, and that many bytes.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/native_calls.h"
#include "platform/nt_records.h"
#include "zelkperf_collect/disk/disk_monitor.h"
#include "zelkperf_collect/process/process_snapshot.h"
#include "zelkperf_collect/system/cpu_usage_collector.h"
#include "zelkperf_collect/system/system_memory_monitor.h"

namespace {

using namespace zelkplat::nt;

const std::uint8_t* g_data = nullptr;
std::size_t g_left = 0;

NTSTATUS Answer(PVOID buffer, ULONG length, ULONG* returned_length) {
  if (g_left < 3) return static_cast<NTSTATUS>(0xC0000001u);
  const std::uint8_t kind = g_data[0];
  std::size_t n = static_cast<std::size_t>(g_data[1]) | static_cast<std::size_t>(g_data[2]) << 8;
  g_data += 3;
  g_left -= 3;
  n = std::min(n, g_left);
  const std::uint8_t* bytes = g_data;
  g_data += n;
  g_left -= n;
  switch (kind % 4) {
    case 0: return static_cast<NTSTATUS>(0xC0000001u);
    case 1:
      if (returned_length != nullptr) *returned_length = static_cast<ULONG>(n) * 16;
      return kStatusInfoLengthMismatch;
    default: {
      const std::size_t copied = buffer != nullptr ? std::min<std::size_t>(n, length) : 0;
      if (copied > 0) std::memcpy(buffer, bytes, copied);
      if (returned_length != nullptr) {
        // Sometimes the length the call claims, sometimes what it wrote.
        *returned_length = (kind & 4) != 0 ? length : static_cast<ULONG>(copied);
      }
      return kStatusSuccess;
    }
  }
}

NTSTATUS System(ULONG, PVOID buffer, ULONG length, ULONG* returned) { return Answer(buffer, length, returned); }
NTSTATUS SystemEx(ULONG, PVOID, ULONG, PVOID buffer, ULONG length, ULONG* returned) {
  return Answer(buffer, length, returned);
}
NTSTATUS Process(HANDLE, ULONG, PVOID buffer, ULONG length, ULONG* returned) {
  return Answer(buffer, length, returned);
}
NTSTATUS Power(ULONG, PVOID, ULONG, PVOID output, ULONG length) { return Answer(output, length, nullptr); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_data = data;
  g_left = size;
  zelkbase::native::Slots() = zelkbase::native::NativeCallSlots{&System, &SystemEx, &Process, &Power};
  {
    std::vector<std::uint8_t> groups;
    zelkperf::QueryProcessorGroups(groups);
    zelkperf::CpuUsageCollector cpu;
    cpu.RegisterProcess(static_cast<std::uint32_t>(::getpid()));
    for (int i = 0; i < 3; ++i) cpu.Sample();
    zelkperf::CoreSampleMap cores;
    cpu.GetCoreSamples(cores);
    zelkperf::ProcessCpuMap processes;
    cpu.GetProcessCpuUsage(processes);

    zelkperf::SystemMemoryMonitor memory;
    memory.Init();
    memory.Update();
    memory.Update();
    zelkperf::SystemMemorySample m{};
    memory.GetSample(m);

    zelkperf::DiskMonitor disk;
    disk.Update();
    disk.Update();
    zelkperf::DiskSample d{};
    disk.GetSample(d);

    std::vector<zelkperf::ProcessInfo> list;
    zelkperf::QueryAllProcesses(list);
  }
  zelkbase::native::Slots() = zelkbase::native::PlatformSlots();
  return 0;
}
