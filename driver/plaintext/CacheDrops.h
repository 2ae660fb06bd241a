#pragma once

#include "driver/system/Mutex.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace corbenix {

// Which of a view's files the kernel may hold pages of, and the drops of them from its cache,
// made on a thread of their own: the kernel may wait for a read of the view's before it lets
// go of a page, and that read must find a thread free to answer it.
class CacheDrops
{
public:
    // Drops bytes [offset, offset + length) of a file (0, 0: all of it) from the kernel's cache.
    using Drop = std::function<void(std::uint64_t inode, std::uint64_t offset, std::uint64_t length)>;
    explicit CacheDrops(Drop drop);
    ~CacheDrops(); // as stop()
    CacheDrops(const CacheDrops&) = delete;
    CacheDrops& operator=(const CacheDrops&) = delete;

    // An open of the file, and its close: pages stay cached after the close, until a drop of
    // the whole file.
    void opened(std::uint64_t inode);
    void closed(std::uint64_t inode);
    // Dropped, then `then` is run, on the drops' thread.
    void forget(std::uint64_t inode, std::uint64_t offset, std::uint64_t length, std::function<void()> then);
    // Dropped where the kernel may hold any of it, and waited for (10 s at most: a drop that
    // waits on the other view's own write in flight is left to finish by itself).
    void dropWritten(std::uint64_t inode, std::uint64_t offset, std::uint64_t length);
    // What is asked for is dropped, then the thread ends; drops written after go unasked.
    void stop();

private:
    struct Forget
    {
        std::uint64_t inode;
        std::uint64_t offset;
        std::uint64_t length;
        std::function<void()> then;
    };
    void run() EXCLUDES(m_mutex);

    Drop m_drop;
    Mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Forget> m_forgets GUARDED_BY(m_mutex);
    bool m_stop GUARDED_BY(m_mutex) = false;
    // The files the kernel may hold pages of (opened since their last drop whole), with how
    // many opens of each are open now.
    std::map<std::uint64_t, int> m_mayCache GUARDED_BY(m_mutex);
    std::thread m_thread;
};

} // namespace corbenix
