/*
 * Maps handle values to their objects in one mutex-guarded table: InsertHandle and EraseHandle
 * lock it themselves, while FindHandleLocked needs the caller to hold HandleTableLock for as long
 * as it uses the returned pointer.
 */
#include "platform/linux/handles.h"
#include "platform/linux/lasting.h"

#include <unordered_map>

namespace zelkplat::linux_layer::internal {
namespace {

struct Table {
  std::mutex lock;
  std::unordered_map<std::uintptr_t, HandleObject> objects;
  std::uintptr_t next = 4;
};

Lasting<Table> g_table;

Table& GetTable() { return g_table.Get(); }

}  // namespace

std::mutex& HandleTableLock() { return GetTable().lock; }

HandleObject* FindHandleLocked(HANDLE handle) {
  Table& t = GetTable();
  auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == t.objects.end() ? nullptr : &it->second;
}

HANDLE InsertHandle(const HandleObject& object) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> guard(t.lock);
  std::uintptr_t value;
  do {
    value = t.next;
    t.next += 4;
    // Values are multiples of 4 and never null; short of 1 << 40 they start over, and the loop
    // skips those still in use.
    if (t.next >= (static_cast<std::uintptr_t>(1) << 40)) t.next = 4;
  } while (t.objects.count(value) != 0);
  t.objects.emplace(value, object);
  return reinterpret_cast<HANDLE>(value);
}

bool EraseHandle(HANDLE handle) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> guard(t.lock);
  return t.objects.erase(reinterpret_cast<std::uintptr_t>(handle)) != 0;
}

}  // namespace zelkplat::linux_layer::internal
