// A fake graphics kernel in the five slots, and fake discovery calls: adapters
// with nodes, segments and counters that each test sets and moves on. Only one
// FakeGraphics may be alive at a time; it restores the slots and calls it
// replaced when it goes.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "base/debug_log.h"
#include "base/os_version.h"
#include "base/text.h"
#include "zelkperf_collect/gpu/adapter_discovery.h"
#include "zelkperf_collect/gpu/kernel_graphics.h"
#include "platform/d3dkmt_records.h"

namespace zelktest {

namespace d3dkmt = zelkplat::d3dkmt;
using zelkbase::utils::WString;

inline WString Wide(const char* text) { return zelkbase::utils::AnsiToWide(text); }

// Negative statuses fail the matching query, following the NTSTATUS sign convention; zero or a
// positive value lets it answer. Nothing here advances the running times, so a test that wants a
// difference between two readings must raise them itself between the queries.
struct FakeNode {
  std::uint32_t engine_type = d3dkmt::DXGK_ENGINE_TYPE_OTHER;
  WString friendly_name;
  NTSTATUS metadata_status = 0;
  std::uint64_t running_time = 0;          // adapter-wide, 100 ns
  NTSTATUS status = 0;                     // of the node statistics query
  std::uint64_t process_running_time = 0;  // of any process, 100 ns
  NTSTATUS process_status = 0;
};

// A segment's ID is its index in the adapter's vector.
struct FakeSegment {
  std::uint64_t committed = 0;
  std::uint32_t aperture = 0;
  NTSTATUS status = 0;
};

// Statistics queries and opening by LUID find an adapter by `luid`, information queries by
// `handle`. The first match wins, so both should be unique among the adapters of a test.
struct FakeAdapter {
  LUID luid{};
  d3dkmt::D3DKMT_HANDLE handle = 0;
  // Applies to opening by LUID only; opening by name goes by the interface's own `open_status`.
  NTSTATUS open_status = 0;
  NTSTATUS adapter_status = 0;  // of the adapter statistics query
  std::vector<FakeNode> nodes;
  std::vector<FakeSegment> segments;
  std::uint32_t temperature = 0;  // tenths of a degree
  NTSTATUS adapter_perf_status = 0;
  std::uint64_t frequency = 0;
  std::uint64_t max_frequency = 0;
  NTSTATUS node_perf_status = 0;
  // UINT32_MAX until a query of the right record size arrives. It is set even when
  // `node_perf_status` then fails that query.
  std::uint32_t last_perf_node = UINT32_MAX;  // NodeOrdinal of the last node perf query
  // The one record size of each that the adapter accepts, as a kernel that
  // checks the size does.
  std::uint32_t metadata_size = d3dkmt::kNodeMetadataSize;
  std::uint32_t perf_data_size = d3dkmt::kNodePerfDataSize;
  // Segments answered with 32-bit counts, as a system older than Windows 8
  // does; new adapters answer as the running system's version implies.
  bool older_segment_layout = zelkbase::utils::win::GetOsVersionClass() < 5;
};

// One display interface as the configuration manager describes it.
struct FakeInterface {
  // Compared whole and case-sensitively. Keep it non-empty: in the interface list an empty path
  // would read as the end of the list.
  WString path;
  LUID luid{};  // what opening it by name gives
  NTSTATUS open_status = 0;
  WString instance_id;                   // empty: the property read fails
  ULONG instance_id_bytes_reported = 0;  // non-zero: first answer CR_BUFFER_SMALL with this size
  CONFIGRET locate_result = CR_SUCCESS;
  WString location;
  CONFIGRET location_result = CR_SUCCESS;
  std::uint32_t numa = 0;
  CONFIGRET numa_result = CR_SUCCESS;
};

// The slots hold plain function pointers with no context argument, so the static fakes reach the
// test's data through `current`. A test fills the public members, runs the code that calls through
// the slots, then reads back what was recorded. Adapters, interfaces and descriptions are separate
// lists that are not derived from one another: a test that needs them to agree gives them the same
// LUIDs.
class FakeGraphics {
 public:
  // The tables are copied in the initialisers, before the body overwrites them; `current` is set
  // before any slot points at a fake.
  FakeGraphics() : saved_thunks(zelkperf::GetKernelGraphicsThunks()), saved_calls(zelkperf::GetDiscoveryCalls()) {
    current = this;
    zelkperf::KernelGraphicsThunks& t = zelkperf::GetKernelGraphicsThunks();
    t.close_adapter = &Close;
    t.open_adapter_from_device_name = &OpenByName;
    t.open_adapter_from_luid = &OpenByLuid;
    t.query_adapter_info = &QueryInfo;
    t.query_statistics = &QueryStats;
    t.pinned = true;
    zelkperf::DiscoveryCalls& c = zelkperf::GetDiscoveryCalls();
    c.get_interface_list_size = &ListSize;
    c.get_interface_list = &List;
    c.get_interface_property = &InterfaceProperty;
    c.locate_devnode = &Locate;
    c.get_devnode_property = &DevnodeProperty;
    c.list_adapters = &ListAdapters;
  }
  // The tables are put back before `current` is cleared, so they do not lead to a fake that has no
  // object behind it.
  ~FakeGraphics() {
    zelkperf::GetKernelGraphicsThunks() = saved_thunks;
    zelkperf::GetDiscoveryCalls() = saved_calls;
    current = nullptr;
  }
  // A copy's destructor would restore the slots and clear `current` while the original was still
  // in use.
  FakeGraphics(const FakeGraphics&) = delete;
  FakeGraphics& operator=(const FakeGraphics&) = delete;

