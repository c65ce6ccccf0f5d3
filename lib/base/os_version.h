// The running system's version, read once per process from ntdll's
// RtlGetVersion (the true version, whatever the compatibility settings).
#pragma once

#include <cstdint>

namespace zelkbase::utils::win {

struct OsVersionInfo {
  std::int32_t version_class = 0;
  std::uint32_t major_version = 0;
  std::uint32_t minor_version = 0;
};

// 0: 5.0 and older; 1: 5.1; 2: later 5.x; 3: 6.0; 4: 6.1; 5: 6.2 (Windows 8);
// 6: 6.3 and later 6.x; 7: major 7 and higher (Windows 10 and 11 are 10.0).
std::int32_t OsVersionClassFor(std::uint32_t major_version, std::uint32_t minor_version);

// The process-wide record, created on first use from any thread (concurrent
// first calls get exactly one record). When RtlGetVersion cannot be found the
// version reads 0.0, class 0.
const OsVersionInfo& GetOsVersionInfo();
std::int32_t GetOsVersionClass();

// Fills a record the way the process-wide one is filled, for tests.
OsVersionInfo ReadOsVersionInfo();

}  // namespace zelkbase::utils::win
