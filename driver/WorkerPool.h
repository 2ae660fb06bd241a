#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corbenix {

// A few threads that share the sectors of one large request with the thread that asked:
// a 1 MiB read is decrypted on several cores at once.
class WorkerPool
{
public:
    // body(begin, end, worker): worker is 0 on the calling thread, 1..threads() on the pool's;
    // one worker index never runs two pieces at once, so per-worker state needs no lock.
    using Body = std::function<void(std::size_t begin, std::size_t end, unsigned worker)>;

    explicit WorkerPool(unsigned threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    unsigned threads() const noexcept { return static_cast<unsigned>(m_threads.size()); }
    // Runs body over [0, count) in pieces of `grain`; returns when every piece is done.
    // Only one caller at a time.
    void parallelFor(std::size_t count, std::size_t grain, const Body& body);

private:
    void work(unsigned worker);
    void runPieces(unsigned worker);

    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    const Body* m_body = nullptr;
    std::size_t m_count = 0;
    std::size_t m_grain = 1;
    std::size_t m_pieces = 0;
    std::atomic<std::size_t> m_next{0};
    std::atomic<std::size_t> m_pending{0};
    unsigned m_busy = 0;
    std::atomic<std::uint64_t> m_generation{0};
    bool m_stop = false;
};

} // namespace corbenix
