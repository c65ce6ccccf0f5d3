/*
 * Registers the adapters of three vendors that both DXGI and the device tree know, then samples
 * their engine load, memory, temperature and clock, and the engine load of single processes,
 * through graphics-kernel queries. The kernel reports running time as a growing total, so adapters
 * and processes each keep a counter per node with the last reading, and RunningPercent turns the
 * gain since then into a percentage. Initialize must come first: it fills adapters_ and
 * adapter_counters_ under the same keys, and AddProcess copies the node list of an adapter found
 * there. Uninitialize closes the kernel's adapter handles.
 */
#include "zelkperf_collect/gpu/native_adapter_collect.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>

#include "base/debug_log.h"
#include "base/os_version.h"
#include "base/timing.h"
#include "zelkperf_collect/gpu/kernel_graphics.h"
#include "zelkperf_collect/process/process_tables.h"

namespace zelkperf {

namespace d3dkmt = zelkplat::d3dkmt;
using zelkbase::utils::GetDebugLog;
using zelkbase::utils::WString;
namespace dl = zelkbase::utils;

namespace {

// Nodes (engines) and memory segments an adapter may report; real adapters
// have a few dozen at most.
constexpr std::uint32_t kMaxAdapterParts = 1024;

// Serves twice: as the starting status of a size search, and as the process-node answer that
// CollectProcessUsage passes over without logging.
constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000Du);
// PCI vendor IDs; Initialize passes over an adapter with another one, software adapters included.
constexpr std::uint32_t kVendorAmd = 0x1002;
constexpr std::uint32_t kVendorNvidia = 0x10DE;
constexpr std::uint32_t kVendorIntel = 0x8086;

// Statuses go to "%x" as the unsigned 32-bit value they are.
unsigned Hex(NTSTATUS status) { return static_cast<unsigned>(status); }
unsigned Hex32(HRESULT hr) { return static_cast<unsigned>(hr); }

WString EngineName(std::uint32_t engine_type, const WCHAR* friendly_name) {
  switch (engine_type) {
    case d3dkmt::DXGK_ENGINE_TYPE_OTHER: {
      // The driver's name may fill its whole array with no terminator, so the scan is bounded by
      // the array's length.
      std::size_t length = 0;
      while (length < d3dkmt::kMaxMetadataNameLength && friendly_name[length] != 0) ++length;
      return WString(friendly_name, length);
    }
    case d3dkmt::DXGK_ENGINE_TYPE_3D: return ZW("3D");
    case d3dkmt::DXGK_ENGINE_TYPE_VIDEO_DECODE: return ZW("Video Decode");
    case d3dkmt::DXGK_ENGINE_TYPE_VIDEO_ENCODE: return ZW("Video Encode");
    case d3dkmt::DXGK_ENGINE_TYPE_VIDEO_PROCESSING: return ZW("Video Processing");
    case d3dkmt::DXGK_ENGINE_TYPE_SCENE_ASSEMBLY: return ZW("Scene Assembly");
    case d3dkmt::DXGK_ENGINE_TYPE_COPY: return ZW("Copy");
    case d3dkmt::DXGK_ENGINE_TYPE_OVERLAY: return ZW("Overlay");
    case d3dkmt::DXGK_ENGINE_TYPE_CRYPTO: return ZW("Crypto");
    default: return ZW("Unknown");
  }
}

// The name counts only for engines of type OTHER, where it tells Graphics_1 from the rest. Types
// without a category of their own, copy or overlay for example, share kOther.
EngineCategory CategoryOf(std::uint32_t engine_type, const WString& name) {
  switch (engine_type) {
    case d3dkmt::DXGK_ENGINE_TYPE_3D: return k3D;
    case d3dkmt::DXGK_ENGINE_TYPE_VIDEO_ENCODE: return kVideoEncode;
    case d3dkmt::DXGK_ENGINE_TYPE_VIDEO_DECODE: return kVideoDecode;
    case d3dkmt::DXGK_ENGINE_TYPE_OTHER:
      return zelkbase::utils::WideEqualsIgnoreCase(name, ZW("Graphics_1")) ? kGraphics1 : kOther;
    default: return kOther;
  }
}

// Clears the whole record, so that fields a query type does not use reach the kernel as zero. The
// caller still has to set the node, segment or process the type asks for.
d3dkmt::D3DKMT_QUERYSTATISTICS ZeroedQuery(d3dkmt::D3DKMT_QUERYSTATISTICS_TYPE type, const LUID& luid) {
  d3dkmt::D3DKMT_QUERYSTATISTICS query;
  std::memset(&query, 0, sizeof(query));
  query.Type = type;
  query.AdapterLuid = luid;
  return query;
}

// One adapter-information query of type into data (size bytes, the size the
// query type has, which may be below sizeof of the padded record).
NTSTATUS QueryAdapterData(d3dkmt::D3DKMT_HANDLE adapter, d3dkmt::KMTQUERYADAPTERINFOTYPE type, void* data, UINT size) {
  d3dkmt::D3DKMT_QUERYADAPTERINFO query;
  std::memset(&query, 0, sizeof(query));
  query.hAdapter = adapter;
  query.Type = type;
  query.pPrivateDriverData = data;
  query.PrivateDriverDataSize = size;
  return QueryAdapterInfo(&query);
}

// An adapter-information query whose record has several documented sizes:
// with the size kept once the kernel accepted it, else each size in turn
// until one is accepted, which is then kept. The status of the last call.
template <std::size_t N>
NTSTATUS QueryAdapterDataSized(d3dkmt::D3DKMT_HANDLE adapter, d3dkmt::KMTQUERYADAPTERINFOTYPE type, void* data,
                               const UINT (&sizes)[N], std::uint32_t& accepted) {
  // Once a size is kept, later calls cost one kernel call and a failure is returned as it is, with
  // no new search. While accepted is 0, each call runs through the sizes again.
  if (accepted != 0) return QueryAdapterData(adapter, type, data, accepted);
  NTSTATUS status = kStatusInvalidParameter;
  for (const UINT size : sizes) {
    status = QueryAdapterData(adapter, type, data, size);
    if (status >= 0) {
      accepted = size;
      break;
    }
  }
  return status;
}

bool AcceptedVendor(std::uint32_t vendor) {
  return vendor == kVendorAmd || vendor == kVendorNvidia || vendor == kVendorIntel;
}

}  // namespace

