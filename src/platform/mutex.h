#pragma once
// A mutex whose rules the compiler checks: data says which mutex guards it
// (GUARDED_BY), a function that expects the mutex held says so (REQUIRES),
// and two mutexes of one object say their order (ACQUIRED_AFTER). Clang's
// -Wthread-safety (scripts/check-thread-safety) proves every access; other
// compilers see plain code.
#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KVN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KVN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KVN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KVN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KVN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KVN_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KVN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KVN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KVN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KVN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KVN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KVN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KVN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KVN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kvn {

// std::mutex with the annotations. Also a BasicLockable, so std::lock_guard
// works where no check is wanted (tests).
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex m_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// A condition variable for a Mutex that the caller holds: waits release and
// retake it, as std::condition_variable does for a unique_lock. The
// predicate runs with the mutex held; give it REQUIRES(m) when it reads
// what the mutex guards.
class CondVar {
 public:
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }
  // May return early: callers loop on their own condition.
  void wait(Mutex& m) REQUIRES(m) NO_THREAD_SAFETY_ANALYSIS {
    Held h(m);
    cv_.wait(h.lock);
  }
  template <class TimePoint>
  std::cv_status waitUntil(Mutex& m, TimePoint deadline) REQUIRES(m) NO_THREAD_SAFETY_ANALYSIS {
    Held h(m);
    return cv_.wait_until(h.lock, deadline);
  }
  template <class Pred>
  void wait(Mutex& m, Pred done) REQUIRES(m) NO_THREAD_SAFETY_ANALYSIS {
    Held h(m);
    cv_.wait(h.lock, std::move(done));
  }
  template <class Rep, class Period, class Pred>
  bool waitFor(Mutex& m, std::chrono::duration<Rep, Period> limit, Pred done)
      REQUIRES(m) NO_THREAD_SAFETY_ANALYSIS {
    Held h(m);
    return cv_.wait_for(h.lock, limit, std::move(done));
  }
  template <class TimePoint, class Pred>
  bool waitUntil(Mutex& m, TimePoint deadline, Pred done) REQUIRES(m) NO_THREAD_SAFETY_ANALYSIS {
    Held h(m);
    return cv_.wait_until(h.lock, deadline, std::move(done));
  }

 private:
  // The caller's hold, lent to the wait and handed back held.
  struct Held {
    explicit Held(Mutex& m) : lock(m.m_, std::adopt_lock) {}
    ~Held() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };
  std::condition_variable cv_;
};

}  // namespace kvn
