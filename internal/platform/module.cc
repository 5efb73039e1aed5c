#include "internal/platform/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <map>

#include "internal/platform/mutex.h"
#include "internal/platform/no_destructor.h"

namespace nimbo::platform {

std::string ExecutableDir() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
  buf.resize(static_cast<size_t>(n));
  auto slash = buf.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : buf.substr(0, slash);
}

Result<void*> Module::Address(const char* name) const {
  dlerror();
  void* p = dlsym(handle_, name);
  if (p == nullptr) {
    return Failf("module {}: symbol {} not found", path_, name);
  }
  return p;
}

namespace {

// Entries live for the process: callers keep the pointers, also while
// static destructors run at exit. The table is never destroyed, so its
// modules stay reachable (a leak check at exit finds them held) and no
// caller at exit finds the table gone.
struct Loaded {
  Mutex mu;
  std::map<std::string, Result<const Module*>, std::less<>> byFile GUARDED_BY(mu);
};

}  // namespace

Result<const Module*> LoadModule(std::string_view file) {
  static NoDestructor<Loaded> table;
  MutexLock lock(table->mu);
  auto& loaded = table->byFile;
  if (auto it = loaded.find(file); it != loaded.end()) return it->second;

  std::string path(file);
  if (path.find('/') == std::string::npos) {
    std::string dir = ExecutableDir();
    if (dir.empty()) {
      auto err = Failf("module {}: the executable's directory is unknown", file);
      loaded.emplace(std::string(file), err);
      return err;
    }
    path = dir == "/" ? "/" + path : dir + "/" + path;
  }
  Result<const Module*> result;
  if (::access(path.c_str(), F_OK) != 0) {
    result = Failf("module {}: file not found", path);
  } else if (void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); h == nullptr) {
    const char* e = dlerror();
    result = Failf("module {}: {}", path, e != nullptr ? e : "cannot be loaded");
  } else {
    result = new Module(path, h);
  }
  loaded.emplace(std::string(file), result);
  return result;
}

}  // namespace nimbo::platform
