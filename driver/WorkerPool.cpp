#include "driver/WorkerPool.h"

#include <algorithm>
#include <chrono>

namespace corbenix {

WorkerPool::WorkerPool(unsigned threads)
{
    for (unsigned i = 0; i < threads; ++i)
        m_threads.emplace_back([this, i] { work(i + 1); });
}

WorkerPool::~WorkerPool()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    // Threads asleep in work() must wake to see m_stop; they return only once the queue is empty.
    m_wake.notify_all();
    for (std::thread& t : m_threads)
        t.join();
}

void WorkerPool::parallelFor(std::size_t count, std::size_t grain, const Body& body)
{
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t pieces = (count + grain - 1) / grain;
    if (pieces <= 1 || m_threads.empty()) {
        if (count != 0)
            body(0, count, 0);
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_body = &body;
        m_count = count;
        m_grain = grain;
        m_pieces = pieces;
        m_next = 0;
        m_pending = pieces;
        ++m_generation;
    }
    m_wake.notify_all();
    runPieces(0);
    std::unique_lock lock(m_mutex);
    // Every piece done, and no worker still inside the body it was given.
    m_done.wait(lock, [this] { return m_pending == 0 && m_busy == 0; });
    m_body = nullptr;
}

void WorkerPool::runPieces(unsigned worker)
{
    for (;;) {
        const std::size_t piece = m_next.fetch_add(1);
        if (piece >= m_pieces)
            return;
        const std::size_t begin = piece * m_grain;
        (*m_body)(begin, std::min(m_count, begin + m_grain), worker);
        if (m_pending.fetch_sub(1) == 1) {
            std::lock_guard lock(m_mutex);
            m_done.notify_all();
        }
    }
}

void WorkerPool::work(unsigned worker)
{
    // Large requests come one behind the other; a worker that looks for the next one for a
    // short while before sleeping saves the wake-up, which costs more than a piece's work
    // on a virtual machine.
    static constexpr auto kSpin = std::chrono::microseconds(200);
    std::uint64_t seen = 0;
    std::unique_lock lock(m_mutex);
    for (;;) {
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kSpin;
        while (m_generation.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        lock.lock();
        m_wake.wait(lock, [&] { return m_stop || m_generation != seen; });
        if (m_stop)
            return;
        seen = m_generation;
        if (m_body == nullptr)
            continue;
        ++m_busy;
        lock.unlock();
        runPieces(worker);
        lock.lock();
        --m_busy;
        m_done.notify_all();
    }
}

} // namespace corbenix
