// Preloaded (LD_PRELOAD) into the process the stream benchmark measures:
// counts the threads it starts and adds up the context switches of those
// that end, in a page of the file NIMBO_BENCH_COUNTERS names, which the
// benchmark reads while the process runs. Threads that are still alive are
// read from /proc by the benchmark itself; these counters cover the ones
// that are gone by then.
//
// Only the process whose id is NIMBO_BENCH_PID counts; the programs it
// starts (git, a shell) get neither the preload nor the counters.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "bench/stream_counters.h"

namespace {

nimbo::bench::StreamCounters* counters = nullptr;
pthread_key_t exit_key;

void OnThreadExit(void*) {
  rusage ru{};
  if (getrusage(RUSAGE_THREAD, &ru) != 0) return;
  counters->ended_voluntary += static_cast<uint64_t>(ru.ru_nvcsw);
  counters->ended_involuntary += static_cast<uint64_t>(ru.ru_nivcsw);
}

__attribute__((constructor)) void Open() {
  const char* path = std::getenv("NIMBO_BENCH_COUNTERS");
  const char* pid = std::getenv("NIMBO_BENCH_PID");
  if (path == nullptr || pid == nullptr || std::atol(pid) != getpid()) return;
  unsetenv("LD_PRELOAD");
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  void* page = mmap(nullptr, sizeof(nimbo::bench::StreamCounters), PROT_READ | PROT_WRITE,
                    MAP_SHARED, fd, 0);
  close(fd);
  if (page == MAP_FAILED) return;
  if (pthread_key_create(&exit_key, OnThreadExit) != 0) return;
  counters = static_cast<nimbo::bench::StreamCounters*>(page);
}

struct Start {
  void* (*fn)(void*);
  void* arg;
};

void* Trampoline(void* p) {
  Start s = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  // A key with a value gets its destructor run when the thread ends.
  pthread_setspecific(exit_key, &exit_key);
  return s.fn(s.arg);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                                     const pthread_attr_t* attr,
                                                                     void* (*fn)(void*),
                                                                     void* arg) {
  using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
  if (counters == nullptr) return real(thread, attr, fn, arg);
  auto* s = new (std::nothrow) Start{fn, arg};
  if (s == nullptr) return real(thread, attr, fn, arg);
  int rc = real(thread, attr, Trampoline, s);
  if (rc != 0) {
    delete s;
    return rc;
  }
  ++counters->created;
  return 0;
}
