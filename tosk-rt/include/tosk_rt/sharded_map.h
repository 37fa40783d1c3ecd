// A hash map split into independently locked shards, so tasks working on
// different keys do not contend. No entry handle ever escapes: callers pass a
// function that runs under the shard's lock, which must not touch the same map
// again (that would self-deadlock) and must not block. Thread-safe.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace tosk_rt {

template <class K, class V, class Hash = std::hash<K>, std::size_t Shards = 16>
class ShardedMap {
 public:
  std::optional<V> get(const K& k) const {
    const auto& s = shard(k);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(k);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }
  bool contains(const K& k) const {
    const auto& s = shard(k);
    std::shared_lock lock(s.mu);
    return s.map.contains(k);
  }
  // Inserts or replaces; returns the previous value.
  std::optional<V> insert(const K& k, V v) {
    auto& s = shard(k);
    std::unique_lock lock(s.mu);
    auto [it, fresh] = s.map.try_emplace(k, std::move(v));
    if (fresh) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    it->second = std::move(v);
    return old;
  }
  // Inserts only when absent; true when it inserted.
  bool insert_if_absent(const K& k, V v) {
    auto& s = shard(k);
    std::unique_lock lock(s.mu);
    return s.map.try_emplace(k, std::move(v)).second;
  }
  std::optional<V> erase(const K& k) {
    auto& s = shard(k);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(k);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    s.map.erase(it);
    return old;
  }
  // Runs `f(V&)` on the entry, creating it with V{} first when absent.
  template <class F>
  decltype(auto) update(const K& k, F&& f) {
    auto& s = shard(k);
    std::unique_lock lock(s.mu);
    return std::invoke(std::forward<F>(f), s.map[k]);
  }
  // Runs `f(V&)` on the entry, creating it with V{} first when absent; a
  // created entry is removed again when `f` returns false. Under the shard's
  // write lock; returns what `f` returned.
  template <class F>
  bool upsert(const K& k, F&& f) {
    auto& s = shard(k);
    std::unique_lock lock(s.mu);
    auto [it, created] = s.map.try_emplace(k);
    const bool keep = std::invoke(std::forward<F>(f), it->second);
    if (created && !keep) s.map.erase(it);
    return keep;
  }
  // Runs `f(V*)` with the entry or nullptr, under the shard's write lock.
  template <class F>
  decltype(auto) with(const K& k, F&& f) {
    auto& s = shard(k);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(k);
    return std::invoke(std::forward<F>(f), it == s.map.end() ? nullptr : &it->second);
  }
  // Runs `f(V&)` on the entry when present and removes the entry when `f`
  // returns false, under the shard's write lock; false when there was none.
  template <class F>
  bool retain(const K& k, F&& f) {
    auto& s = shard(k);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(k);
    if (it == s.map.end()) return false;
    if (!std::invoke(std::forward<F>(f), it->second)) s.map.erase(it);
    return true;
  }
  // Runs `f(const K&, const V&)` on every entry, shard by shard, each under
  // its shard's read lock (not one atomic walk).
  template <class F>
  void for_each(F&& f) const {
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& [k, v] : s.map) f(k, v);
    }
  }
  // A copy of every entry, shard by shard (not one atomic snapshot).
  std::vector<std::pair<K, V>> snapshot() const {
    std::vector<std::pair<K, V>> out;
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mu);
      out.insert(out.end(), s.map.begin(), s.map.end());
    }
    return out;
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }
  void clear() {
    for (auto& s : shards_) {
      std::unique_lock lock(s.mu);
      s.map.clear();
    }
  }
  // Removes every entry for which `pred(const K&, const V&)` is true.
  template <class P>
  std::size_t erase_if(P&& pred) {
    std::size_t n = 0;
    for (auto& s : shards_) {
      std::unique_lock lock(s.mu);
      n += std::erase_if(s.map, [&](const auto& kv) { return pred(kv.first, kv.second); });
    }
    return n;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<K, V, Hash> map;
  };
  Shard& shard(const K& k) { return shards_[Hash{}(k) % Shards]; }
  const Shard& shard(const K& k) const { return shards_[Hash{}(k) % Shards]; }

  std::array<Shard, Shards> shards_;
};

}  // namespace tosk_rt
