/*
 * Keeps open handles in one table under one lock, with a second index from PID to process handles.
 * InsertHandle and EraseHandle change both maps together, and FindHeldProcess goes from PID to
 * handle to object. WithHandle in the header takes HandleTableLock itself before it calls
 * FindHandleLocked.
 */
#include "platform/linux/toolkit/handles.h"
#include "platform/linux/toolkit/lasting.h"

#include <unordered_map>

namespace zelkplat::linux_layer::internal {
namespace {

struct Table {
  std::mutex lock;
  std::unordered_map<std::uintptr_t, HandleObject> objects;
  // Process handles by PID, for FindHeldProcess.
  std::unordered_multimap<std::uint32_t, std::uintptr_t> process_handles;
  std::uintptr_t next = 4;
};

Lasting<Table> g_table;

Table& GetTable() { return g_table.Get(); }

}  // namespace

std::mutex& HandleTableLock() { return GetTable().lock; }

// The caller must hold HandleTableLock, and use the pointer only while holding it, since another
// thread may erase the object afterwards.
HandleObject* FindHandleLocked(HANDLE handle) {
  Table& t = GetTable();
  auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == t.objects.end() ? nullptr : &it->second;
}

HANDLE InsertHandle(const HandleObject& object) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> guard(t.lock);
  std::uintptr_t value;
  // Values restart at 4 on reaching 2^40, so one still held from an earlier round has to be
  // skipped.
  do {
    value = t.next;
    t.next += 4;
    if (t.next >= (static_cast<std::uintptr_t>(1) << 40)) t.next = 4;
  } while (t.objects.count(value) != 0);
  t.objects.emplace(value, object);
  if (object.kind == HandleKind::kProcess) {
    // If the index cannot grow, the object is taken out again, so no process handle exists that
    // FindHeldProcess would miss.
    try {
      t.process_handles.emplace(object.process.pid, value);
    } catch (...) {
      t.objects.erase(value);
      throw;
    }
  }
  return reinterpret_cast<HANDLE>(value);
}

bool EraseHandle(HANDLE handle) {
  Table& t = GetTable();
  // Released after the lock: the last handle of a process closes its descriptor.
  LinkRef link;
  std::lock_guard<std::mutex> guard(t.lock);
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  auto it = t.objects.find(value);
  if (it == t.objects.end()) return false;
  if (it->second.kind == HandleKind::kProcess) {
    // Several handles may share a PID, so only the entry with this value goes.
    auto range = t.process_handles.equal_range(it->second.process.pid);
    for (auto p = range.first; p != range.second; ++p) {
      if (p->second == value) {
        t.process_handles.erase(p);
        break;
      }
    }
  }
  // Moved out first, or erasing the object could drop the last reference while the lock is held.
  link = std::move(it->second.process.link);
  t.objects.erase(it);
  return true;
}

bool FindHeldProcess(std::uint32_t pid, ProcessObject& out, std::uint8_t& seen) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> guard(t.lock);
  auto p = t.process_handles.find(pid);
  if (p == t.process_handles.end()) return false;
  auto it = t.objects.find(p->second);
  if (it == t.objects.end()) return false;
  out = it->second.process;
  seen = 0;
  if (const ProcessLink* link = out.link.get()) seen = link->seen;
  return true;
}

}  // namespace zelkplat::linux_layer::internal