// --- Shared engine nodes ----------------------------------------------------------

EngineNodeRef EngineNodeRef::Create(std::uint32_t node_index) {
  EngineNodeRef ref;
  ref.node_ = new EngineNode();
  // The returned reference owns this first count. Copies in the adapter's node list and in the
  // counter lists add to it, so a node outlives whichever list goes first.
  ref.node_->ref_count = 1;
  ref.node_->node_index = node_index;
  return ref;
}

EngineNodeRef::EngineNodeRef(const EngineNodeRef& other) : node_(other.node_) {
  if (node_ != nullptr) ++node_->ref_count;
}

EngineNodeRef::EngineNodeRef(EngineNodeRef&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}

// Taking other by value covers copy and move alike: after the swap the parameter holds the old
// node and releases it on return, which also makes self-assignment harmless.
EngineNodeRef& EngineNodeRef::operator=(EngineNodeRef other) noexcept {
  std::swap(node_, other.node_);
  return *this;
}

EngineNodeRef::~EngineNodeRef() {
  if (node_ != nullptr && --node_->ref_count == 0) delete node_;
}

// Sets only last_time. RunningPercent takes a first_time of 0 as the sign that no running time has
// been read yet.
NodeTimes NodeTimes::Start(std::int64_t now) {
  NodeTimes times;
  times.last_time = now;
  return times;
}

// The entry owns its process handle, so erasing it from processes_ or clearing the map is what
// closes the handle.
ProcessEntry::~ProcessEntry() {
  if (process_handle != nullptr) CloseHandle(process_handle);
}

// --- Lifecycle ------------------------------------------------------------------

