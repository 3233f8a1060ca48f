#pragma once
// Typed per-id memory, temporary (never persisted): a value of type T under
// an id is independent of a value of another type under the same id.
#include <any>
#include <typeindex>
#include <unordered_map>

#include "toolkit/id.hpp"

namespace corvina::kit {

class Memory {
 public:
  template <class T>
  const T* get_temp(Id id) const {
    auto it = data_.find(Key{id, typeid(T)});
    return it == data_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  template <class T>
  T* get_temp_mut(Id id) {
    auto it = data_.find(Key{id, typeid(T)});
    return it == data_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  template <class T>
  void insert_temp(Id id, T value) {
    data_.insert_or_assign(Key{id, typeid(T)}, std::any(std::move(value)));
  }
  template <class T>
  T& get_temp_mut_or_default(Id id) {
    auto [it, inserted] = data_.try_emplace(Key{id, typeid(T)});
    if (inserted || !it->second.has_value()) it->second = T{};
    return *std::any_cast<T>(&it->second);
  }
  template <class T>
  void remove(Id id) {
    data_.erase(Key{id, typeid(T)});
  }
  void clear() { data_.clear(); }
  std::size_t size() const { return data_.size(); }

 private:
  struct Key {
    Id id;
    std::type_index type;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return k.id.value() ^ (k.type.hash_code() * 0x9e3779b97f4a7c15ull);
    }
  };
  // Entries are never dropped by themselves: one per id and type the
  // widgets have used, as many as the screens have widgets (229 to 248 in
  // the long mixed plays of bench_play_memory, none added after their first
  // minutes), plus a few for each distinct device name a device list has
  // shown. No ageing: some entries (the installed theme, a texture's
  // handle) must outlive any number of frames that do not read them.
  std::unordered_map<Key, std::any, KeyHash> data_;
};

}  // namespace corvina::kit
