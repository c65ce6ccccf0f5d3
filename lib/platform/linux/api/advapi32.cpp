// Token privilege calls. "SeDebugPrivilege" corresponds to CAP_SYS_PTRACE:
// enabling it succeeds when the process holds the capability; otherwise the
// call succeeds with ERROR_NOT_ALL_ASSIGNED, as Windows does for a privilege
// the token does not have.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "platform/linux/toolkit/handles.h"
#include "platform/win32_api.h"

using namespace zelkplat::linux_layer::internal;

namespace {

constexpr DWORD kDebugPrivilegeLuid = 20;  // the value Windows assigns

bool HasPtraceCapability() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const unsigned bit = CAP_SYS_PTRACE;
  return (data[bit / 32].effective & (1u << (bit % 32))) != 0;
}

}  // namespace

extern "C" {

BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
  if (token == nullptr || process != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  HandleObject object;
  object.kind = HandleKind::kToken;
  object.process.access = access;
  *token = InsertHandle(object);
  return TRUE;
}

BOOL LookupPrivilegeValueA(LPCSTR system, LPCSTR name, PLUID luid) {
  if (system != nullptr && system[0] != '\0') {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (name == nullptr || luid == nullptr || std::strcmp(name, "SeDebugPrivilege") != 0) {
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return FALSE;
  }
  luid->LowPart = kDebugPrivilegeLuid;
  luid->HighPart = 0;
  return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, PTOKEN_PRIVILEGES state, DWORD, PTOKEN_PRIVILEGES, LPDWORD) {
  DWORD access = 0;
  const bool known = WithHandle(token, HandleKind::kToken, [&](HandleObject& o) { access = o.process.access; });
  if (!known) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((access & TOKEN_ADJUST_PRIVILEGES) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (disable_all) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (state == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  bool all_assigned = true;
  for (DWORD i = 0; i < state->PrivilegeCount && i < 1; ++i) {
    const LUID& l = state->Privileges[i].Luid;
    const bool enabling = (state->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) != 0;
    if (l.LowPart != kDebugPrivilegeLuid || l.HighPart != 0) {
      all_assigned = false;
    } else if (enabling && !HasPtraceCapability()) {
      all_assigned = false;
    }
  }
  SetLastError(all_assigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

}  // extern "C"
