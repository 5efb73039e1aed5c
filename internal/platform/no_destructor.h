// NoDestructor<T>: an object built in place and never destroyed, for the
// few that live for the whole process (a cache, a lock, a registry).
// Threads still running at exit, and static destructors of other files,
// may use it after main returns; a destroyed one would be used after its
// end. What it holds stays reachable, so a leak check at exit finds it held.
//
//   Registry& GetRegistry() {
//     static platform::NoDestructor<Registry> registry;
//     return *registry;
//   }
//
// Only as a function-local static (built on first use, concurrent first
// callers wait) or a namespace-scope one; docs/architecture.md lists each
// process-wide mutable one and why it must be one.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace nimbo::platform {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;

  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace nimbo::platform
