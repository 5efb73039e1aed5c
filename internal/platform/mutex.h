// Mutexes that say what they guard, checked by clang's lock analysis.
//
// A member that a mutex guards is declared GUARDED_BY(mu_); a function that
// expects the lock held says REQUIRES(mu_) (REQUIRES_SHARED for a reader);
// clang's -Wthread-safety then refuses a read or write without the lock
// (scripts/check-style runs it). GCC sees plain mutexes: the macros are
// empty there, and the wrappers cost nothing over the std types.
//
//   platform::Mutex mu_;
//   int pending_ GUARDED_BY(mu_) = 0;
//   void add() { platform::MutexLock l(mu_); ++pending_; }
//
// Condition variables wait on the lock objects here through
// std::condition_variable_any (CondVar); Wait takes the lock as the
// analysis expects it: held before and after.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#if defined(__clang__)
#define NIMBO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NIMBO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) NIMBO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY NIMBO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) NIMBO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) NIMBO_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) NIMBO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) NIMBO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) NIMBO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) NIMBO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) NIMBO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) NIMBO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) NIMBO_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) NIMBO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) NIMBO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) NIMBO_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) NIMBO_THREAD_ANNOTATION(lock_returned(x))
// For the rare function whose locking the analysis cannot follow (a lock
// taken in one function and released in another); say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS NIMBO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace nimbo::platform {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the lock is held where it cannot see it taken.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  // BasicLockable, for std::condition_variable_any and std::scoped_lock.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void ReaderLock() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void ReaderUnlock() RELEASE_SHARED() { mu_.unlock_shared(); }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// A Mutex that can also be waited for until a point in time.
class CAPABILITY("mutex") TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  template <typename Clock, typename Duration>
  bool TryLockUntil(const std::chrono::time_point<Clock, Duration>& t) TRY_ACQUIRE(true) {
    return mu_.try_lock_until(t);
  }

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::timed_mutex mu_;
};

// Holds a Mutex (or a SharedMutex for writing) for its scope. Unlock and
// Lock let a scope step out of the lock and back (to wait, or to call out).
template <typename M>
class SCOPED_CAPABILITY BasicMutexLock {
 public:
  explicit BasicMutexLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~BasicMutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  BasicMutexLock(const BasicMutexLock&) = delete;
  BasicMutexLock& operator=(const BasicMutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

  // BasicLockable, for CondVar's waits.
  void lock() ACQUIRE() { Lock(); }
  void unlock() RELEASE() { Unlock(); }

 private:
  M& mu_;
  bool held_ = true;
};

class SCOPED_CAPABILITY MutexLock : public BasicMutexLock<Mutex> {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : BasicMutexLock(mu) {}
  ~MutexLock() RELEASE() = default;
};

class SCOPED_CAPABILITY TimedMutexLock : public BasicMutexLock<TimedMutex> {
 public:
  explicit TimedMutexLock(TimedMutex& mu) ACQUIRE(mu) : BasicMutexLock(mu) {}
  ~TimedMutexLock() RELEASE() = default;
};

class SCOPED_CAPABILITY WriterLock : public BasicMutexLock<SharedMutex> {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : BasicMutexLock(mu) {}
  ~WriterLock() RELEASE() = default;
};

// Holds a SharedMutex for reading for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable for the locks above. The analysis does not look
// inside a wait: the lock is held when Wait is called and when it returns.
class CondVar {
 public:
  template <typename Lock>
  void Wait(Lock& lock) {
    cv_.wait(lock);
  }
  template <typename Lock, typename Pred>
  void Wait(Lock& lock, Pred pred) {
    cv_.wait(lock, std::move(pred));
  }
  template <typename Lock, typename Duration>
  std::cv_status WaitFor(Lock& lock, const Duration& d) {
    return cv_.wait_for(lock, d);
  }
  template <typename Lock, typename Duration, typename Pred>
  bool WaitFor(Lock& lock, const Duration& d, Pred pred) {
    return cv_.wait_for(lock, d, std::move(pred));
  }
  template <typename Lock, typename TimePoint>
  std::cv_status WaitUntil(Lock& lock, const TimePoint& t) {
    return cv_.wait_until(lock, t);
  }
  template <typename Lock, typename TimePoint, typename Pred>
  bool WaitUntil(Lock& lock, const TimePoint& t, Pred pred) {
    return cv_.wait_until(lock, t, std::move(pred));
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace nimbo::platform
