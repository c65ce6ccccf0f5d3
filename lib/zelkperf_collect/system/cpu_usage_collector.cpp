/*
 * Measures the load and frequency of each core and the CPU share of each registered process.
 * Sample runs one step: SampleCores queries the kernel into one of two buffer sets and works out
 * the change from the other, then SampleProcessesLocked compares each process's times with those
 * of the step before. Loads and shares therefore need two steps before they mean anything. lock_
 * guards the process handles, the time records and the results, which the getters copy out; the
 * core buffers are filled without it, so steps must not run at the same time.
 */
#include "zelkperf_collect/system/cpu_usage_collector.h"

#include <cstring>

#include "base/native_calls.h"
#include "zelkperf_collect/process/process_tables.h"

namespace zelkperf {

using zelkbase::utils::CRefCountBuf;
using namespace zelkplat::nt;

namespace {

// Serves as the distance between two processors' records and as the buffer room per processor: a
// group of 8 takes 384 bytes here and 192 bytes of power records.
constexpr std::uint32_t kTimesRecordSize = 48;  // SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION
constexpr std::uint32_t kPowerRecordSize = 24;  // PROCESSOR_POWER_INFORMATION
constexpr std::uint8_t kRecordAlignment = 16;
constexpr std::uint8_t kSystemInformationAlignment = 8;
constexpr DWORD kProcessOpenAccess = PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION;

// These three fill the call table that PlatformProcessCalls returns; the constructor also accepts
// a table with other functions.
HANDLE PlatformOpenProcess(DWORD access, BOOL inherit, DWORD pid) { return OpenProcess(access, inherit, pid); }
BOOL PlatformCloseHandle(HANDLE handle) { return CloseHandle(handle); }
void PlatformSystemTime(LPFILETIME time) { GetSystemTimeAsFileTime(time); }

// Narrows modulo 65536, so a list of 65536 entries would count as 0, which the callers refuse.
std::uint16_t Count16(std::size_t n) { return static_cast<std::uint16_t>(n); }

// now - then of two 64-bit counters, taken modulo 2^64 as a signed step: a
// record of garbage must not overflow the subtraction.
template <class T>
double Delta(T now, T then) {
  // The unsigned subtraction wraps without undefined behaviour, and the signed cast then gives
  // back the direction: 5 now and 8 before yield -3.
  return static_cast<double>(
      static_cast<std::int64_t>(static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(then)));
}

// The five times of a class 8 record, in the order the load reads them.
constexpr std::size_t kTimeFields[5] = {
    offsetof(SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION, IdleTime),
    offsetof(SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION, KernelTime),
    offsetof(SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION, UserTime),
    offsetof(SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION, DpcTime),
    offsetof(SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION, InterruptTime),
};

}  // namespace

// Appends the active processor count of each group to out, in group order, and leaves out
// untouched when it returns false. The first query only asks for the size, the second fetches the
// data. failure receives the status of the last query; it stays at success when the answer was
// merely unusable, so a caller can tell a refused call from odd data.
bool QueryProcessorGroups(std::vector<std::uint8_t>& out, NTSTATUS* failure) {
  NTSTATUS ignored = kStatusSuccess;
  NTSTATUS& failed = failure != nullptr ? *failure : ignored;
  ULONG relation = kRelationGroup;
  ULONG needed = 0;
  NTSTATUS status = ZBZwQuerySystemInformationEx(kSystemLogicalProcessorAndGroupInformation, &relation,
                                                 sizeof(relation), nullptr, 0, &needed);
  // A length mismatch is the expected answer to a query without a buffer, so it is not passed on
  // as a failure.
  failed = status == kStatusInfoLengthMismatch ? kStatusSuccess : status;
  if (status != kStatusInfoLengthMismatch || needed == 0) return false;
  auto buffer = CRefCountBuf::CreateAligned(needed, kSystemInformationAlignment);
  if (!buffer) return false;
  std::memset(buffer->GetData(), 0, buffer->GetSize());
  ULONG returned = 0;
  status = ZBZwQuerySystemInformationEx(kSystemLogicalProcessorAndGroupInformation, &relation, sizeof(relation),
                                        buffer->GetData(), buffer->GetSize(), &returned);
  failed = status;
  // The size can change between the two calls; an answer of another length than the one asked for
  // is dropped.
  if (status != kStatusSuccess || returned != buffer->GetSize()) return false;

  const std::uint8_t* data = buffer->GetData();
  const std::uint32_t size = buffer->GetSize();
  // The header has to be present before its fields are loaded.
  if (size < slpi::kGroupInfo) return false;
  const ULONG entry_size = LoadAt<ULONG>(data, slpi::kSize);
  const USHORT groups = LoadAt<USHORT>(data, slpi::kActiveGroupCount);
  if (size < entry_size || groups == 0) return false;
  // Every group record read must lie inside the bytes returned.
  if (slpi::kGroupInfo + static_cast<std::size_t>(groups) * slpi::kGroupInfoSize > size) return false;
  for (USHORT g = 0; g < groups; ++g) {
    out.push_back(
        LoadAt<std::uint8_t>(data, slpi::kGroupInfo + g * slpi::kGroupInfoSize + slpi::kGroupActiveProcessorCount));
  }
  return true;
}

CpuUsageCollector::ProcessCalls CpuUsageCollector::PlatformProcessCalls() {
  return ProcessCalls{&PlatformOpenProcess, &PlatformCloseHandle, &PlatformSystemTime};
}

CpuUsageCollector::CpuUsageCollector() : CpuUsageCollector(PlatformProcessCalls()) {}

// The processor count is read once here and stays the divisor of every process share for the life
// of the object.
CpuUsageCollector::CpuUsageCollector(const ProcessCalls& process_calls) : calls_(process_calls) {
  processor_count_ = ActiveProcessorCount();
}

std::uint32_t ActiveProcessorCount() {
  // dwNumberOfProcessors counts the calling thread's processor group only: on
  // a machine of more than 64 logical processors a share of it would overstate
  // a process up to the number of groups. The groups of class 107 are the
  // ones the per-core line shows; GetActiveProcessorCount answers the same
  // where that query fails.
  std::vector<std::uint8_t> groups;
  if (QueryProcessorGroups(groups)) {
    std::uint32_t total = 0;
    for (const std::uint8_t n : groups) total += n;
    if (total != 0) return total;
  }
  // A result of 0 means that the call failed; the last resort below then counts the current group
  // only.
  const DWORD all = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  if (all != 0) return all;
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors;
}

// Closes the handles still registered, which this object owns.
CpuUsageCollector::~CpuUsageCollector() { ClearProcesses(); }

void CpuUsageCollector::NoteFailure(const char* call, std::uint32_t status) { failures_.Note(call, status); }

zelkbase::native::CallFailure CpuUsageCollector::LastFailure() { return failures_.Last(); }

// Opens the process before taking the lock, so a slow open does not hold up the getters or a
// running step. Registering a PID again closes the old handle and keeps the new one; if the open
// fails, an earlier registration stays in place.
void CpuUsageCollector::RegisterProcess(std::uint32_t pid) {
  // The limited right alone serves the times where the full one is refused.
  HANDLE handle = OpenProcessForQuery(calls_.open_process, kProcessOpenAccess, pid);
  if (handle == nullptr) {
    NoteFailure("OpenProcess", GetLastError());
    return;
  }
  std::lock_guard<std::mutex> guard(lock_);
  auto it = process_handles_.find(pid);
  if (it != process_handles_.end()) {
    calls_.close_handle(it->second);
    it->second = handle;
  } else {
    process_handles_.emplace(pid, handle);
  }
}

void CpuUsageCollector::UnregisterProcess(std::uint32_t pid) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = process_handles_.find(pid);
  if (it == process_handles_.end()) return;
  // Closed under the lock that a process step holds throughout, so no query can be using the
  // handle at this moment.
  calls_.close_handle(it->second);
  process_handles_.erase(it);
}