NativeAdapterCollect::~NativeAdapterCollect() { ClearRegistrations(); }

void NativeAdapterCollect::ClearRegistrations() {
  processes_.clear();
  adapter_counters_.clear();
  adapters_.clear();
}

bool NativeAdapterCollect::Initialize() {
  // Settled before any adapter is registered, because registration already reads segments and
  // QuerySegment picks the record layout by this flag.
  if (zelkbase::utils::win::GetOsVersionClass() < 5) wide_segment_statistics_ = false;

  AdapterInventory inventory;
  // Adapters without a location text are left out here. An inventory that was read but came out
  // empty counts as a failure too.
  if (!BuildAdapterInventory(true, inventory) || inventory.empty()) {
    GetDebugLog().Log(dl::kDebugLogError, "failed to GetAdapterInformation");
    return false;
  }
  std::vector<DXGI_ADAPTER_DESC1> descriptions;
  const HRESULT hr = GetDiscoveryCalls().list_adapters(descriptions);
  if (FAILED(hr)) {
    GetDebugLog().Log(dl::kDebugLogError, "failed to CreateDXGIFactory1, hr: 0x%x", Hex32(hr));
    NoteFailure("CreateDXGIFactory1", static_cast<std::uint32_t>(hr));
    return false;
  }
  // The index counts every DXGI adapter, also those passed over.
  for (std::size_t i = 0; i < descriptions.size(); ++i) {
    const DXGI_ADAPTER_DESC1& desc = descriptions[i];
    if (!AcceptedVendor(desc.VendorId)) continue;
    const auto found = inventory.find(AdapterKey(desc.AdapterLuid));
    if (found == inventory.end()) continue;
    RegisterAdapter(static_cast<std::uint32_t>(i), desc, found->second);
  }
  // One registered adapter is enough; those that could not be opened are logged and noted, and the
  // loop goes on past them.
  return !adapter_counters_.empty();
}

