// The adapter collector over the graphics-kernel statistics: one record per
// monitored adapter (kernel handle, engine nodes, memory segments), a
// running-time counter per engine node, and per monitored process its own
// counters for the nodes of one adapter. No lock: the collector calls it from
// one thread at a time (the host's during Init, Start, Stop and Uninit, the
// worker's in between).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "base/native_calls.h"
#include "base/text.h"
#include "base/timing.h"
#include "zelkperf_collect/gpu/adapter_collect.h"
#include "zelkperf_collect/gpu/adapter_discovery.h"
#include "platform/d3dkmt_records.h"

namespace zelkperf {

// One engine node of an adapter, shared by the adapter's record and every
// counter made for it. The count changes without atomics (see above).
struct EngineNode {
  std::uint32_t ref_count = 0;
  std::uint32_t node_index = 0;
  std::uint32_t engine_type = 0;  // DXGK_ENGINE_TYPE, 0 when its metadata query failed
  EngineCategory category = kOther;
  zelkbase::utils::WString name;  // empty when its metadata query failed
};

// A counted reference to an EngineNode.
class EngineNodeRef {
 public:
  EngineNodeRef() = default;
  static EngineNodeRef Create(std::uint32_t node_index);
  EngineNodeRef(const EngineNodeRef& other);
  EngineNodeRef(EngineNodeRef&& other) noexcept;
  EngineNodeRef& operator=(EngineNodeRef other) noexcept;
  ~EngineNodeRef();
  EngineNode* get() const { return node_; }
  EngineNode* operator->() const { return node_; }
  explicit operator bool() const { return node_ != nullptr; }

 private:
  EngineNode* node_ = nullptr;
};

// The running-time state of one node as one adapter or one process sees it.
struct NodeTimes {
  std::int64_t last_time = 0;                // counter value of the previous reading
  std::uint64_t last_running_time = 0;       // 100 ns units
  std::int64_t first_time = 0;               // counter value of the first reading; 0 before it
  static NodeTimes Start(std::int64_t now);  // last_time = now, the rest 0
};

struct NodeCounter {
  EngineNodeRef node;
  NodeTimes times;
};

struct AdapterInfo {
  LUID luid{};
  zelkbase::utils::WString description;
  PciLocation pci_location;
  std::uint32_t numa_node = 0;
  zelkplat::d3dkmt::D3DKMT_HANDLE adapter_handle = 0;
  std::uint32_t node_count = 0;
  std::vector<EngineNodeRef> nodes;
  std::uint32_t segment_count = 0;
  std::vector<std::uint32_t> segment_is_aperture;
  std::uint32_t dedicated_video_mb = 0;
  std::uint32_t shared_system_mb = 0;
  // The adapter-information record sizes this adapter's kernel accepted
  // (d3dkmt::kNodeMetadataSizes, kNodePerfDataSizes); 0 until one was.
  std::uint32_t node_metadata_size = 0;
  std::uint32_t node_perf_data_size = 0;
};

// A registered process; its handle is closed with the entry.
class ProcessEntry {
 public:
  ProcessEntry(HANDLE handle, std::vector<NodeCounter> node_counters)
      : process_handle(handle), counters(std::move(node_counters)) {}
  ~ProcessEntry();
  ProcessEntry(const ProcessEntry&) = delete;
  ProcessEntry& operator=(const ProcessEntry&) = delete;

  HANDLE process_handle = nullptr;
  std::vector<NodeCounter> counters;
};

class NativeAdapterCollect final : public IAdapterPerformanceCollectBase {
 public:
  NativeAdapterCollect() = default;
  ~NativeAdapterCollect() override;
  NativeAdapterCollect(const NativeAdapterCollect&) = delete;
  NativeAdapterCollect& operator=(const NativeAdapterCollect&) = delete;

  // Discovers and registers the adapters; true when at least one is.
  bool Initialize() override;
  void Uninitialize() override;
  bool CollectAdapters(AdapterSampleMap& out) override;
  bool CollectAdapter(const LUID& luid, AdapterSample& sample) override;
  bool CollectProcessUsage(std::uint32_t pid, const LUID& luid, ProcessGpuSample& sample) override;
  void AddProcess(std::uint32_t pid, const LUID& luid) override;
  void RemoveProcess(std::uint32_t pid) override;
  std::uint32_t GetAdapterCount() override;
  bool ReservedQueryA() override;
  bool ReservedQueryB() override;

  // Registration of one accepted adapter, the last step of discovery: opens
  // it, reads its nodes and segments and makes its counters.
  void RegisterAdapter(std::uint32_t index, const DXGI_ADAPTER_DESC1& desc, const AdapterInventoryEntry& entry);

  // Percent of the wall time since the previous reading during which the
  // node ran, from its cumulative running time (100 ns units): 0 on the first
  // reading (which only primes times) and when no time has passed, at most
  // 100. now is a performance-counter value.
  static std::uint32_t RunningPercent(std::uint64_t running_time, NodeTimes& times);
  static std::uint32_t RunningPercent(std::uint64_t running_time, NodeTimes& times, std::int64_t now);

  // The performance counter the collector reads; tests step their own.
  void SetCounterForTest(std::int64_t (*source)()) { counter_ = source; }
  bool wide_segment_statistics_for_test() const { return wide_segment_statistics_; }
  void set_wide_segment_statistics_for_test(bool wide) { wide_segment_statistics_ = wide; }
  std::size_t process_count_for_test() const { return processes_.size(); }
  const AdapterInfo* adapter_for_test(const LUID& luid) const;

  // The last of its kernel graphics and DXGI calls that failed (the same
  // failures the debug-output log tells of); any thread.
  zelkbase::native::CallFailure LastFailure();

 private:
  void NoteFailure(const char* call, std::uint32_t status);
  void BuildEngineNodes(AdapterInfo& info);
  // CollectAdapter's steps, each filling its own fields of sample.
  void ReadEngineLoads(const AdapterInfo& info, std::vector<NodeCounter>& counters, AdapterSample& sample);
  void ReadLocalMemory(const AdapterInfo& info, AdapterSample& sample);
  void ReadTemperature(const AdapterInfo& info, AdapterSample& sample);
  void ReadClock(AdapterInfo& info, AdapterSample& sample);
  // The node loop of adapters and processes: for each node of info whose
  // category is 3D or measured, query(node, running) reads its cumulative
  // running time (false when it cannot) and engine_load of the category gets
  // its load since the counter's previous reading; other nodes, and nodes
  // whose query failed, give 0.
  template <typename Query>
  void ReadNodeLoads(const AdapterInfo& info, std::vector<NodeCounter>& counters, EngineCategory measured,
                     std::uint32_t (&engine_load)[kEngineCategoryCount], Query query);
  // BytesCommitted and Aperture of one segment, in the layout the switch
  // selects; the query's status.
  NTSTATUS QuerySegment(const LUID& luid, std::uint32_t segment, std::uint64_t& committed, std::uint32_t& aperture);
  void ClearRegistrations();

  std::map<std::uint32_t, ProcessEntry> processes_;
  std::map<std::int64_t, std::vector<NodeCounter>> adapter_counters_;
  std::map<std::int64_t, AdapterInfo> adapters_;
  bool wide_segment_statistics_ = true;
  std::int64_t (*counter_)() = &zelkbase::utils::GetPerformanceCounter;
  zelkbase::native::FailureRecord failures_;
};

}  // namespace zelkperf