std::size_t CpuUsageCollector::ProcessCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return process_handles_.size();
}

void CpuUsageCollector::ClearProcesses() {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& entry : process_handles_) calls_.close_handle(entry.second);
  process_handles_.clear();
}

// SampleCores takes lock_ itself, and a std::mutex cannot be locked twice by one thread, so the
// guard comes after it. The result tells only whether the process step ran to its end; failed core
// queries do not show in it.
bool CpuUsageCollector::Sample(const std::atomic<bool>* stop) {
  SampleCores();
  std::lock_guard<std::mutex> guard(lock_);
  return SampleProcessesLocked(stop);
}

void CpuUsageCollector::GetProcessCpuUsage(ProcessCpuMap& out) {
  std::lock_guard<std::mutex> guard(lock_);
  out = last_usage_;
}

// Appends to the lists already in out, so a map that is not empty keeps its old samples in front
// of the new ones. Nothing is added before the results have been sized.
void CpuUsageCollector::GetCoreSamples(CoreSampleMap& out) {
  std::lock_guard<std::mutex> guard(lock_);
  for (std::size_t g = 0; g < core_results_.size(); ++g) {
    std::vector<CoreSample>& list = out[static_cast<std::uint32_t>(g)];
    list.insert(list.end(), core_results_[g].begin(), core_results_[g].end());
  }
}