// Opens the adapter by LUID and gathers what sampling needs later: node and segment counts, engine
// nodes, aperture flags and memory sizes. A failed open leaves both maps untouched. A failed
// statistics query still registers the adapter, but with no nodes, so it is counted by
// GetAdapterCount while CollectAdapter answers false for it.
void NativeAdapterCollect::RegisterAdapter(std::uint32_t index, const DXGI_ADAPTER_DESC1& desc,
                                           const AdapterInventoryEntry& entry) {
  AdapterInfo info;
  info.luid = desc.AdapterLuid;
  std::size_t length = 0;
  while (length < sizeof(desc.Description) / sizeof(desc.Description[0]) && desc.Description[length] != 0) {
    ++length;
  }
  info.description.assign(desc.Description, length);
  info.pci_location = entry.pci_location;
  info.numa_node = entry.numa_node;

  d3dkmt::D3DKMT_OPENADAPTERFROMLUID open;
  std::memset(&open, 0, sizeof(open));
  open.AdapterLuid = info.luid;
  const NTSTATUS opened = OpenAdapterFromLuid(&open);
  if (opened < 0 || open.hAdapter == 0) {
    GetDebugLog().Log(dl::kDebugLogError, "ZBNtGdiDdDDIOpenAdapterFromLuid failed, status: 0x%x", Hex(opened));
    NoteFailure("ZBNtGdiDdDDIOpenAdapterFromLuid", static_cast<std::uint32_t>(opened));
    return;
  }
  info.adapter_handle = open.hAdapter;

  d3dkmt::D3DKMT_QUERYSTATISTICS query = ZeroedQuery(d3dkmt::D3DKMT_QUERYSTATISTICS_ADAPTER, info.luid);
  const NTSTATUS counted = QueryStatistics(&query);
  if (counted < 0) {
    GetDebugLog().Log(dl::kDebugLogError,
                      "ZBNtGdiDdDDIQueryStatistics D3DKMT_QUERYSTATISTICS_ADAPTER faled, status: 0x%x", Hex(counted));
    NoteFailure("ZBNtGdiDdDDIQueryStatistics", static_cast<std::uint32_t>(counted));
  } else if (query.QueryResult.AdapterInformation.NodeCount <= kMaxAdapterParts &&
             query.QueryResult.AdapterInformation.NbSegments <= kMaxAdapterParts) {
    info.node_count = query.QueryResult.AdapterInformation.NodeCount;
    info.segment_count = query.QueryResult.AdapterInformation.NbSegments;
  }
  // Counts beyond any adapter's are a damaged answer: the adapter is kept
  // without nodes and segments rather than sized by them.

  BuildEngineNodes(info);

  // Flags start at 0, meaning local memory. A segment whose query fails here keeps that value, so
  // ReadLocalMemory will count its committed bytes.
  info.segment_is_aperture.assign(info.segment_count, 0);
  for (std::uint32_t s = 0; s < info.segment_count; ++s) {
    std::uint64_t committed = 0;
    std::uint32_t aperture = 0;
    if (QuerySegment(info.luid, s, committed, aperture) >= 0) info.segment_is_aperture[s] = aperture;
  }

  // Bytes to whole megabytes: 8589934592 >> 20 is 8192.
  info.dedicated_video_mb = static_cast<std::uint32_t>(static_cast<std::uint64_t>(desc.DedicatedVideoMemory) >> 20);
  info.shared_system_mb = static_cast<std::uint32_t>(static_cast<std::uint64_t>(desc.SharedSystemMemory) >> 20);

  std::vector<NodeCounter> counters;
  counters.reserve(info.nodes.size());
  // Same order as info.nodes, since ReadNodeLoads pairs counters and nodes by index. Each counter
  // shares the node object but has its own times.
  for (const EngineNodeRef& node : info.nodes) counters.push_back(NodeCounter{node, NodeTimes::Start(counter_())});

  GetDebugLog().Log(dl::kDebugLogInfo, "gpu index: %u, local: %02x:%02x:%02x, numa node: %u, luid: %ld-%6lu", index,
                    info.pci_location.values[0], info.pci_location.values[1], info.pci_location.values[2],
                    info.numa_node, static_cast<long>(info.luid.HighPart),
                    static_cast<unsigned long>(info.luid.LowPart));

  // Both maps get the same key, which CollectAdapter relies on; info is moved last because the log
  // line above still reads it.
  const std::int64_t key = AdapterKey(info.luid);
  adapter_counters_[key] = std::move(counters);
  adapters_[key] = std::move(info);
}

void NativeAdapterCollect::BuildEngineNodes(AdapterInfo& info) {
  info.nodes.resize(info.node_count);
  for (std::uint32_t i = 0; i < info.node_count; ++i) {
    EngineNodeRef node = EngineNodeRef::Create(i);
    d3dkmt::D3DKMT_NODEMETADATA metadata;
    std::memset(&metadata, 0, sizeof(metadata));
    // The low 16 bits carry the node number. The limit of 1024 nodes keeps i well inside them, so
    // the mask cuts nothing off.
    metadata.NodeOrdinalAndAdapterIndex = i & 0xFFFFu;  // adapter index 0 above
    // The size accepted for one node is kept in info and used for the next. A node whose query
    // fails stays in the list with its default type, so indexes still match.
    if (QueryAdapterDataSized(info.adapter_handle, d3dkmt::KMTQAITYPE_NODEMETADATA, &metadata,
                              d3dkmt::kNodeMetadataSizes, info.node_metadata_size) >= 0) {
      node->engine_type = metadata.NodeData.EngineType;
      node->name = EngineName(node->engine_type, metadata.NodeData.FriendlyName);
    }
    node->category = CategoryOf(node->engine_type, node->name);
    info.nodes[i] = std::move(node);
  }
}

void NativeAdapterCollect::NoteFailure(const char* call, std::uint32_t status) { failures_.Note(call, status); }

zelkbase::native::CallFailure NativeAdapterCollect::LastFailure() { return failures_.Last(); }

