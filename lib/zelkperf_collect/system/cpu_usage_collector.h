// Per-core load and frequency (classes 107, 8, 100 and power level 46) and the
// processor share of registered processes (process class 4).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include <mutex>
#include <vector>

#include "base/flat_map.h"
#include "base/native_calls.h"
#include "platform/nt_records.h"
#include "base/ref_count_buf.h"
#include "platform/win32_api.h"

namespace zelkperf {

struct CoreSample {
  std::uint32_t usage_percent = 0;
  std::uint32_t max_mhz = 0;
  std::uint32_t current_mhz = 0;
};

// Processor group -> that group's logical processors, in order.
using CoreSampleMap = zelkbase::utils::FlatMap<std::uint32_t, std::vector<CoreSample>>;
// PID -> percent of the whole machine: 16 bytes a process in the history.
using ProcessCpuMap = zelkbase::utils::FlatMap<std::uint32_t, double>;

struct ProcessTimesRecord {
  zelkplat::nt::KERNEL_USER_TIMES times{};
  std::uint64_t wall_clock = 0;  // FILETIME value, 100 ns since 1601
};

// Appends the active processor count of each group (class 107); false on
// failure, with out unchanged. status, when given, gets the failing call's
// status (success when the call succeeded but its record did not check).
bool QueryProcessorGroups(std::vector<std::uint8_t>& out, NTSTATUS* status = nullptr);

// The active logical processors of all processor groups: the sum over class
// 107's groups, else GetActiveProcessorCount(ALL_PROCESSOR_GROUPS), else
// dwNumberOfProcessors. Never 0.
std::uint32_t ActiveProcessorCount();

class CpuUsageCollector {
 public:
  // The process and clock calls the collector makes; tests replace them to
  // count handles and to set the wall clock.
  struct ProcessCalls {
    HANDLE (*open_process)(DWORD access, BOOL inherit, DWORD pid);
    BOOL (*close_handle)(HANDLE handle);
    void (*system_time_as_file_time)(LPFILETIME time);
  };
  static ProcessCalls PlatformProcessCalls();

  CpuUsageCollector();
  explicit CpuUsageCollector(const ProcessCalls& calls_);
  ~CpuUsageCollector();
  CpuUsageCollector(const CpuUsageCollector&) = delete;
  CpuUsageCollector& operator=(const CpuUsageCollector&) = delete;

  // Opens the process (0x1400 access) and keeps its handle; a process that
  // cannot be opened is silently never sampled. A second registration of a
  // PID closes and replaces the first handle.
  void RegisterProcess(std::uint32_t pid);
  // Closes and forgets one handle; an unknown PID is ignored.
  void UnregisterProcess(std::uint32_t pid);
  // Closes and forgets every handle (Stop).
  void ClearProcesses();
  // The processes it holds a handle to; any thread.
  std::size_t ProcessCount();
  // One step: per-core load and frequency, then per-process shares. Called by
  // one thread at a time (the host at Start, then the worker). With stop,
  // the per-process step looks at it before each process and, once it is
  // set, ends there: the step's readings are dropped (the last complete
  // step stays the one the next compares with) and false is returned.
  bool Sample(const std::atomic<bool>* stop = nullptr);
  // Replaces out with the last share of each process read so far (percent of
  // the whole machine, 0.0 on a first reading, may exceed 100).
  void GetProcessCpuUsage(ProcessCpuMap& out);
  // Appends the per-core results under their group index; out stays empty
  // until two steps have been taken.
  void GetCoreSamples(CoreSampleMap& out);
  // The last of its native calls that failed (classes 107, 8 and 100, power
  // level 46, process times, OpenProcess with its last error); any thread.
  zelkbase::native::CallFailure LastFailure();

 private:
  using BufferRef = zelkbase::utils::RefPtr<zelkbase::utils::CRefCountBuf>;
  using BufferList = std::vector<BufferRef>;
  enum class Query : std::uint8_t { kTimes, kPower, kDistribution };

  void SampleCores();
  bool SampleProcessesLocked(const std::atomic<bool>* stop);
  bool FillBuffers(BufferList& list, Query query);
  bool EnsureResults(std::size_t group_count);
  bool ComputeLoad(const BufferList& old_set, const BufferList& new_set);
  bool CopyPower();
  bool ComputeFrequency(const BufferList& old_set, const BufferList& new_set);

  ProcessCalls calls_;
  std::uint8_t buffer_index_ = 1;
  std::uint32_t processor_count_ = 0;  // ActiveProcessorCount(), the divisor of every share
  BufferList processor_times_[2];
  BufferList power_buffers_;
  BufferList distribution_[2];
  std::vector<std::vector<CoreSample>> core_results_;
  // The last step's readings, and this step's in the making: the two swap
  // after every step and keep their room, so a step allocates nothing.
  zelkbase::utils::FlatMap<std::uint32_t, ProcessTimesRecord> previous_times_;
  zelkbase::utils::FlatMap<std::uint32_t, ProcessTimesRecord> current_times_;
  zelkbase::utils::FlatMap<std::uint32_t, HANDLE> process_handles_;
  ProcessCpuMap last_usage_;
  std::mutex lock_;
  zelkbase::native::FailureRecord failures_;

  void NoteFailure(const char* call, std::uint32_t status);
};

}  // namespace zelkperf
