// The four native information calls. Each goes through a process-wide slot
// that starts at the platform's own answer; tests may install fakes.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/win32_api.h"

namespace zelkbase::native {

// The last native call of a sampler that failed, kept so that an empty or
// stale figure can be explained afterwards (tests read it; the debug-output
// log writes it). call is null until a call fails.
struct CallFailure {
  const char* call = nullptr;  // a static name, "ZBZwQuerySystemInformation(2)"
  std::uint32_t status = 0;    // the NTSTATUS, HRESULT or error code, as its bits
  std::uint64_t when = 0;      // wall clock, 100 ns units since 1601-01-01
};

// Sets failure to call and status, stamped with the wall clock now.
void NoteFailure(CallFailure& failure, const char* call, std::uint32_t status);

// A sampler's last failing call: noted by its steps (with or without the
// sampler's own lock held), read by the debug output on another thread.
class FailureRecord {
 public:
  void Note(const char* call, std::uint32_t status) {
    std::lock_guard<std::mutex> guard(lock_);
    NoteFailure(last_, call, status);
  }
  // Keeps a failure noted elsewhere (a step that gathers its own).
  void Keep(const CallFailure& failure) {
    std::lock_guard<std::mutex> guard(lock_);
    last_ = failure;
  }
  CallFailure Last() const {
    std::lock_guard<std::mutex> guard(lock_);
    return last_;
  }

 private:
  mutable std::mutex lock_;
  CallFailure last_;
};

using QuerySystemInformationFn = NTSTATUS (*)(ULONG info_class, PVOID buffer, ULONG length, ULONG* returned_length);
using QuerySystemInformationExFn = NTSTATUS (*)(ULONG info_class, PVOID input, ULONG input_length, PVOID buffer,
                                                ULONG length, ULONG* returned_length);
using QueryInformationProcessFn = NTSTATUS (*)(HANDLE process, ULONG info_class, PVOID buffer, ULONG length,
                                               ULONG* returned_length);
using PowerInformationFn = NTSTATUS (*)(ULONG level, PVOID input, ULONG input_length, PVOID output,
                                        ULONG output_length);

struct NativeCallSlots {
  QuerySystemInformationFn query_system_information;
  QuerySystemInformationExFn query_system_information_ex;
  QueryInformationProcessFn query_information_process;
  PowerInformationFn power_information;
};

// The live slots. Replace a slot only while no sampler runs.
NativeCallSlots& Slots();
// The platform's own answers, for restoring slots after a test.
NativeCallSlots PlatformSlots();

}  // namespace zelkbase::native

// The call-throughs the collector uses.
NTSTATUS ZBZwQuerySystemInformation(ULONG info_class, PVOID buffer, ULONG length, ULONG* returned_length);
NTSTATUS ZBZwQuerySystemInformationEx(ULONG info_class, PVOID input, ULONG input_length, PVOID buffer, ULONG length,
                                      ULONG* returned_length);
NTSTATUS ZBZwQueryInformationProcess(HANDLE process, ULONG info_class, PVOID buffer, ULONG length,
                                     ULONG* returned_length);
NTSTATUS ZBZwPowerInformation(ULONG level, PVOID input, ULONG input_length, PVOID output, ULONG output_length);