// ---- per-core step ----

bool CpuUsageCollector::FillBuffers(BufferList& list, Query query) {
  // The buffers are allocated on the first successful pass and reused afterwards, so the group
  // layout found then is the one all later steps use.
  if (list.empty()) {
    std::vector<std::uint8_t> groups;
    NTSTATUS groups_status = kStatusSuccess;
    if (!QueryProcessorGroups(groups, &groups_status)) {
      if (!NtSuccess(groups_status)) NoteFailure("ZBZwQuerySystemInformationEx(107)", groups_status);
      return false;
    }
    // Built whole or not at all: a list cut short by a failed probe would
    // never match the group count again.
    BufferList created;
    created.reserve(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
      std::uint32_t size = 0;
      if (query == Query::kTimes) {
        size = kTimesRecordSize * groups[g];
      } else if (query == Query::kPower) {
        size = kPowerRecordSize * groups[g];
      } else {
        // The length of this answer is not worked out from the processor count but asked for,
        // group by group.
        USHORT group = static_cast<USHORT>(g);
        ULONG needed = 0;
        const NTSTATUS status = ZBZwQuerySystemInformationEx(kSystemProcessorPerformanceDistribution, &group,
                                                             sizeof(group), nullptr, 0, &needed);
        if (status != kStatusInfoLengthMismatch || needed == 0) {
          if (status != kStatusInfoLengthMismatch) NoteFailure("ZBZwQuerySystemInformationEx(100)", status);
          return false;
        }
        size = needed;
      }
      BufferRef buffer = CRefCountBuf::CreateAligned(size, kRecordAlignment);
      if (!buffer) return false;
      created.push_back(std::move(buffer));
    }
    list = std::move(created);
  }
  if (list.empty()) return false;
  for (std::size_t g = 0; g < list.size(); ++g) {
    CRefCountBuf* buffer = list[g].get();
    // Cleared before each query, so figures of an earlier step cannot be taken for new ones if the
    // call writes less than the whole buffer.
    std::memset(buffer->GetData(), 0, buffer->GetSize());
    USHORT group = static_cast<USHORT>(g);
    // This call reports no length, so its status is the only check, and the length test further
    // down is passed over.
    if (query == Query::kPower) {
      const NTSTATUS status =
          ZBZwPowerInformation(kProcessorInformationEx, &group, sizeof(group), buffer->GetData(), buffer->GetSize());
      if (status != kStatusSuccess) {
        NoteFailure("ZBZwPowerInformation(46)", status);
        return false;
      }
      continue;
    }
    const ULONG info_class =
        query == Query::kTimes ? kSystemProcessorPerformanceInformation : kSystemProcessorPerformanceDistribution;
    ULONG returned = 0;
    NTSTATUS status = ZBZwQuerySystemInformationEx(info_class, &group, sizeof(group), buffer->GetData(),
                                                   buffer->GetSize(), &returned);
    // Wine and Proton lack the group-wise form of class 8 but answer the
    // one-group form, which is the whole machine when there is one group.
    if (query == Query::kTimes && list.size() == 1 &&
        (status == kStatusNotImplemented || status == kStatusInvalidInfoClass)) {
      // Cleared again, since the refused call may have written to the buffer.
      std::memset(buffer->GetData(), 0, buffer->GetSize());
      returned = 0;
      status = ZBZwQuerySystemInformation(info_class, buffer->GetData(), buffer->GetSize(), &returned);
    }
    if (status != kStatusSuccess) {
      NoteFailure(query == Query::kTimes ? "ZBZwQuerySystemInformationEx(8)" : "ZBZwQuerySystemInformationEx(100)",
                  status);
      return false;
    }
    // A shorter answer would leave zeroed records at the end that look like real readings.
    if (returned != buffer->GetSize()) return false;
  }
  return true;
}

