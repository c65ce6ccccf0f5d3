// The one collector object: samplers, history, process tables, worker thread,
// log and the two settings.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zelkperf_collect/core/debug_output.h"
#include "zelkperf_collect/core/sampler_wiring.h"
#include "zelkperf_collect/core/tick_collector.h"
#include "zelkperf_collect/disk/disk_monitor.h"
#include "zelkperf_collect/gpu/native_adapter_collect.h"
#include "zelkperf_collect/log/collector_log.h"
#include "platform/process_state.h"
#include "zelkperf_collect/process/process_tables.h"
#include "zelkperf_collect/system/cpu_usage_collector.h"
#include "zelkperf_collect/system/system_memory_monitor.h"
#include "zelkperf_collect.h"

namespace zelkperf {

constexpr std::int32_t kPrintPerTimes = 30;
constexpr std::int32_t kPerCollectorMs = 1000;

class PerfCollector {
 public:
  static PerfCollector& Instance();

  PerfCollector();
  ~PerfCollector();
  PerfCollector(const PerfCollector&) = delete;
  PerfCollector& operator=(const PerfCollector&) = delete;

  // Host thread. False only when the log file cannot be opened. Inside a
  // host callback (on any thread) Init, Start, Stop and Uninit are refused and
  // do nothing: Init then reports whether the collector is initialised.
  bool Init(const WCHAR* log_path, HostCallback callback, bool enable_gpu);
  // Any thread, any time, inside a callback too.
  void Configure(const CollectConfig* config);
  // Host thread. Blocks for one collection interval (the processor baseline).
  void Start(const std::uint32_t* pids, const char* const* names, std::int32_t count);
  void Stop();
  void Uninit();

  bool EnableDebugPrivilege();

  // Tears down for destruction (at unload or exit), inside a callback too.
  // False when the collector cannot be torn down on this thread (its own
  // worker, when exit() is called from a report's callback): it must then be
  // left as it is, never destroyed.
  bool PrepareForDestruction();

  // Internal seam (not exported): how Start creates the worker thread. A
  // creator may throw std::system_error, as std::thread does when the system
  // refuses a thread. Null restores the default.
  using WorkerThreadCreator = std::thread (*)(PerfCollector* collector, void (*entry)(PerfCollector*));
  static void SetWorkerThreadCreatorForTesting(WorkerThreadCreator creator);

  // State, for tests and the host tool.
  bool initialized_for_test() const { return initialized_.load(); }
  bool collecting_for_test() const { return !stopped_.load(); }
  std::int32_t print_interval_for_test() const { return print_interval_times_.load(); }
  std::int32_t collection_interval_for_test() const { return collection_interval_ms_.load(); }
  // Ticks the worker has completed since construction.
  std::uint32_t ticks_completed_for_test() const { return ticks_completed_.load(); }
  // Length in ms of the pause the worker is in, 0 between pauses.
  std::int32_t pause_ms_for_test() const { return pause_ms_.load(); }
  bool worker_joinable_for_test() const { return worker_.joinable(); }
  // The processes the processor sampler holds (main and children); any thread.
  std::size_t monitored_for_test() { return cpu_collector_.ProcessCount(); }

 private:
  void WorkerLoop();
  // Stop and Uninit without the refusal inside callbacks.
  void StopNow();
  void UninitNow();
  // Waits one collection interval, or less once a stop has been requested.
  void Pause();
  // Sets stopped and wakes a pausing worker; every stop goes through here.
  void RequestStop();
  bool OnWorkerThread() const;
  // Init's steps once it holds the lifecycle lock.
  bool InitLocked(const WCHAR* log_path, HostCallback callback, bool enable_gpu);
  // Undoes a failed Init: no callback, logger, debug output or adapter stays.
  void UndoInit();
  // PrepareForDestruction and the destructor: Uninit under the lifecycle lock.
  void TearDown();

  NativeAdapterCollect adapter_collector_;
  CpuUsageCollector cpu_collector_;
  SystemMemoryMonitor memory_monitor_;
  DiskMonitor disk_monitor_;
  ProcessTables tables_;
  // The tick unit over the samplers and tables above: the per-tick step, the
  // window's history and the report.
  TickCollector ticks_{cpu_collector_, memory_monitor_, disk_monitor_, adapter_collector_, tables_};
  std::atomic<bool> stopped_{true};
  // The pause waits on this; Stop signals it after setting stopped.
  std::mutex pause_lock_;
  std::condition_variable pause_wake_;
  std::thread worker_;
  // Set by the worker once it is ready to run without new thread storage.
  std::atomic<bool> worker_ready_{false};
  zelkplat::WorkerEnd worker_end_;
  std::atomic<std::thread::id> worker_id_{};
  CollectorLog log_;
  // The samplers' steps of Init, Start, the clean-up, Stop and Uninit; it
  // holds whether GPU monitoring is on and the preferred adapter.
  SamplerWiring wiring_{cpu_collector_, memory_monitor_, disk_monitor_, adapter_collector_, tables_, ticks_, log_};
  DebugOutput debug_output_;  // after log: removed before the log goes
  // Init, Start, Stop and Uninit hold this, so that two host threads calling
  // them at once (outside the header's rule) take turns instead of tearing the
  // state apart; a Start meanwhile is refused, as inside a callback. The owner
  // lets a teardown run on a thread that left a lifecycle call for good
  // (exit() from a callback).
  std::mutex lifecycle_lock_;
  std::atomic<std::thread::id> lifecycle_owner_{};
  // Read by Configure's callers' threads and the worker without the lock.
  std::atomic<bool> initialized_{false};
  std::atomic<std::int32_t> collection_interval_ms_{kPerCollectorMs};
  std::atomic<std::int32_t> print_interval_times_{kPrintPerTimes};
  std::atomic<std::uint32_t> ticks_completed_{0};
  std::atomic<std::int32_t> pause_ms_{0};
};

}  // namespace zelkperf
