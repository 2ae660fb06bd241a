#include "driver/plaintext/CacheDrops.h"

#include <chrono>
#include <future>
#include <memory>

namespace corbenix {

CacheDrops::CacheDrops(Drop drop)
    : m_drop(std::move(drop))
{
    m_thread = std::thread([this] { run(); });
}

CacheDrops::~CacheDrops()
{
    stop();
}

void CacheDrops::stop()
{
    if (!m_thread.joinable())
        return;
    {
        MutexLock lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void CacheDrops::opened(std::uint64_t inode)
{
    MutexLock lock(m_mutex);
    ++m_mayCache[inode];
}

void CacheDrops::closed(std::uint64_t inode)
{
    MutexLock lock(m_mutex);
    if (auto it = m_mayCache.find(inode); it != m_mayCache.end() && it->second > 0)
        --it->second;
}

void CacheDrops::forget(std::uint64_t inode, std::uint64_t offset, std::uint64_t length, std::function<void()> then)
{
    {
        MutexLock lock(m_mutex);
        m_forgets.push_back({inode, offset, length, std::move(then)});
    }
    m_wake.notify_one();
}

void CacheDrops::dropWritten(std::uint64_t inode, std::uint64_t offset, std::uint64_t length)
{
    // A drop that waits on a page that a write through the other view holds locked, while that
    // write waits on this drop, would wait for ever: after a while the write is answered, and
    // the drop finishes as soon as the page is free. Only programs writing both views of one
    // plaintext at once come to that; a machine busy with everything else may take seconds for
    // a drop, which is waited for.
    constexpr auto kLongest = std::chrono::seconds(10);
    auto dropped = std::make_shared<std::promise<void>>();
    std::future<void> done = dropped->get_future();
    {
        MutexLock lock(m_mutex);
        if (m_stop || m_mayCache.find(inode) == m_mayCache.end())
            return; // nothing of it was ever read here
        m_forgets.push_back({inode, offset, length, [dropped] { dropped->set_value(); }});
    }
    m_wake.notify_one();
    done.wait_for(kLongest);
}

void CacheDrops::run()
{
    MutexLock lock(m_mutex);
    for (;;) {
        lock.wait(m_wake, [this]() REQUIRES(m_mutex) { return !m_forgets.empty() || m_stop; });
        if (m_forgets.empty())
            return;
        Forget f = std::move(m_forgets.front());
        m_forgets.pop_front();
        lock.unlock();
        m_drop(f.inode, f.offset, f.length);
        lock.lock();
        // Dropped whole and open nowhere: nothing of it is cached here until it is opened again.
        // Noted before whoever asked hears that it is done, so that a write right after it finds
        // nothing to drop.
        if (f.offset == 0 && f.length == 0)
            if (auto it = m_mayCache.find(f.inode); it != m_mayCache.end() && it->second == 0)
                m_mayCache.erase(it);
        if (f.then) {
            lock.unlock();
            f.then();
            lock.lock();
        }
    }
}

} // namespace corbenix