// Fills one buffer set and compares it with the other. On the first call the other set is still
// empty, so ComputeLoad returns false and no results are written; the second call gives the first
// load.
void CpuUsageCollector::SampleCores() {
  // Flipped even when a query fails: the next step compares with whatever
  // the other set then holds.
  buffer_index_ = static_cast<std::uint8_t>(buffer_index_ ^ 1);
  const int fresh = buffer_index_;
  const int prior = buffer_index_ ^ 1;
  if (!FillBuffers(processor_times_[fresh], Query::kTimes)) return;
  // The load needs the times only: where the frequency queries are refused
  // (Wine answers neither), the frequencies stay as they were, 0 until they
  // are first read.
  const bool power = FillBuffers(power_buffers_, Query::kPower);
  // The distribution holds running hit counts and needs two sets to compare, while the power
  // records are plain current values and need just one.
  const bool states = power && FillBuffers(distribution_[fresh], Query::kDistribution);

  std::lock_guard<std::mutex> guard(lock_);
  if (!ComputeLoad(processor_times_[prior], processor_times_[fresh])) return;
  // CopyPower has to come before ComputeFrequency, which reads max_mhz and replaces current_mhz.
  // If the distributions are missing or unusable, the value copied here remains for the cores not
  // yet replaced.
  if (!power || !CopyPower()) return;
  if (states) ComputeFrequency(distribution_[prior], distribution_[fresh]);
}

// Sizes the results once, one zeroed sample per processor. Later calls return true without looking
// at group_count, which is why the callers compare the sizes again.
bool CpuUsageCollector::EnsureResults(std::size_t group_count) {
  if (!core_results_.empty()) return true;
  std::vector<std::uint8_t> groups;
  if (!QueryProcessorGroups(groups) || groups.size() != group_count) return false;
  core_results_.resize(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) core_results_[g].assign(groups[g], CoreSample{});
  return true;
}

// Works out each core's busy share between two sets of times. It returns false on the first bad
// record, and cores handled before that keep their new values.
bool CpuUsageCollector::ComputeLoad(const BufferList& old_set, const BufferList& new_set) {
  if (old_set.empty() || old_set.size() != new_set.size() || Count16(new_set.size()) == 0) return false;
  if (!EnsureResults(new_set.size()) || core_results_.size() != new_set.size()) return false;
  for (std::size_t g = 0; g < new_set.size(); ++g) {
    const CRefCountBuf* before = old_set[g].get();
    const CRefCountBuf* after = new_set[g].get();
    std::vector<CoreSample>& cores = core_results_[g];
    // This equality keeps all the loads below inside both buffers, as the loop runs over the same
    // number of cores.
    if (before->GetSize() != after->GetSize() || after->GetSize() != kTimesRecordSize * cores.size()) return false;
    for (std::size_t j = 0; j < cores.size(); ++j) {
      const std::size_t at = j * kTimesRecordSize;
      LONGLONG delta[5];
      for (int k = 0; k < 5; ++k) {
        const LONGLONG o = LoadAt<LONGLONG>(before->GetData(), at + kTimeFields[k]);
        const LONGLONG n = LoadAt<LONGLONG>(after->GetData(), at + kTimeFields[k]);
        // Times are never negative; a record that says so is garbage.
        if (o < 0 || n < o) return false;
        // Both times are at least 0 and n is not below o, so this cannot overflow.
        delta[k] = n - o;
      }
      // The total leaves out the idle time at index 0 because Windows already counts it within the
      // kernel time. With changes of 60 idle, 80 kernel, 20 user and 0 for the rest, the total is
      // 100, the busy part 40 and the usage 40 percent.
      LONGLONG total = 0;
      for (int k = 1; k < 5; ++k) {
        if (__builtin_add_overflow(total, delta[k], &total)) return false;
      }
      const LONGLONG idle = delta[0];
      // Two readings with equal times would otherwise lead to a division by zero.
      if (total == 0) {
        cores[j].usage_percent = 0;
        continue;
      }
      LONGLONG busy_percent = 0;
      // Idle time above the total counts as no load instead of a negative one, and a product too
      // large for 64 bits ends the calculation.
      if (__builtin_mul_overflow(total > idle ? total - idle : 0, LONGLONG{100}, &busy_percent)) return false;
      const LONGLONG usage = busy_percent / total;
      cores[j].usage_percent = static_cast<std::uint32_t>(usage > 100 ? 100 : usage);
    }
  }
  return true;
}