NTSTATUS NativeAdapterCollect::QuerySegment(const LUID& luid, std::uint32_t segment, std::uint64_t& committed,
                                            std::uint32_t& aperture) {
  d3dkmt::D3DKMT_QUERYSTATISTICS query = ZeroedQuery(d3dkmt::D3DKMT_QUERYSTATISTICS_SEGMENT, luid);
  query.QuerySegment.SegmentId = segment;
  const NTSTATUS status = QueryStatistics(&query);
  // On failure committed and aperture are not written, which is why callers set them to 0 first.
  if (status < 0) return status;
  if (wide_segment_statistics_) {
    committed = query.QueryResult.SegmentInformation.BytesCommitted;
    aperture = query.QueryResult.SegmentInformation.Aperture;
  } else {
    committed = query.QueryResult.SegmentInformationV1.BytesCommitted;
    aperture = query.QueryResult.SegmentInformationV1.Aperture;
  }
  return status;
}

void NativeAdapterCollect::Uninitialize() {
  processes_.clear();
  adapter_counters_.clear();
  // The handles live in adapters_, so they are closed before that map is cleared. The other two
  // maps hold no adapter handle and may go earlier.
  for (const auto& entry : adapters_) {
    d3dkmt::D3DKMT_CLOSEADAPTER close{};
    close.hAdapter = entry.second.adapter_handle;
    CloseAdapter(&close);
  }
  adapters_.clear();
}

// --- Processes ------------------------------------------------------------------

void NativeAdapterCollect::AddProcess(std::uint32_t pid, const LUID& luid) {
  const auto adapter = adapters_.find(AdapterKey(luid));
  if (adapter == adapters_.end()) return;
  const HANDLE handle = OpenProcessForQuery(nullptr, PROCESS_QUERY_INFORMATION, pid);
  // Up to here nothing has changed: with an unknown adapter or a process that cannot be opened, an
  // earlier registration of pid stays in force.
  if (handle == nullptr) return;
  std::vector<NodeCounter> counters;
  counters.reserve(adapter->second.nodes.size());
  for (const EngineNodeRef& node : adapter->second.nodes)
    counters.push_back(NodeCounter{node, NodeTimes::Start(counter_())});
  processes_.erase(pid);  // closes an earlier registration's handle
  // Built in place inside the map, so there is no temporary ProcessEntry whose destructor would
  // close the handle just stored.
  processes_.emplace(std::piecewise_construct, std::forward_as_tuple(pid),
                     std::forward_as_tuple(handle, std::move(counters)));
}

void NativeAdapterCollect::RemoveProcess(std::uint32_t pid) { processes_.erase(pid); }

std::uint32_t NativeAdapterCollect::GetAdapterCount() { return static_cast<std::uint32_t>(adapter_counters_.size()); }

bool NativeAdapterCollect::ReservedQueryA() {
  GetDebugLog().Log(dl::kDebugLogInfo, "interface not implement");
  return false;
}

bool NativeAdapterCollect::ReservedQueryB() {
  GetDebugLog().Log(dl::kDebugLogInfo, "interface not implement");
  return false;
}

// The pointer leads into adapters_ and is void once its entry is removed, so it must not be kept
// across Uninitialize.
const AdapterInfo* NativeAdapterCollect::adapter_for_test(const LUID& luid) const {
  const auto found = adapters_.find(AdapterKey(luid));
  return found == adapters_.end() ? nullptr : &found->second;
}

// --- Sampling ------------------------------------------------------------------

std::uint32_t NativeAdapterCollect::RunningPercent(std::uint64_t running_time, NodeTimes& times) {
  return RunningPercent(running_time, times, zelkbase::utils::GetPerformanceCounter());
}