  // The adapter starts with no nodes or segments; the caller adds them through the returned
  // reference.
  FakeAdapter& AddAdapter(std::uint32_t low, std::int32_t high, d3dkmt::D3DKMT_HANDLE handle) {
    FakeAdapter adapter;
    adapter.luid.LowPart = low;
    adapter.luid.HighPart = high;
    adapter.handle = handle;
    adapters.push_back(adapter);
    return adapters.back();
  }
  FakeAdapter* Find(const LUID& luid) {
    for (FakeAdapter& a : adapters) {
      if (a.luid.LowPart == luid.LowPart && a.luid.HighPart == luid.HighPart) return &a;
    }
    return nullptr;
  }
  // A handle that opening by name made up is found only if an adapter was added with that same
  // value.
  FakeAdapter* FindByHandle(d3dkmt::D3DKMT_HANDLE handle) {
    for (FakeAdapter& a : adapters) {
      if (a.handle == handle) return &a;
    }
    return nullptr;
  }

  // The slots' view.
  std::deque<FakeAdapter> adapters;  // references stay valid as adapters are added
  // In order of closing, repeats included. Handles are not checked against the adapters, so
  // closing one twice shows as two entries.
  std::vector<d3dkmt::D3DKMT_HANDLE> closed;
  // Counted before the adapter is looked up, so refused queries count as well.
  std::map<std::uint32_t, int> statistics_calls;  // by query type
  int adapter_info_calls = 0;
  bool dirty_query_seen = false;  // a statistics query arrived with a non-zero result area
  // One entry for each per-process node query on a known adapter, even when the node ID or the
  // status then fails it.
  std::vector<HANDLE> process_handles_seen;

  // Discovery's view.
  CONFIGRET list_size_result = CR_SUCCESS;
  CONFIGRET list_result = CR_SUCCESS;
  std::vector<FakeInterface> interfaces;
  HRESULT factory_result = S_OK;
  // Handed out as they stand; adding an adapter does not add a description.
  std::vector<DXGI_ADAPTER_DESC1> descriptions;

  static DXGI_ADAPTER_DESC1 Description(const char* text, std::uint32_t vendor, const LUID& luid,
                                        std::uint64_t dedicated = 0, std::uint64_t shared = 0) {
    DXGI_ADAPTER_DESC1 desc;
    std::memset(&desc, 0, sizeof(desc));
    const WString wide = Wide(text);
    // Stopping at 127 characters leaves the last of the 128 elements at the zero set above, so a
    // text of 130 characters is cut to 127 and still terminated.
    for (std::size_t i = 0; i < wide.size() && i < 127; ++i) desc.Description[i] = wide[i];
    desc.VendorId = vendor;
    desc.AdapterLuid = luid;
    desc.DedicatedVideoMemory = static_cast<SIZE_T>(dedicated);
    desc.SharedSystemMemory = static_cast<SIZE_T>(shared);
    return desc;
  }