// Takes over the highest and the current frequency as the power call reports them.
bool CpuUsageCollector::CopyPower() {
  if (Count16(power_buffers_.size()) == 0) return false;
  if (!EnsureResults(power_buffers_.size()) || core_results_.size() != power_buffers_.size()) return false;
  for (std::size_t g = 0; g < power_buffers_.size(); ++g) {
    const CRefCountBuf* buffer = power_buffers_[g].get();
    std::vector<CoreSample>& cores = core_results_[g];
    if (buffer->GetSize() != kPowerRecordSize * cores.size()) return false;
    for (std::size_t j = 0; j < cores.size(); ++j) {
      const std::size_t at = j * kPowerRecordSize;
      cores[j].max_mhz = LoadAt<ULONG>(buffer->GetData(), at + offsetof(PROCESSOR_POWER_INFORMATION, MaxMhz));
      cores[j].current_mhz = LoadAt<ULONG>(buffer->GetData(), at + offsetof(PROCESSOR_POWER_INFORMATION, CurrentMhz));
    }
  }
  return true;
}

namespace {

// Processor j's two-state distribution in a class 100 buffer; false when the
// offset, the record or its state count does not fit what the call returned.
bool LocateTwoStates(const CRefCountBuf* buffer, std::size_t j, std::size_t& at) {
  const std::uint32_t size = buffer->GetSize();
  // Entry j of the offset table must lie wholly inside the buffer: for j = 2 that takes 12 bytes
  // after kOffsets.
  if (sppd::kOffsets + 4 * (j + 1) > size) return false;
  const ULONG offset = LoadAt<ULONG>(buffer->GetData(), sppd::kOffsets + 4 * j);
  // Widened to 64 bits first, since an offset close to 2^32 would otherwise wrap round and pass
  // the test.
  if (static_cast<std::uint64_t>(offset) + sppd::kStates > size) return false;
  if (LoadAt<ULONG>(buffer->GetData(), offset + sppd::kStateCount) != 2) return false;
  if (static_cast<std::uint64_t>(offset) + sppd::kStates + 2 * sppd::kStateSize > size) return false;
  at = offset;
  return true;
}

// Does no bounds check of its own: at must come from LocateTwoStates on the same buffer, and state
// must be 0 or 1.
std::uint64_t Hits(const CRefCountBuf* b, std::size_t at, int state) {
  return LoadAt<std::uint64_t>(b->GetData(), at + sppd::kStates + state * sppd::kStateSize + sppd::kStateHits);
}

std::uint8_t Percent(const CRefCountBuf* b, std::size_t at, int state) {
  return LoadAt<std::uint8_t>(b->GetData(), at + sppd::kStates + state * sppd::kStateSize + sppd::kStatePercent);
}

}  // namespace

