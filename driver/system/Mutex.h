#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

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
#define REQUIRES(...) CORBENIX_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) CORBENIX_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CORBENIX_TSA(release_capability(__VA_ARGS__))
#define EXCLUDES(...) CORBENIX_TSA(locks_excluded(__VA_ARGS__))

namespace corbenix {

class CAPABILITY("mutex") Mutex
{
public:
    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }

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

    template <typename Predicate>
    void wait(std::condition_variable& cv, Predicate ready)
    {
        cv.wait(m_lock, std::move(ready));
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

} // namespace corbenix
