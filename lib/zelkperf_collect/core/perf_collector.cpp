#include "zelkperf_collect/core/perf_collector.h"

#include <chrono>
#include <exception>
#include <system_error>

#include "base/text.h"
#include "platform/fork_local.h"
#include "platform/process_exit.h"
#include "platform/process_state.h"

namespace zelkperf {

namespace {

// The one collector of this process. It is destroyed when the library is
// unloaded, but left as it is, never touched again, when tearing it down is
// unsafe:
// - at process exit on Windows: the worker has been ended wherever it was,
//   perhaps holding a lock of a sampler or of the log, so any teardown (even a
//   flush) could wait forever; every record is already flushed when written;
// - in a child made by fork(): its worker, locks, logger and callback belong
//   to the parent (the worker does not exist here); the child reads as
//   uninitialised and a later export builds a fresh collector;
// - on its own worker thread (exit() called from a report's callback): a
//   thread cannot join itself.
class InstanceHolder {
 public:
  ~InstanceHolder() {
    PerfCollector* collector = instance_.Current();
    if (collector == nullptr || zelkplat::ProcessExiting()) return;
    try {
      if (!collector->PrepareForDestruction()) return;
    } catch (...) {
      return;
    }
    instance_.Release();
  }

  PerfCollector& Get() { return instance_.Get(); }

 private:
  zelkplat::ForkLocal<PerfCollector> instance_;
};

std::thread CreateWorkerThread(PerfCollector* collector, void (*entry)(PerfCollector*)) {
  return std::thread(entry, collector);
}
std::atomic<PerfCollector::WorkerThreadCreator> g_create_worker{&CreateWorkerThread};

// Holds the lifecycle lock and records its owner.
class LifecycleGuard {
 public:
  enum Mode { kWait, kTry };
  LifecycleGuard(std::mutex& lock, std::atomic<std::thread::id>& owner, Mode mode)
      : lock_(lock, std::defer_lock), owner_(owner) {
    if (mode == kWait) {
      lock_.lock();
    } else if (!lock_.try_lock()) {
      return;
    }
    owner_.store(std::this_thread::get_id());
  }
  ~LifecycleGuard() {
    if (lock_.owns_lock()) owner_.store(std::thread::id());
  }
  LifecycleGuard(const LifecycleGuard&) = delete;
  LifecycleGuard& operator=(const LifecycleGuard&) = delete;
  bool held() const { return lock_.owns_lock(); }

