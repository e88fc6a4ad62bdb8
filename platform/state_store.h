#pragma once
// The framework's typed shared-state store: at most one value per type, registered once while the
// application is set up and handed to whoever asks by its type afterwards. Registering a type a
// second time keeps the first value.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace morvik::platform {

class StateStore {
 public:
  // Registers `value` for T; false (and `value` dropped) when T already has one.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)))
        .second;
  }

  // The value registered for T, or null.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  // Hashed, not ordered: on Windows (mingw's libstdc++) type_index's order is no strict weak
  // order once a type of internal linkage (a class in an unnamed namespace) sits beside others,
  // and a map then loses values; its equality and hash are sound.
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace morvik::platform
