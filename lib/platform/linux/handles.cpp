#include "platform/linux/handles.h"

#include <unordered_map>

namespace zelkplat::handles {
namespace {

struct Table {
  std::mutex lock;
  std::unordered_map<std::uintptr_t, Object> objects;
  std::uintptr_t next = 4;
};

Table* g_table = nullptr;

Table& GetTable() {
  static Table* table = g_table = new Table();
  return *table;
}

// Frees the table when the library is unloaded. As a namespace-scope object it
// is built at load time, before the collector object (built on the first
// export call), so it is destroyed after the collector has closed its handles.
struct TableReaper {
  ~TableReaper() {
    delete g_table;
    g_table = nullptr;
  }
} g_table_reaper;

}  // namespace

std::mutex& TableLock() { return GetTable().lock; }

Object* FindLocked(HANDLE handle) {
  Table& t = GetTable();
  auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == t.objects.end() ? nullptr : &it->second;
}

HANDLE Insert(const Object& object) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> guard(t.lock);
  std::uintptr_t value;
  do {
    value = t.next;
    t.next += 4;
    if (t.next >= (static_cast<std::uintptr_t>(1) << 40)) t.next = 4;
  } while (t.objects.count(value) != 0);
  t.objects.emplace(value, object);
  return reinterpret_cast<HANDLE>(value);
}

bool Erase(HANDLE handle) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> guard(t.lock);
  return t.objects.erase(reinterpret_cast<std::uintptr_t>(handle)) != 0;
}

}  // namespace zelkplat::handles
