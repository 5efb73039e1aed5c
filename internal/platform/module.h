// Modules: shared objects installed beside the executable and opened on
// first use, so that a heavy library (Qt, the HTTP server) costs only the
// commands that need it.
//
//   auto mod = platform::LoadModule("nimbo-highlight.so");
//   if (!mod) return Fail(mod.error());   // names the file
//   auto fn = (*mod)->Symbol<HighlightFn>("nimbo_highlight");
//
// A module is opened once per process (RTLD_LOCAL) and never closed;
// LoadModule is thread-safe and remembers failures too, so a missing module
// is looked for only once.
//
// Adding a module: a MODULE library whose output goes to
// ${CMAKE_BINARY_DIR}/bin and is installed to bin, beside the executable
// (a dependency of `nimbo`); a C interface header of function types and
// plain C types, with an ABI version function the loader checks
// (highlight/module/abi.h is the model); its entry points exported with
// visibility("default"), since everything else is hidden. The loader side
// calls LoadModule once and falls back, or fails with the module's error,
// when it cannot be had.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace nimbo::platform {

// The directory holding the running executable ("" when it cannot be read).
std::string ExecutableDir();

class Module {
 public:
  // The file that was opened.
  const std::string& path() const { return path_; }

  // The address of an exported symbol, or an error naming symbol and file.
  Result<void*> Address(const char* name) const;

  template <typename F>
  Result<F*> Symbol(const char* name) const {
    auto p = Address(name);
    if (!p) return Fail(p.error());
    return reinterpret_cast<F*>(*p);
  }

 private:
  friend Result<const Module*> LoadModule(std::string_view file);
  Module(std::string path, void* handle) : path_(std::move(path)), handle_(handle) {}
  std::string path_;
  void* handle_ = nullptr;
};

// Opens `file` (a bare file name is looked for in ExecutableDir(); a path
// with a slash is used as given). The error names the file looked for:
// "module /usr/lib/nimbo/nimbo-server.so: cannot open shared object file".
Result<const Module*> LoadModule(std::string_view file);

}  // namespace nimbo::platform
