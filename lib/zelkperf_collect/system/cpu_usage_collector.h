// Per-core load and frequency (classes 107, 8, 100 and power level 46) and the
// processor share of registered processes (process class 4).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "base/nt_records.h"
#include "base/ref_count_buf.h"
#include "platform/win32_api.h"

namespace zelkperf {

struct CoreSample {
  std::uint32_t usage_percent = 0;
  std::uint32_t max_mhz = 0;
  std::uint32_t current_mhz = 0;
};

// Processor group -> that group's logical processors, in order.
using CoreSampleMap = std::map<std::uint32_t, std::vector<CoreSample>>;
// PID -> percent of the whole machine.
using ProcessCpuMap = std::map<std::uint32_t, double>;

struct ProcessTimesRecord {
  zelkbase::nt::KERNEL_USER_TIMES times{};
  std::uint64_t wall_clock = 0;  // FILETIME value, 100 ns since 1601
};

// Appends the active processor count of each group; false on failure.
bool QueryProcessorGroups(std::vector<std::uint8_t>& out);

class CpuUsageCollector {
 public:
  CpuUsageCollector();
  ~CpuUsageCollector();
  CpuUsageCollector(const CpuUsageCollector&) = delete;
  CpuUsageCollector& operator=(const CpuUsageCollector&) = delete;

  void RegisterProcess(std::uint32_t pid);
  void UnregisterProcess(std::uint32_t pid);
  void ClearProcesses();
  // One step: per-core load and frequency, then per-process shares.
  void Sample();
  void GetProcessCpuUsage(ProcessCpuMap& out);
  void GetCoreSamples(CoreSampleMap& out);

 private:
  using BufferList = std::vector<zelkbase::utils::RefPtr<zelkbase::utils::CRefCountBuf>>;

  void SampleCores();
  void SampleProcessesLocked();
  bool EnsureResults(std::size_t group_count);
  bool ComputeLoad(const BufferList& old_set, const BufferList& new_set);
  bool CopyPower();
  bool ComputeFrequency(const BufferList& old_set, const BufferList& new_set);

  std::uint8_t buffer_index = 1;
  std::uint32_t processor_count = 0;
  BufferList processor_times[2];
  BufferList power_buffers;
  BufferList distribution[2];
  std::vector<std::vector<CoreSample>> core_results;
  std::map<std::uint32_t, ProcessTimesRecord> previous_times;
  std::map<std::uint32_t, HANDLE> process_handles;
  std::map<std::uint32_t, double> last_usage;
  std::mutex lock;
};

}  // namespace zelkperf