// Percentage of the time since the last reading that the engine was busy. running_time is a total
// in units of 100 ns, hence the division by 10 to get microseconds: a gain of 2500000 units is
// 250000 microseconds, which over an elapsed second gives 25. Fractions are cut off and the result
// is capped at 100. The reading is stored in times as the base of the next call.
std::uint32_t NativeAdapterCollect::RunningPercent(std::uint64_t running_time, NodeTimes& times, std::int64_t now) {
  const double elapsed = zelkbase::utils::TicksToMicroseconds(static_cast<std::uint64_t>(now) -
                                                              static_cast<std::uint64_t>(times.last_time));
  std::uint32_t percent = 0;
  // The first total covers time from before the counter existed, so it is only recorded and 0 is
  // returned.
  if (times.first_time == 0) {
    times.first_time = now;
  } else if (std::fabs(elapsed) >= std::numeric_limits<double>::epsilon()) {
    const std::uint64_t gained = running_time - times.last_running_time;
    const float microseconds = static_cast<float>(gained) / 10.0f;
    const double value = static_cast<double>(microseconds) / elapsed * 100.0;
    percent = value > 100.0 ? 100u : static_cast<std::uint32_t>(value);
  }
  times.last_running_time = running_time;
  times.last_time = now;
  return percent;
}

// With no adapters it returns false and leaves out as it was. Otherwise out is rebuilt, an adapter
// that gives no sample is missing from it, and the result is true even if out ends up empty.
bool NativeAdapterCollect::CollectAdapters(AdapterSampleMap& out) {
  if (adapters_.empty()) return false;
  out.clear();
  for (const auto& entry : adapters_) {
    AdapterSample sample;
    if (CollectAdapter(entry.second.luid, sample)) out[entry.first] = std::move(sample);
  }
  return true;
}

bool NativeAdapterCollect::CollectAdapter(const LUID& luid, AdapterSample& sample) {
  if (luid.LowPart == 0 && luid.HighPart == 0) return false;
  const std::int64_t key = AdapterKey(luid);
  const auto adapter = adapters_.find(key);
  if (adapter == adapters_.end()) return false;
  AdapterInfo& info = adapter->second;
  sample.luid = info.luid;
  sample.description = info.description;
  sample.pci_location = info.pci_location;
  sample.numa_node = info.numa_node;
  const auto counters = adapter_counters_.find(key);
  // The identity fields are already filled when this fails, so a sample is to be used only if the
  // result is true; CollectAdapters drops it otherwise.
  if (counters == adapter_counters_.end() || counters->second.empty()) return false;

  // Each of the four readers deals with its own failed queries, so a missing temperature, for
  // instance, does not cost the sample its other figures.
  ReadEngineLoads(info, counters->second, sample);
  ReadLocalMemory(info, sample);
  ReadTemperature(info, sample);
  ReadClock(info, sample);
  return true;
}

// Which engines are read. Each tick asks about two categories only, so that
// the calls stay few: 3D for both, then for the adapter video decode and for
// a process video encode. The adapter's figures are the machine's, and its
// report segment shows 3D and decode load (video played by anyone on it). A
// process's are the host's own work: its 3D load goes into its report
// segment, its encode load (a host that records or streams encodes on the
// GPU) is kept in the history. Every other category reads 0.
template <typename Query>
void NativeAdapterCollect::ReadNodeLoads(const AdapterInfo& info, std::vector<NodeCounter>& counters,
                                         EngineCategory measured, std::uint32_t (&engine_load)[kEngineCategoryCount],
                                         Query query) {
  // Where nodes share a category the highest index decides.
  const std::size_t nodes = std::min<std::size_t>(info.node_count, std::min(info.nodes.size(), counters.size()));
  // Each node overwrites its category's slot: 3D nodes 0 and 1 at 40 and 5 percent give 5, and a
  // failed node 1 gives 0. A category without a node is not written at all and keeps what the
  // caller's sample held, so samples must start out zeroed.
  for (std::size_t i = 0; i < nodes; ++i) {
    const EngineCategory c = info.nodes[i]->category;
    std::uint64_t running = 0;
    // The category test comes first, so nodes of other categories cost no kernel call.
    if ((c != k3D && c != measured) || !query(static_cast<ULONG>(i), running)) {
      // A failed reading leaves the node's times as they were: the next
      // reading measures from the last good one.
      engine_load[c] = 0;
      continue;
    }
    // The clock is read anew for each node, right after its query, so that the elapsed time
    // belongs to this very reading.
    engine_load[c] = RunningPercent(running, counters[i].times, counter_());
  }
}

