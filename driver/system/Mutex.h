#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

// Locks that clang's thread-safety analysis checks (-Wthread-safety, on the driver's clang
// build): a field marked GUARDED_BY(m) is touched only with m held, a function marked
// REQUIRES(m) is called only with it held, and one marked EXCLUDES(m) never with it held.
// The last is how the service keeps its lock order: whatever calls out of a class (into the
// devices, or a callback that may) is marked to exclude the class's own lock, so collecting
// what changed under the lock and acting on it after is the only way that compiles. Other
// compilers see no annotations.
#if defined(__clang__)
#define CORBENIX_TSA(x) __attribute__((x))
#else
#define CORBENIX_TSA(x)
#endif

#define CAPABILITY(x) CORBENIX_TSA(capability(x))
#define SCOPED_CAPABILITY CORBENIX_TSA(scoped_lockable)
#define GUARDED_BY(x) CORBENIX_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) CORBENIX_TSA(pt_guarded_by(x))
#define REQUIRES(...) CORBENIX_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) CORBENIX_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) CORBENIX_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) CORBENIX_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) CORBENIX_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) CORBENIX_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) CORBENIX_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CORBENIX_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) CORBENIX_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRED_AFTER(...) CORBENIX_TSA(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) CORBENIX_TSA(acquired_before(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS CORBENIX_TSA(no_thread_safety_analysis)

namespace corbenix {

class CAPABILITY("mutex") Mutex
{
public:
    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

private:
    friend class MutexLock;
    std::mutex m_mutex;
};

// Holds a Mutex for its scope; a condition variable waits on it (wait() lets it go and takes
// it again, which the analysis takes as held throughout, as it is for the code around it).
class SCOPED_CAPABILITY MutexLock
{
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex)
        : m_lock(mutex.m_mutex)
    {
    }
    ~MutexLock() RELEASE() = default;
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Let go for a while (a call out of the class), and taken again.
    void unlock() RELEASE() { m_lock.unlock(); }
    void lock() ACQUIRE() { m_lock.lock(); }

    void wait(std::condition_variable& cv) { cv.wait(m_lock); }
    template <typename Predicate>
    void wait(std::condition_variable& cv, Predicate ready)
    {
        cv.wait(m_lock, std::move(ready));
    }
    template <typename Clock, typename Duration>
    std::cv_status waitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& when)
    {
        return cv.wait_until(m_lock, when);
    }
    template <typename Clock, typename Duration, typename Predicate>
    bool waitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& when,
                   Predicate ready)
    {
        return cv.wait_until(m_lock, when, std::move(ready));
    }
    template <typename Rep, typename Period, typename Predicate>
    bool waitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& longest, Predicate ready)
    {
        return cv.wait_for(m_lock, longest, std::move(ready));
    }

private:
    std::unique_lock<std::mutex> m_lock;
};

// A lock that many readers may hold at once, or one writer.
class CAPABILITY("shared mutex") SharedMutex
{
public:
    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { m_mutex.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { m_mutex.unlock_shared(); }

private:
    std::shared_mutex m_mutex;
};

class SCOPED_CAPABILITY WriterLock
{
public:
    explicit WriterLock(SharedMutex& mutex) ACQUIRE(mutex)
        : m_mutex(mutex)
    {
        m_mutex.lock();
    }
    ~WriterLock() RELEASE() { m_mutex.unlock(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    SharedMutex& m_mutex;
};

class SCOPED_CAPABILITY ReaderLock
{
public:
    explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex)
        : m_mutex(mutex)
    {
        m_mutex.lock_shared();
    }
    ~ReaderLock() RELEASE() { m_mutex.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& m_mutex;
};

} // namespace corbenix
