// The adapters the layer's DXGI factory lists, in its order: shared by the
// graphics tests on fixture machines and on the drivers' own machines.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "platform/win32_api.h"

namespace zelktest {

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

}  // namespace zelktest