void NativeAdapterCollect::ReadEngineLoads(const AdapterInfo& info, std::vector<NodeCounter>& counters,
                                           AdapterSample& sample) {
  ReadNodeLoads(info, counters, kVideoDecode, sample.engine_load, [&](ULONG node, std::uint64_t& running) {
    d3dkmt::D3DKMT_QUERYSTATISTICS query = ZeroedQuery(d3dkmt::D3DKMT_QUERYSTATISTICS_NODE, info.luid);
    query.QueryNode.NodeId = node;
    const NTSTATUS status = QueryStatistics(&query);
    if (status < 0) {
      GetDebugLog().Log(dl::kDebugLogDebug, "ZBNtGdiDdDDIQueryStatistics failed, status: 0x%x", Hex(status));
      NoteFailure("ZBNtGdiDdDDIQueryStatistics", static_cast<std::uint32_t>(status));
      return false;
    }
    // The node's time over all processes, unlike the figure CollectProcessUsage reads.
    running = static_cast<std::uint64_t>(query.QueryResult.NodeInformation.GlobalInformation.RunningTime.QuadPart);
    return true;
  });
}

// Committed local memory: aperture segments are system memory, not counted.
void NativeAdapterCollect::ReadLocalMemory(const AdapterInfo& info, AdapterSample& sample) {
  std::uint64_t used = 0;
  for (std::uint32_t s = 0; s < info.segment_count; ++s) {
    std::uint64_t committed = 0;
    std::uint32_t aperture = 0;
    const NTSTATUS status = QuerySegment(info.luid, s, committed, aperture);
    if (status < 0) {
      GetDebugLog().Log(dl::kDebugLogDebug, "CGNtGdiDdDDIQueryStatistics failed, status: 0x%x", Hex(status));
      NoteFailure("ZBNtGdiDdDDIQueryStatistics", static_cast<std::uint32_t>(status));
      continue;
    }
    // The flag from registration decides, not the one just read. A segment whose query failed was
    // skipped above, which makes the free memory look larger.
    if (s < info.segment_is_aperture.size() && info.segment_is_aperture[s] == 0) used += committed;
  }
  sample.dedicated_total_mb = info.dedicated_video_mb;
  const auto used_mb = static_cast<std::uint32_t>(used >> 20);
  // Committed memory may exceed the dedicated size, and the unsigned difference would then wrap,
  // so 0 is reported. With 8192 in total and 3000 used, 5192 are free.
  sample.dedicated_free_mb = sample.dedicated_total_mb > used_mb ? sample.dedicated_total_mb - used_mb : 0;
}

void NativeAdapterCollect::ReadTemperature(const AdapterInfo& info, AdapterSample& sample) {
  d3dkmt::D3DKMT_ADAPTER_PERFDATA perf;
  std::memset(&perf, 0, sizeof(perf));
  const NTSTATUS status =
      QueryAdapterData(info.adapter_handle, d3dkmt::KMTQAITYPE_ADAPTERPERFDATA, &perf, d3dkmt::kAdapterPerfDataSize);
  if (status < 0) {
    sample.temperature_c = 0;
    GetDebugLog().Log(dl::kDebugLogDebug, "ZBNtGdiDdDDIQueryAdapterInfo failed, status: 0x%x", Hex(status));
    NoteFailure("ZBNtGdiDdDDIQueryAdapterInfo", static_cast<std::uint32_t>(status));
    return;
  }
  // Whole degrees only: 655 becomes 65.
  sample.temperature_c = perf.Temperature / 10;  // tenths of a degree
}