 private:
  // Needs a living FakeGraphics: `current` is null otherwise.
  static FakeGraphics& Self() { return *current; }

  static NTSTATUS WINAPI Close(const d3dkmt::D3DKMT_CLOSEADAPTER* args) {
    Self().closed.push_back(args->hAdapter);
    return 0;
  }
  static NTSTATUS WINAPI OpenByName(d3dkmt::D3DKMT_OPENADAPTERFROMDEVICENAME* args) {
    const WString name(args->pDeviceName, zelkbase::utils::WideLength(args->pDeviceName));
    for (const FakeInterface& i : Self().interfaces) {
      if (i.path != name) continue;
      if (i.open_status < 0) return i.open_status;
      args->AdapterLuid = i.luid;
      // The handle is derived from the LUID, so LowPart 0x12 gives 0x40000012. A test can thus
      // tell in `closed` which interface's handle was closed, without adding an adapter for it.
      args->hAdapter = 0x40000000u + i.luid.LowPart;
      return 0;
    }
    return static_cast<NTSTATUS>(0xC0000034u);  // not found
  }
  static NTSTATUS WINAPI OpenByLuid(d3dkmt::D3DKMT_OPENADAPTERFROMLUID* args) {
    FakeAdapter* a = Self().Find(args->AdapterLuid);
    if (a == nullptr) return static_cast<NTSTATUS>(0xC000000Du);
    // Returns before the handle is written, so a failed open leaves the caller's field as it was.
    if (a->open_status < 0) return a->open_status;
    args->hAdapter = a->handle;
    return 0;
  }
  static NTSTATUS WINAPI QueryInfo(const d3dkmt::D3DKMT_QUERYADAPTERINFO* args) {
    ++Self().adapter_info_calls;
    FakeAdapter* a = Self().FindByHandle(args->hAdapter);
    if (a == nullptr) return static_cast<NTSTATUS>(0xC0000008u);
    switch (args->Type) {
      case d3dkmt::KMTQAITYPE_NODEMETADATA: {
        // The size must match exactly: a larger record is refused just as a smaller one is.
        if (args->PrivateDriverDataSize != a->metadata_size) return static_cast<NTSTATUS>(0xC000000Du);
        auto* m = static_cast<d3dkmt::D3DKMT_NODEMETADATA*>(args->pPrivateDriverData);
        // The low 16 bits are the node ordinal and the upper half is ignored: 0x00010002 asks for
        // node 2.
        const std::uint32_t ordinal = m->NodeOrdinalAndAdapterIndex & 0xFFFFu;
        if (ordinal >= a->nodes.size()) return static_cast<NTSTATUS>(0xC000000Du);
        const FakeNode& n = a->nodes[ordinal];
        if (n.metadata_status < 0) return n.metadata_status;
        m->NodeData.EngineType = static_cast<d3dkmt::DXGK_ENGINE_TYPE>(n.engine_type);
        // No terminator is written, so a name shorter than the limit ends properly only if the
        // caller zeroed the record beforehand.
        for (std::size_t i = 0; i < n.friendly_name.size() && i < d3dkmt::kMaxMetadataNameLength; ++i) {
          m->NodeData.FriendlyName[i] = n.friendly_name[i];
        }
        return 0;
      }
      case d3dkmt::KMTQAITYPE_NODEPERFDATA: {
        if (args->PrivateDriverDataSize != a->perf_data_size) return static_cast<NTSTATUS>(0xC000000Du);
        auto* p = static_cast<d3dkmt::D3DKMT_NODE_PERFDATA*>(args->pPrivateDriverData);
        // Recorded before the status is checked, so a failing query still shows which node was
        // asked for. The ordinal is not checked against `nodes`, and all nodes of an adapter share
        // one pair of frequencies.
        a->last_perf_node = p->NodeOrdinal;
        if (a->node_perf_status < 0) return a->node_perf_status;
        p->Frequency = a->frequency;
        p->MaxFrequency = a->max_frequency;
        return 0;
      }
      case d3dkmt::KMTQAITYPE_ADAPTERPERFDATA: {
        if (args->PrivateDriverDataSize != d3dkmt::kAdapterPerfDataSize) return static_cast<NTSTATUS>(0xC000000Du);
        if (a->adapter_perf_status < 0) return a->adapter_perf_status;
        auto* p = static_cast<d3dkmt::D3DKMT_ADAPTER_PERFDATA*>(args->pPrivateDriverData);
        p->Temperature = a->temperature;
        return 0;
      }
    }
    return static_cast<NTSTATUS>(0xC00000BBu);  // not supported
  }
  static NTSTATUS WINAPI QueryStats(d3dkmt::D3DKMT_QUERYSTATISTICS* args) {
    FakeGraphics& self = Self();
    ++self.statistics_calls[args->Type];
    const auto* result = reinterpret_cast<const unsigned char*>(&args->QueryResult);
    // The result area has to be inspected before the switch, because the answers are written into
    // it. The flag stays set once a single non-zero byte has been seen.
    for (std::size_t i = 0; i < sizeof(args->QueryResult); ++i) {
      if (result[i] != 0) self.dirty_query_seen = true;
    }
    FakeAdapter* a = self.Find(args->AdapterLuid);
    if (a == nullptr) return static_cast<NTSTATUS>(0xC000000Du);
    switch (args->Type) {
      case d3dkmt::D3DKMT_QUERYSTATISTICS_ADAPTER:
        if (a->adapter_status < 0) return a->adapter_status;
        // The counts come from the vectors, so with two segments IDs 0 and 1 are answered and ID 2
        // is refused below.
        args->QueryResult.AdapterInformation.NbSegments = static_cast<ULONG>(a->segments.size());
        args->QueryResult.AdapterInformation.NodeCount = static_cast<ULONG>(a->nodes.size());
        return 0;
      case d3dkmt::D3DKMT_QUERYSTATISTICS_SEGMENT: {
        const ULONG s = args->QuerySegment.SegmentId;
        if (s >= a->segments.size()) return static_cast<NTSTATUS>(0xC000000Du);
        const FakeSegment& seg = a->segments[s];
        if (seg.status < 0) return seg.status;
        if (a->older_segment_layout) {
          // The cast keeps the low 32 bits: 5 GiB (0x140000000) is reported as 1 GiB (0x40000000).
          args->QueryResult.SegmentInformationV1.BytesCommitted = static_cast<ULONG>(seg.committed);
          args->QueryResult.SegmentInformationV1.Aperture = seg.aperture;
        } else {
          args->QueryResult.SegmentInformation.BytesCommitted = seg.committed;
          args->QueryResult.SegmentInformation.Aperture = seg.aperture;
        }
        return 0;
      }
      case d3dkmt::D3DKMT_QUERYSTATISTICS_NODE: {
        const ULONG n = args->QueryNode.NodeId;
        if (n >= a->nodes.size()) return static_cast<NTSTATUS>(0xC000000Du);
        if (a->nodes[n].status < 0) return a->nodes[n].status;
        // Only the running time is filled in; the other fields keep what the caller passed.
        args->QueryResult.NodeInformation.GlobalInformation.RunningTime.QuadPart =
            static_cast<LONGLONG>(a->nodes[n].running_time);
        return 0;
      }
      case d3dkmt::D3DKMT_QUERYSTATISTICS_PROCESS_NODE: {
        self.process_handles_seen.push_back(args->hProcess);
        const ULONG n = args->QueryProcessNode.NodeId;
        if (n >= a->nodes.size()) return static_cast<NTSTATUS>(0xC000000Du);
        if (a->nodes[n].process_status < 0) return a->nodes[n].process_status;
        args->QueryResult.ProcessNodeInformation.RunningTime.QuadPart =
            static_cast<LONGLONG>(a->nodes[n].process_running_time);
        return 0;
      }
    }
    return static_cast<NTSTATUS>(0xC00000BBu);
  }

