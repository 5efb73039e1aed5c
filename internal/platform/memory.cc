#include "internal/platform/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace nimbo::platform {
namespace {

// Below this the faults cost little, and a huge page would mostly hold
// nothing.
constexpr size_t kLarge = size_t{4} << 20;

void advise(char* from, char* to) {
  const auto page = uintptr_t{4096};
  const uintptr_t b = (reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1);
  const uintptr_t e = reinterpret_cast<uintptr_t>(to) & ~(page - 1);
  // Only advice: a system without huge pages refuses it, and nothing changes.
  if (e > b && e - b >= kLarge) (void)::madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
}

}  // namespace

void ReserveLarge(std::string& out, size_t capacity) {
  if (capacity <= out.capacity()) return;
  out.reserve(capacity);
  advise(out.data() + out.size(), out.data() + out.capacity());
}

void GrowLarge(std::string& out, size_t size) {
  if (size <= out.size()) {
    out.resize(size);
    return;
  }
  ReserveLarge(out, size);
  // The bytes are written by the caller before anything reads them.
  out.resize_and_overwrite(size, [](char*, size_t n) { return n; });
}

}  // namespace nimbo::platform
