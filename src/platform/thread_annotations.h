// Lock annotations that clang's -Wthread-safety checks at compile time (scripts/check-thread-safety
// runs it over every source), and the annotated mutexes they need: libstdc++'s std::mutex carries
// no annotations, so a member marked GUARDED_BY(a std::mutex) could not be checked.
//
// What the check guarantees, within each function body: a GUARDED_BY member is read or written
// only while its mutex is held, a REQUIRES function is called only with the lock held and an
// EXCLUDES one only without it, and every lock taken is released on every path. It does not
// follow calls through function pointers or into other translation units' unannotated code, and
// does not look at constructors and destructors (no other thread can see the object then).
//
// How to use it:
//   mutable platform::Mutex mutex_;
//   int count_ GUARDED_BY(mutex_) = 0;
//   void bump_locked() REQUIRES(mutex_);   // a helper that expects the caller's lock
//   int count() const EXCLUDES(mutex_) { platform::MutexLock lock(mutex_); return count_; }
// A condition variable waits on lock.unique_lock(); the check cannot see into the predicate, so a
// predicate that reads guarded members says so:
//   ready_.wait(lock.unique_lock(), [this]() REQUIRES(mutex_) { return !events_.empty(); });
// (the wait calls it with the mutex held). Under GCC every macro is empty and the types are
// plain wrappers of std::mutex and std::recursive_mutex: same locking, same cost.
//
// Thread-safety: Mutex and RecursiveMutex are what they wrap; a lock object belongs to the thread
// that made it.
#pragma once

#include <mutex>

#if defined(__clang__)
#define NUV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NUV_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (the mutexes below).
#define CAPABILITY(x) NUV_THREAD_ANNOTATION(capability(x))
// An RAII type that holds a lock for its lifetime (the lock types below).
#define SCOPED_CAPABILITY NUV_THREAD_ANNOTATION(scoped_lockable)
// A data member (or global) used only while the lock is held.
#define GUARDED_BY(x) NUV_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose pointee is used only while the lock is held.
#define PT_GUARDED_BY(x) NUV_THREAD_ANNOTATION(pt_guarded_by(x))
// A function called with the lock(s) held.
#define REQUIRES(...) NUV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function called without the lock(s) held (it takes them itself).
#define EXCLUDES(...) NUV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes / releases the lock(s).
#define ACQUIRE(...) NUV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) NUV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function the check skips: for a rule it cannot express (say, "only the writer's thread reads
// it without the lock"), which the function's comment then states.
#define NO_THREAD_SAFETY_ANALYSIS NUV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace platform {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

 private:
  friend class MutexLock;
  std::mutex native_;
};

// Holds a Mutex from construction to destruction, like std::unique_lock, which it exposes for
// std::condition_variable (a wait releases and retakes the mutex; the check counts it as held
// throughout, which it is whenever the waiting code runs).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For condition_variable::wait*, only: unlocking it by hand would hide that from the check.
  std::unique_lock<std::mutex>& unique_lock() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A mutex that its holder may take again. The check does not know it is reentrant: a function
// that takes it while holding it is an error there, so the nested taking happens in a callee
// (which the check does not follow), as with std::recursive_mutex.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

 private:
  friend class RecursiveMutexLock;
  std::recursive_mutex native_;
};

class SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& mutex) ACQUIRE(mutex) : lock_(mutex.native_) {}
  ~RecursiveMutexLock() RELEASE() {}
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  std::lock_guard<std::recursive_mutex> lock_;
};

}  // namespace platform