// Derives each core's frequency from how often its two states were hit between the two sets,
// weighting each state's percentage by its new hits. On the first step the older set is empty, the
// sizes differ and it returns false.
bool CpuUsageCollector::ComputeFrequency(const BufferList& old_set, const BufferList& new_set) {
  if (old_set.size() != new_set.size() || Count16(new_set.size()) == 0) return false;
  if (!EnsureResults(new_set.size()) || core_results_.size() != new_set.size()) return false;
  for (std::size_t g = 0; g < new_set.size(); ++g) {
    const CRefCountBuf* before = old_set[g].get();
    const CRefCountBuf* after = new_set[g].get();
    std::vector<CoreSample>& cores = core_results_[g];
    if (before->GetSize() != after->GetSize() || after->GetSize() < sppd::kOffsets) return false;
    if (LoadAt<ULONG>(before->GetData(), sppd::kProcessorCount) != cores.size() ||
        LoadAt<ULONG>(after->GetData(), sppd::kProcessorCount) != cores.size()) {
      return false;
    }
    for (std::size_t j = 0; j < cores.size(); ++j) {
      // Without a highest frequency there is nothing to scale, so the core shows 0 and the others
      // are still worked out.
      if (cores[j].max_mhz == 0) {
        cores[j].current_mhz = 0;
        continue;
      }
      std::size_t o = 0, n = 0;
      // Located separately in each buffer, because the offsets are data of that answer and need
      // not agree.
      if (!LocateTwoStates(before, j, o) || !LocateTwoStates(after, j, n)) return false;
      const std::uint64_t old0 = Hits(before, o, 0), old1 = Hits(before, o, 1);
      const std::uint64_t new0 = Hits(after, n, 0), new1 = Hits(after, n, 1);
      // Hit counts that run backwards give no frequency at all.
      if (new0 < old0 || new1 < old1) return false;
      const std::uint64_t d0 = new0 - old0;
      const std::uint64_t d1 = new1 - old1;
      // With max_mhz 4000, 30 new hits at 100 percent and 10 at 50 percent, this is 4000 * 3500 =
      // 14000000; divided by 40 hits and by 100 it gives 3500 MHz.
      const std::uint64_t weighted =
          static_cast<std::uint64_t>(cores[j].max_mhz) * (Percent(after, n, 0) * d0 + Percent(after, n, 1) * d1);
      // No new hits, or hits only at 0 percent, give no usable average; the test also keeps the
      // division below from dividing by zero.
      if (weighted == 0 || d0 + d1 == 0) return false;
      cores[j].current_mhz = static_cast<std::uint32_t>(weighted / (d0 + d1) / 100);
    }
  }
  return true;
}

// ---- per-process step ----

bool CpuUsageCollector::SampleProcessesLocked(const std::atomic<bool>* stop) {
  // The caller must hold lock_. The map is a member that changes places with previous_times_ at
  // the end of each full step.
  auto& current = current_times_;
  current.clear();
  // The count is never 0; guard the division all the same.
  const double processors = processor_count_ != 0 ? static_cast<double>(processor_count_) : 1.0;
  // A Stop need not wait for thousands of readings nobody will report; and
  // once Stop has taken the handles, a step would read none of them.
  if (stop != nullptr && stop->load(std::memory_order_relaxed)) return false;
  for (const auto& [pid, handle] : process_handles_) {
    // Leaving here skips the swap, so previous_times_ keeps the last full step and the next one
    // measures over the longer span. Shares already updated in this pass remain.
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return false;
    KERNEL_USER_TIMES times{};
    const NTSTATUS status = ZBZwQueryInformationProcess(handle, kProcessTimes, &times, sizeof(times), nullptr);
    // A process that could not be read is absent from current, so after the swap it has no earlier
    // record and its next good reading starts again from 0.
    if (!NtSuccess(status)) {
      NoteFailure("ZBZwQueryInformationProcess(4)", static_cast<std::uint32_t>(status));
      continue;  // nothing recorded; the last usage stays as it was
    }
    // Read for each process right after its times, so that the elapsed time fits this process even
    // when the loop is slow.
    FILETIME now{};
    calls_.system_time_as_file_time(&now);
    ProcessTimesRecord record;
    record.times = times;
    // FILETIME and the process times both count in units of 100 ns, so they can be divided without
    // conversion.
    record.wall_clock = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    current.emplace(pid, record);

    const auto previous = previous_times_.find(pid);
    // One reading gives no change to measure, so the share is 0 until the next step.
    if (previous == previous_times_.end()) {
      last_usage_[pid] = 0.0;
      continue;
    }
    const ProcessTimesRecord& before = previous->second;
    const double elapsed = Delta(record.wall_clock, before.wall_clock);
    const double busy = Delta(times.KernelTime, before.times.KernelTime) + Delta(times.UserTime, before.times.UserTime);
    double usage = 0.0;
    // The system clock can be set back, which makes elapsed zero or negative; the share is then 0.
    // Otherwise, with 8 processors, 10000000 units elapsed and 20000000 busy, it is 25 percent of
    // the whole machine.
    if (elapsed > 0) {
      usage = busy * 100.0 / (processors * elapsed);
      // The busy time can come out negative when the PID has since been registered again for a
      // newer process with smaller times.
      if (usage < 0.0) usage = 0.0;
    }
    last_usage_[pid] = usage;
  }
  // The records of this step become the base of the next. PIDs that were not read drop out, and
  // the old map is cleared when the next step starts.
  previous_times_.swap(current);
  return true;
}

}  // namespace zelkperf