// The clock of the first 3D node, or of node 0 when there is none.
void NativeAdapterCollect::ReadClock(AdapterInfo& info, AdapterSample& sample) {
  // Takes the first 3D node, whereas the 3D load comes from the last one; on an adapter with
  // several, clock and load may describe different nodes.
  std::uint32_t clock_node = 0;
  for (const EngineNodeRef& node : info.nodes) {
    if (node->engine_type == d3dkmt::DXGK_ENGINE_TYPE_3D) {
      clock_node = node->node_index;
      break;
    }
  }
  d3dkmt::D3DKMT_NODE_PERFDATA perf;
  std::memset(&perf, 0, sizeof(perf));
  perf.NodeOrdinal = clock_node;
  perf.PhysicalAdapterIndex = 0;
  // The accepted record size is stored in info, which is why this reader, unlike the others, takes
  // the adapter as non-const.
  const NTSTATUS status = QueryAdapterDataSized(info.adapter_handle, d3dkmt::KMTQAITYPE_NODEPERFDATA, &perf,
                                                d3dkmt::kNodePerfDataSizes, info.node_perf_data_size);
  if (status < 0) {
    sample.frequency_mhz = 0;
    sample.max_frequency_mhz = 0;
    sample.frequency_percent = 0;
    GetDebugLog().Log(dl::kDebugLogDebug, "ZBNtGdiDdDDIQueryAdapterInfo failed, status: 0x%x", Hex(status));
    NoteFailure("ZBNtGdiDdDDIQueryAdapterInfo", static_cast<std::uint32_t>(status));
    return;
  }
  sample.frequency_mhz = static_cast<std::uint32_t>(perf.Frequency / 1000000u);
  sample.max_frequency_mhz = static_cast<std::uint32_t>(perf.MaxFrequency / 1000000u);
  if (sample.max_frequency_mhz == 0) {
    sample.frequency_percent = 0;
  } else {
    // At 1500 of 2000 MHz this is 75. A clock above the reported maximum is shown as 100, and a
    // maximum of 0 was sorted out before the division.
    const std::uint32_t percent = (sample.frequency_mhz * 100u) / sample.max_frequency_mhz;
    sample.frequency_percent = percent > 100 ? 100 : percent;
  }
}

bool NativeAdapterCollect::CollectProcessUsage(std::uint32_t pid, const LUID& luid, ProcessGpuSample& sample) {
  if (pid == 0) return false;
  const auto process = processes_.find(pid);
  if (process == processes_.end() || process->second.counters.empty()) return false;
  // The counters were laid out by the nodes of the adapter given to AddProcess but are paired by
  // index with the nodes of this luid, so both calls must name the same adapter.
  const auto adapter = adapters_.find(AdapterKey(luid));
  if (adapter == adapters_.end()) return false;
  const AdapterInfo& info = adapter->second;
  ProcessEntry& entry = process->second;

  ReadNodeLoads(info, entry.counters, kVideoEncode, sample.engine_load, [&](ULONG node, std::uint64_t& running) {
    d3dkmt::D3DKMT_QUERYSTATISTICS query = ZeroedQuery(d3dkmt::D3DKMT_QUERYSTATISTICS_PROCESS_NODE, info.luid);
    query.hProcess = entry.process_handle;
    query.QueryProcessNode.NodeId = node;
    const NTSTATUS status = QueryStatistics(&query);
    if (status < 0) {
      // This status is passed over silently, without a log line or a failure record. The node
      // still counts as not read, so its category gets 0 and its times stay.
      if (status != kStatusInvalidParameter) {
        GetDebugLog().Log(dl::kDebugLogWarning, "ZBNtGdiDdDDIQueryStatistics node failed, status: 0x%x", Hex(status));
        NoteFailure("ZBNtGdiDdDDIQueryStatistics", static_cast<std::uint32_t>(status));
      }
      return false;
    }
    running = static_cast<std::uint64_t>(query.QueryResult.ProcessNodeInformation.RunningTime.QuadPart);
    return true;
  });
  // Reached even when each node query failed, so true means that the process and adapter are
  // registered, not that a load was measured. On the false returns above, sample is untouched.
  sample.luid = info.luid;
  sample.description = info.description;
  return true;
}

}  // namespace zelkperf