 private:
  std::unique_lock<std::mutex> lock_;
  std::atomic<std::thread::id>& owner_;
};
}  // namespace

PerfCollector& PerfCollector::Instance() {
  // Built on first use, after the platform layer's lasting state, so that it
  // is destroyed before that state.
  static InstanceHolder holder;
  return holder.Get();
}

PerfCollector::PerfCollector() = default;

PerfCollector::~PerfCollector() {
  try {
    TearDown();
  } catch (...) {
  }
  if (!OnWorkerThread()) worker_end_.Join(worker_);
}

bool PerfCollector::PrepareForDestruction() {
  if (OnWorkerThread()) return false;
  TearDown();
  worker_end_.Join(worker_);
  return true;
}

void PerfCollector::TearDown() {
  // A thread that owns the lock left its lifecycle call for good (exit() from
  // a callback): that call never resumes, so the teardown runs without it.
  if (lifecycle_owner_.load() == std::this_thread::get_id()) {
    UninitNow();
    return;
  }
  const LifecycleGuard guard(lifecycle_lock_, lifecycle_owner_, LifecycleGuard::kWait);
  UninitNow();
}

void PerfCollector::SetWorkerThreadCreatorForTesting(WorkerThreadCreator creator) {
  g_create_worker.store(creator != nullptr ? creator : &CreateWorkerThread);
}

bool PerfCollector::OnWorkerThread() const { return worker_id_.load() == std::this_thread::get_id(); }

bool PerfCollector::Init(const WCHAR* log_path, HostCallback callback, bool enable_gpu) {
  if (initialized_.load()) return true;
  // Inside a callback Init would recurse through its own messages.
  if (OnWorkerThread() || CollectorLog::InsideCallback()) return false;
  const LifecycleGuard guard(lifecycle_lock_, lifecycle_owner_, LifecycleGuard::kWait);
  if (initialized_.load()) return true;
  try {
    if (InitLocked(log_path, callback, enable_gpu)) return true;
  } catch (...) {
    // From the host's callback, or memory running out.
  }
  try {
    UndoInit();
  } catch (...) {
  }
  return false;
}

void PerfCollector::UndoInit() {
  log_.SetCallback(nullptr);
  wiring_.UninitGpu();
  debug_output_.Remove();
  log_.FlushAndRelease();
  zelkplat::ReleaseHeldResources();
}

bool PerfCollector::InitLocked(const WCHAR* log_path, HostCallback callback, bool enable_gpu) {
  log_.SetCallback(callback);
  std::string error;
  // The file is opened by its UTF-16 path; a failure names it in the system
  // code page. No path: no log file.
  const std::string file_name =
      log_path != nullptr
          ? zelkbase::utils::WideToAnsi(zelkbase::utils::WString(log_path, zelkbase::utils::WideLength(log_path)))
          : std::string();
  if (log_path != nullptr &&
      !log_.SetUpLogger(zelkbase::utils::WString(log_path, zelkbase::utils::WideLength(log_path)), error)) {
    log_.LogFormatted("Failed to open log file %s: %s", file_name.c_str(), error.c_str());
    return false;
  }

  // Before anything reports to the debug-output log.
  debug_output_.InstallFromEnvironment(log_);
  EnableDebugPrivilege();
  wiring_.InitMemory();
  if (enable_gpu) {
    wiring_.InitGpu();
  } else {
    wiring_.DisableGpu();
  }
  wiring_.LogDrives();
  log_.LogFormatted("perfCollect init with kPrintPerTimes=%d, kPerCollectorMs=%d", print_interval_times_.load(),
                    collection_interval_ms_.load());
  initialized_.store(true);
  return true;
}

void PerfCollector::Configure(const CollectConfig* config) {
  if (config == nullptr) return;
  if (config->print_interval_times > 0) print_interval_times_.store(config->print_interval_times);
  if (config->collection_interval_ms > 0) collection_interval_ms_.store(config->collection_interval_ms);
  log_.LogFormatted("PerfCollector configured: print_interval_times=%d, collection_interval_ms=%d",
                    print_interval_times_.load(), collection_interval_ms_.load());
}

bool PerfCollector::EnableDebugPrivilege() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    log_.LogFormatted("OpenProcessToken failed:0x%lx", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  LUID luid{};
  if (!LookupPrivilegeValueA(nullptr, "SeDebugPrivilege", &luid)) {
    log_.LogFormatted("LookupPrivilegeValue failed:0x%lx", static_cast<unsigned long>(GetLastError()));
    CloseHandle(token);
    return false;
  }
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Luid = luid;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  const BOOL adjusted = AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  const DWORD error = GetLastError();
  CloseHandle(token);
  if (!adjusted || error != ERROR_SUCCESS) {
    log_.LogFormatted("AdjustTokenPrivileges failed:0x%lx", static_cast<unsigned long>(error));
    return false;
  }
  return true;
}

void PerfCollector::Start(const std::uint32_t* pids, const char* const* names, std::int32_t count) {
  // Inside a callback a Start could race the Stop or Uninit that emitted it.
  if (!initialized_.load() || !stopped_.load() || OnWorkerThread() || CollectorLog::InsideCallback()) return;
  // Another thread in a lifecycle call (a second Start among them): refused.
  const LifecycleGuard guard(lifecycle_lock_, lifecycle_owner_, LifecycleGuard::kTry);
  if (!guard.held() || !initialized_.load() || !stopped_.load()) return;
  // A worker that ended on its own (never through Stop) is still joinable.
  worker_end_.Join(worker_);

  try {
    wiring_.StartProcesses(pids, names, count);
  } catch (...) {
    // The host's callback threw, or memory ran out: nothing stays registered.
    wiring_.StopProcesses();
    throw;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(collection_interval_ms_.load()));

  stopped_.exchange(false);
  try {
    // The worker inherits the mask: the host's signal handlers never run on it.
    const zelkplat::AsyncSignalsBlocked no_signals;
    worker_ready_.store(false);
    worker_ = g_create_worker.load()(this, [](PerfCollector* self) { self->WorkerLoop(); });
  } catch (const std::exception& e) {
    // The system refused a thread, or memory ran out.
    stopped_.exchange(true);
    log_.LogFormatted("PerfCollector Start failed: worker thread not created (%s)", e.what());
    wiring_.StopProcesses();
    return;
  }
  {
    // Until the worker holds its thread's storage (WorkerLoop), memory running
    // out could still end the process there: Start returns after that.
    std::unique_lock<std::mutex> guard(pause_lock_);
    pause_wake_.wait(guard, [this] { return worker_ready_.load(); });
  }
  log_.LogFormatted("PerfCollector Start");
}

void PerfCollector::WorkerLoop() {
  worker_id_.store(std::this_thread::get_id());
  // Thread-local storage of a library loaded at run time (the C++ runtime's,
  // when a C host loaded it with this library) is allocated on its first use
  // in each thread; with memory exhausted that allocation ends the process.
  // Taken now, while Start waits.
  CollectorLog::PrepareThread();
  {
    std::lock_guard<std::mutex> guard(pause_lock_);
    worker_ready_.store(true);
  }
  pause_wake_.notify_all();
  std::uint32_t tick = 0;
  while (!stopped_.load()) {
    if (!initialized_.load()) break;
    try {
      SYSTEMTIME now;
      GetLocalTime(&now);
      // Cut short by a Stop between two processes: the window keeps the
      // ticks it has, and the final report follows at once. The first tick
      // is never cut: a Stop during it still gets the report of that tick.
      ticks_.CollectSample(now, tick == 0 ? nullptr : &stopped_);
    } catch (...) {
      // A failing tick is skipped; the window may then miss that tick.
    }
    ++tick;
    ticks_completed_.fetch_add(1);
    Pause();
    const std::int32_t per_report = print_interval_times_.load();
    const bool stopping = stopped_.load();
    if ((per_report > 0 && tick % static_cast<std::uint32_t>(per_report) == 0) || stopping) {
      try {
        ticks_.BuildReport(print_interval_times_.load(), log_);
      } catch (...) {
      }
      ticks_.ClearHistory();
      if (!stopped_.load()) {
        try {
          wiring_.CleanupDeadProcesses(&stopped_);
        } catch (...) {
        }
      }
    }
  }
  worker_end_.Finish();
}

// The pause is the interval rounded down to a multiple of 100 ms; an interval
// below 100 ms pauses for itself, since no pause at all would sample back to
// back and burn a processor of the host. One wait, which Stop cuts short.
void PerfCollector::Pause() {
  const std::int32_t interval = collection_interval_ms_.load();
  const std::int32_t ms = interval < 100 ? interval : interval / 100 * 100;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> guard(pause_lock_);
  pause_ms_.store(ms);
  pause_wake_.wait_until(guard, deadline, [this] { return stopped_.load(); });
  pause_ms_.store(0);
}

void PerfCollector::RequestStop() {
  stopped_.exchange(true);
  {
    // Taking the lock orders the flag before a pause that is about to wait:
    // the worker either sees stopped or is waiting and gets the signal.
    std::lock_guard<std::mutex> guard(pause_lock_);
  }
  pause_wake_.notify_all();
}

void PerfCollector::Stop() {
  if (CollectorLog::InsideCallback() || OnWorkerThread()) return;
  const LifecycleGuard guard(lifecycle_lock_, lifecycle_owner_, LifecycleGuard::kWait);
  StopNow();
}

void PerfCollector::StopNow() {
  // The worker cannot join itself.
  if (!initialized_.load() || stopped_.load() || OnWorkerThread()) return;
  RequestStop();
  // The processor sampler's handles (and the descriptors they keep, about a
  // microsecond each to close) go while the worker ends its pass at the next
  // process and finishes its report, which reads only the history and the
  // tables; the sampler's lock orders the two.
  wiring_.ReleaseProcessHandles();
  worker_end_.Join(worker_);
  worker_id_.store(std::thread::id());
  ticks_.ClearHistory();
  wiring_.StopProcesses();
  log_.LogFormatted("PerfCollector Stop");
}

void PerfCollector::Uninit() {
  if (CollectorLog::InsideCallback() || OnWorkerThread()) return;
  const LifecycleGuard guard(lifecycle_lock_, lifecycle_owner_, LifecycleGuard::kWait);
  UninitNow();
}

void PerfCollector::UninitNow() {
  if (!initialized_.load() || OnWorkerThread()) return;
  StopNow();
  tables_.main_processes.clear();
  log_.SetCallback(nullptr);
  wiring_.UninitGpu();
  debug_output_.Remove();
  log_.FlushAndRelease();
  // Nothing of the library's stays open between an Uninit and the next Init.
  zelkplat::ReleaseHeldResources();
  initialized_.store(false);
}

}  // namespace zelkperf