  // --- Discovery calls ---
  static WString ListText() {
    // Each path is followed by a null and the list by one more: paths "A" and "B" give A, null, B,
    // null, null, five characters. With no interfaces the text is a single null.
    WString text;
    for (const FakeInterface& i : Self().interfaces) {
      text += i.path;
      text += WCHAR(0);
    }
    text += WCHAR(0);
    return text;
  }
  // The length is in characters, final null included, not in bytes.
  static CONFIGRET WINAPI ListSize(PULONG length, LPGUID, DEVINSTID_W, ULONG) {
    if (Self().list_size_result != CR_SUCCESS) return Self().list_size_result;
    *length = static_cast<ULONG>(ListText().size());
    return CR_SUCCESS;
  }
  static CONFIGRET WINAPI List(LPGUID, DEVINSTID_W, PZZWSTR buffer, ULONG length, ULONG) {
    if (Self().list_result != CR_SUCCESS) return Self().list_result;
    const WString text = ListText();
    // The text is built afresh on each call, so an interface added after the size was asked for
    // makes the list outgrow the buffer and takes this path.
    if (length < text.size()) return CR_BUFFER_SMALL;
    std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
    return CR_SUCCESS;
  }
  // Returns a mutable pointer because the property read resets a field of the interface.
  static FakeInterface* InterfaceByPath(LPCWSTR path) {
    const WString name(path, zelkbase::utils::WideLength(path));
    for (FakeInterface& i : Self().interfaces) {
      if (i.path == name) return &i;
    }
    return nullptr;
  }
  static CONFIGRET WINAPI InterfaceProperty(LPCWSTR path, const DEVPROPKEY* key, DEVPROPTYPE* type, PBYTE buffer,
                                            PULONG size, ULONG) {
    FakeInterface* i = InterfaceByPath(path);
    if (i == nullptr) return CR_NO_SUCH_DEVICE_INTERFACE;
    if (!(key->fmtid == zelkplat::kDevpkeyDeviceInstanceId.fmtid) ||
        key->pid != zelkplat::kDevpkeyDeviceInstanceId.pid) {
      return CR_NO_SUCH_VALUE;
    }
    if (i->instance_id.empty()) return CR_FAILURE;
    // Sizes here are in bytes and include the terminator: an ID of 10 characters needs 22.
    const ULONG needed = static_cast<ULONG>((i->instance_id.size() + 1) * sizeof(WCHAR));
    if (i->instance_id_bytes_reported != 0) {
      *size = i->instance_id_bytes_reported;
      // The made-up size is given once; the next call is judged by the real size.
      i->instance_id_bytes_reported = 0;
      return CR_BUFFER_SMALL;
    }
    if (*size < needed) {
      *size = needed;
      return CR_BUFFER_SMALL;
    }
    std::memcpy(buffer, i->instance_id.c_str(), needed);
    *size = needed;
    *type = DEVPROP_TYPE_STRING;
    return CR_SUCCESS;
  }
  static CONFIGRET WINAPI Locate(PDEVINST device, DEVINSTID_W id, ULONG flags) {
    if (flags != CM_LOCATE_DEVNODE_PHANTOM) return CR_INVALID_FLAG;
    const WString name(id, zelkbase::utils::WideLength(id));
    // The device number is the index plus one, so the first interface is device 1 and 0 stays
    // invalid. The property read subtracts the one again. It holds only while `interfaces` keeps
    // its order.
    for (std::size_t k = 0; k < Self().interfaces.size(); ++k) {
      const FakeInterface& i = Self().interfaces[k];
      if (i.instance_id != name) continue;
      if (i.locate_result != CR_SUCCESS) return i.locate_result;
      *device = static_cast<DEVINST>(k + 1);
      return CR_SUCCESS;
    }
    return CR_NO_SUCH_DEVNODE;
  }
  static CONFIGRET WINAPI DevnodeProperty(DEVINST device, const DEVPROPKEY* key, DEVPROPTYPE* type, PBYTE buffer,
                                          PULONG size, ULONG) {
    // Valid numbers run from 1 to the number of interfaces, so the subtraction below cannot wrap.
    if (device == 0 || device > Self().interfaces.size()) return CR_INVALID_DEVNODE;
    const FakeInterface& i = Self().interfaces[device - 1];
    if (key->fmtid == zelkplat::kDevpkeyDeviceLocationInfo.fmtid &&
        key->pid == zelkplat::kDevpkeyDeviceLocationInfo.pid) {
      if (i.location_result != CR_SUCCESS) return i.location_result;
      const ULONG needed = static_cast<ULONG>((i.location.size() + 1) * sizeof(WCHAR));
      if (*size < needed) {
        *size = needed;
        return CR_BUFFER_SMALL;
      }
      std::memcpy(buffer, i.location.c_str(), needed);
      *type = DEVPROP_TYPE_STRING;
      return CR_SUCCESS;
    }
    if (key->fmtid == zelkplat::kDevpkeyDeviceNumaNode.fmtid && key->pid == zelkplat::kDevpkeyDeviceNumaNode.pid) {
      // Location and NUMA node have separate results, so a test can fail one and still have the
      // other answered.
      if (i.numa_result != CR_SUCCESS) return i.numa_result;
      if (*size < 4) return CR_BUFFER_SMALL;
      std::memcpy(buffer, &i.numa, 4);
      *type = DEVPROP_TYPE_UINT32;
      return CR_SUCCESS;
    }
    return CR_NO_SUCH_VALUE;
  }
  static HRESULT ListAdapters(std::vector<DXGI_ADAPTER_DESC1>& out) {
    // Cleared first, so a failing factory leaves an empty list rather than the caller's old
    // entries.
    out.clear();
    if (FAILED(Self().factory_result)) return Self().factory_result;
    out = Self().descriptions;
    return S_OK;
  }

