// An ordered map held in one sorted array: the history keeps one per tick and
// sequence, so each costs one allocation and its payload, not a tree node
// (about 64 bytes) per key. Read and written through the same operations as
// std::map for the uses here; iteration is in ascending key order. Inserting
// in ascending order, as every producer does, appends at the end.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <vector>

namespace zelkbase::utils {

template <class Key, class Value>
class FlatMap {
 public:
  using key_type = Key;
  using mapped_type = Value;
  using value_type = std::pair<Key, Value>;
  using Storage = std::vector<value_type>;
  using iterator = typename Storage::iterator;
  using const_iterator = typename Storage::const_iterator;
  using size_type = typename Storage::size_type;

  FlatMap() = default;
  FlatMap(std::initializer_list<value_type> entries) {
    for (const value_type& e : entries) insert(e);
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  bool empty() const { return entries_.empty(); }
  size_type size() const { return entries_.size(); }
  void clear() { entries_.clear(); }
  void reserve(size_type n) { entries_.reserve(n); }
  // Gives back the room a larger map once needed.
  void shrink_to_fit() { entries_.shrink_to_fit(); }

  iterator lower_bound(const Key& key) {
    if (!entries_.empty() && entries_.back().first < key) return entries_.end();
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const value_type& e, const Key& k) { return e.first < k; });
  }
  const_iterator lower_bound(const Key& key) const { return const_cast<FlatMap*>(this)->lower_bound(key); }
  iterator find(const Key& key) {
    const iterator it = lower_bound(key);
    return it != entries_.end() && !(key < it->first) ? it : entries_.end();
  }
  const_iterator find(const Key& key) const { return const_cast<FlatMap*>(this)->find(key); }
  size_type count(const Key& key) const { return find(key) != end() ? 1 : 0; }
  Value& at(const Key& key) { return find(key)->second; }
  const Value& at(const Key& key) const { return find(key)->second; }

  // Inserts unless the key is there; returns where the key's entry is.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const Key& key, Args&&... args) {
    iterator it = lower_bound(key);
    if (it != entries_.end() && !(key < it->first)) return {it, false};
    it = entries_.emplace(it, std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    return {it, true};
  }
  std::pair<iterator, bool> insert(const value_type& entry) { return try_emplace(entry.first, entry.second); }
  template <class V>
  std::pair<iterator, bool> emplace(const Key& key, V&& value) {
    return try_emplace(key, std::forward<V>(value));
  }
  Value& operator[](const Key& key) { return try_emplace(key).first->second; }

  iterator erase(const_iterator it) { return entries_.erase(it); }
  size_type erase(const Key& key) {
    const iterator it = find(key);
    if (it == entries_.end()) return 0;
    entries_.erase(it);
    return 1;
  }
  void swap(FlatMap& other) noexcept { entries_.swap(other.entries_); }

  friend bool operator==(const FlatMap& a, const FlatMap& b) { return a.entries_ == b.entries_; }
  friend bool operator!=(const FlatMap& a, const FlatMap& b) { return !(a == b); }

 private:
  Storage entries_;
};

}  // namespace zelkbase::utils
