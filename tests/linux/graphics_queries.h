// Queries of the layer's graphics calls shared by the graphics tests on
// fixture machines and on the drivers' own machines: an entry point by name,
// the DXGI adapters, a D3DKMT statistics query and a node found by its engine name.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/d3dkmt_records.h"
#include "platform/win32_api.h"

namespace zelktest {

// GetProcAddress gives every entry point as one generic type.
template <class F>
F Resolve(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

inline std::vector<DXGI_ADAPTER_DESC1> DxgiAdapters() {
  std::vector<DXGI_ADAPTER_DESC1> out;
  void* raw = nullptr;
  EXPECT_EQ(CreateDXGIFactory1(zelkplat::kIidIDXGIFactory1, &raw), S_OK);
  auto* factory = static_cast<IDXGIFactory1*>(raw);
  if (factory == nullptr) return out;
  for (UINT i = 0;; ++i) {
    IDXGIAdapter1* adapter = nullptr;
    if (factory->EnumAdapters1(i, &adapter) == DXGI_ERROR_NOT_FOUND) break;
    DXGI_ADAPTER_DESC1 desc;
    EXPECT_EQ(adapter->GetDesc1(&desc), S_OK);
    adapter->Release();
    out.push_back(desc);
  }
  factory->Release();
  return out;
}

// A statistics query of one type for the adapter, its node `id` and, for the
// process types, `process`; `q` is cleared first.
inline NTSTATUS QueryStatistics(zelkplat::d3dkmt::PFND3DKMT_QUERYSTATISTICS statistics,
                                zelkplat::d3dkmt::D3DKMT_QUERYSTATISTICS_TYPE type, const LUID& luid, ULONG id,
                                zelkplat::d3dkmt::D3DKMT_QUERYSTATISTICS& q, HANDLE process = nullptr) {
  std::memset(&q, 0, sizeof(q));
  q.Type = type;
  q.AdapterLuid = luid;
  q.hProcess = process;
  q.QueryNode.NodeId = id;
  return statistics(&q);
}

// Node index of the engine named so, from the node metadata; -1 when none is.
inline int NodeNamed(zelkplat::d3dkmt::PFND3DKMT_QUERYSTATISTICS statistics,
                     zelkplat::d3dkmt::PFND3DKMT_QUERYADAPTERINFO adapter_info, zelkplat::d3dkmt::D3DKMT_HANDLE adapter,
                     const LUID& luid, const char16_t* name, UINT* engine_type = nullptr) {
  using namespace zelkplat::d3dkmt;
  D3DKMT_QUERYSTATISTICS q;
  EXPECT_EQ(QueryStatistics(statistics, D3DKMT_QUERYSTATISTICS_ADAPTER, luid, 0, q), 0);
  for (UINT i = 0; i < q.QueryResult.AdapterInformation.NodeCount; ++i) {
    D3DKMT_NODEMETADATA meta{};
    meta.NodeOrdinalAndAdapterIndex = i;
    D3DKMT_QUERYADAPTERINFO info{adapter, KMTQAITYPE_NODEMETADATA, &meta, kNodeMetadataSize};
    EXPECT_EQ(adapter_info(&info), 0);
    if (std::u16string(meta.NodeData.FriendlyName) == name) {
      if (engine_type != nullptr) *engine_type = meta.NodeData.EngineType;
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace zelktest
