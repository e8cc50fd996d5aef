// Checked locking: clang's thread-safety attributes behind short macros (no-ops on other
// compilers), and `Mutex` / `MutexLock`, a mutex and its scoped lock that the analysis understands.
// Under clang with -Wthread-safety, touching a GUARDED_BY member or calling a REQUIRES function
// without holding the named mutex is a compile error. The types add no locking rules of their
// own: `Mutex` is a std::mutex, `MutexLock` a std::lock_guard that can also wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define PELORIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PELORIN_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(name) PELORIN_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock for their lifetime.
#define SCOPED_CAPABILITY PELORIN_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held.
#define GUARDED_BY(lock) PELORIN_THREAD_ANNOTATION(guarded_by(lock))
// A pointer whose target is read or written only with the lock held.
#define PT_GUARDED_BY(lock) PELORIN_THREAD_ANNOTATION(pt_guarded_by(lock))
// Lock order: this lock is taken before / after the others.
#define ACQUIRED_BEFORE(...) PELORIN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) PELORIN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller must hold the locks (exclusively / at least shared) when calling.
#define REQUIRES(...) PELORIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) PELORIN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes / releases the locks (no arguments: the object itself).
#define ACQUIRE(...) PELORIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PELORIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PELORIN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller must not hold the locks (the function takes them itself).
#define EXCLUDES(...) PELORIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function checks at run time that the lock is held; the analysis takes it as held after it.
#define ASSERT_CAPABILITY(lock) PELORIN_THREAD_ANNOTATION(assert_capability(lock))
// The function returns a reference to the lock.
#define RETURN_CAPABILITY(lock) PELORIN_THREAD_ANNOTATION(lock_returned(lock))
// Turns the analysis off for one function; say why wherever it is used.
#define NO_THREAD_SAFETY_ANALYSIS PELORIN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace pelorin {

// A std::mutex the analysis knows as a lock. Not recursive; not copyable.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// Holds `mutex` from construction to destruction. Waiting on a condition releases the mutex
// while it sleeps and holds it again before returning, as std::condition_variable does; the
// predicate runs with the mutex held, so a predicate that reads guarded members is written
// `[&]() REQUIRES(mutex) { ... }` for the analysis to see that.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  template <class Predicate>
  void wait(std::condition_variable_any& condition, Predicate ready) {
    condition.wait(mutex_, std::move(ready));
  }
  // False when `limit` passed with `ready` still false.
  template <class Rep, class Period, class Predicate>
  bool wait_for(std::condition_variable_any& condition, std::chrono::duration<Rep, Period> limit, Predicate ready) {
    return condition.wait_for(mutex_, limit, std::move(ready));
  }

 private:
  Mutex& mutex_;
};

}  // namespace pelorin