  static inline FakeGraphics* current = nullptr;
  zelkperf::KernelGraphicsThunks saved_thunks;
  zelkperf::DiscoveryCalls saved_calls;
};

// Collects the debug-output log's messages while alive, at the given threshold.
class DebugLogCapture {
 public:
  // The old sink and threshold are read in the initialisers, before the body replaces them. Nested
  // captures must end in reverse order of creation, or a saved pointer could outlive the sink it
  // names.
  explicit DebugLogCapture(std::uint32_t level = zelkbase::utils::kDebugLogDebug)
      : saved_sink(zelkbase::utils::GetDebugLog().GetSink()),
        saved_level(zelkbase::utils::GetDebugLog().GetMaxLevel()) {
    sink.function = &Write;
    // The log calls back with this pointer, so the object must stay where it is while installed;
    // that is also why it cannot be copied.
    sink.context = this;
    zelkbase::utils::GetDebugLog().SetMaxLevel(level);
    zelkbase::utils::GetDebugLog().SetSink(&sink);
  }
  ~DebugLogCapture() {
    zelkbase::utils::GetDebugLog().SetSink(saved_sink);
    zelkbase::utils::GetDebugLog().SetMaxLevel(saved_level);
  }
  DebugLogCapture(const DebugLogCapture&) = delete;
  DebugLogCapture& operator=(const DebugLogCapture&) = delete;

  struct Message {
    std::uint32_t level;
    std::string text;
  };
  std::vector<Message> messages;

  // Matches the whole text, not a part of it, at exactly this level.
  bool Has(std::uint32_t level, const std::string& text) const {
    for (const Message& m : messages) {
      if (m.level == level && m.text == text) return true;
    }
    return false;
  }

 private:
  static void Write(void* context, std::uint32_t level, const WCHAR* text) {
    auto* self = static_cast<DebugLogCapture*>(context);
    // The text is converted into a string of its own, so the entry does not depend on the log's
    // buffer after the call.
    self->messages.push_back({level, zelkbase::utils::WideToAnsi(WString(text, zelkbase::utils::WideLength(text)))});
  }

  // The log is given this member's address, so it has to live until the destructor puts the old
  // sink back.
  zelkbase::utils::DebugLogSink sink{nullptr, nullptr};
  const zelkbase::utils::DebugLogSink* saved_sink;
  std::uint32_t saved_level;
};

}  // namespace zelktest
