#pragma once

#include "driver/io/PiecePool.h"
#include "driver/system/Mutex.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corbenix {

// The threads that do the volumes' I/O and ciphering, off the thread that answers requests.
// Each job is cut into pieces that any thread may take, so one 1 MiB read is decrypted on
// several cores at once, while the jobs of other clients wait their turn in order.
class WorkerPool final : public PiecePool
{
public:
    // body(begin, end, worker): worker is 0..threads()-1; one worker index never runs two
    // pieces at once, so per-worker state needs no lock.
    using Body = PiecePool::Body;

    explicit WorkerPool(unsigned threads);
    ~WorkerPool() override; // finishes every job handed over first
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    unsigned threads() const noexcept { return static_cast<unsigned>(m_threads.size()); }
    // Threads of other parts may do small pieces themselves rather than hand them over (the
    // hand-over costs more than ciphering a few sectors): each takes a worker index of its
    // own above threads(), for as long as it lives. All the indexes there can be: slots().
    static constexpr unsigned kCallerSlots = 64;
    unsigned slots() const noexcept { return threads() + kCallerSlots; }
    // An index for the calling thread, or slots() when none is free.
    unsigned acquireCallerSlot();
    void releaseCallerSlot(unsigned index);
    // Runs body over [0, count) in pieces of `grain` and returns at once; `done` runs on the
    // worker that finished the last piece (at once, on the caller, when count is 0).
    void submit(std::size_t count, std::size_t grain, Body body, std::function<void()> done) override;
    // The same, returning when every piece is done. Never from a worker.
    void run(std::size_t count, std::size_t grain, Body body) override;

private:
    struct Job
    {
        Body body;
        std::function<void()> done;
        std::size_t count = 0;
        std::size_t grain = 1;
        std::size_t pieces = 0;
        std::size_t next = 0;             // the next piece to hand out, under the pool's mutex
        std::atomic<std::size_t> left{0}; // pieces not finished yet
    };

    void work(unsigned worker) EXCLUDES(m_mutex);

    std::vector<std::thread> m_threads;
    Mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Job>> m_queue GUARDED_BY(m_mutex); // jobs with pieces still to hand out
    bool m_stop GUARDED_BY(m_mutex) = false;
    std::uint64_t m_callerSlotsUsed GUARDED_BY(m_mutex) = 0; // a bit per caller slot
};

} // namespace corbenix
