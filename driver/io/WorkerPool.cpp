/*
 * Runs jobs on a fixed set of threads, cutting each into pieces handed out from the front of one
 * mutex-guarded queue. Bodies and completion callbacks run with that mutex released. A blocking
 * run is a submit whose callback wakes the caller.
 */
#include "driver/io/WorkerPool.h"

#include <algorithm>
#include <sys/resource.h>
#include <unistd.h>

namespace corbenix {

namespace {
constexpr int kNiceness = 5;
}

WorkerPool::WorkerPool(unsigned threads)
{
    for (unsigned i = 0; i < std::max(threads, 1u); ++i)
        m_threads.emplace_back([this, i] { work(i); });
}

WorkerPool::~WorkerPool()
{
    {
        MutexLock lock(m_mutex);
        // Set under the mutex, so a worker about to sleep cannot miss the wake-up.
        m_stop = true;
    }
    m_wake.notify_all();
    for (std::thread& t : m_threads)
        t.join();
}

void WorkerPool::submit(std::size_t count, std::size_t grain, Body body, std::function<void()> done)
{
    if (count == 0) {
        if (done)
            done();
        return;
    }
    auto job = std::make_shared<Job>();
    job->body = std::move(body);
    job->done = std::move(done);
    job->count = count;
    job->grain = std::max<std::size_t>(grain, 1);
    // Rounded up: count 10 with grain 4 gives 3 pieces, the last covering [8, 10).
    job->pieces = (count + job->grain - 1) / job->grain;
    job->left = job->pieces;
    const std::size_t wanted = std::min<std::size_t>(job->pieces, m_threads.size());
    {
        MutexLock lock(m_mutex);
        m_queue.push_back(std::move(job));
    }
    if (wanted == 1)
        m_wake.notify_one();
    else
        m_wake.notify_all();
}

void WorkerPool::run(std::size_t count, std::size_t grain, Body body)
{
    std::mutex mutex;
    std::condition_variable finished;
    bool over = false;
    submit(count, grain, std::move(body), [&] {
        // Notifying under the lock keeps the waiter from returning and destroying these locals too
        // early.
        std::lock_guard lock(mutex);
        over = true;
        finished.notify_one();
    });
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return over || count == 0; });
}

unsigned WorkerPool::acquireCallerSlot()
{
    MutexLock lock(m_mutex);
    for (unsigned i = 0; i < kCallerSlots; ++i)
        if ((m_callerSlotsUsed & (std::uint64_t{1} << i)) == 0) {
            m_callerSlotsUsed |= std::uint64_t{1} << i;
            return threads() + i;
        }
    // One past the last valid index; releaseCallerSlot ignores it.
    return slots();
}

void WorkerPool::releaseCallerSlot(unsigned index)
{
    MutexLock lock(m_mutex);
    if (index >= threads() && index < slots())
        m_callerSlotsUsed &= ~(std::uint64_t{1} << (index - threads()));
}

void WorkerPool::work(unsigned worker)
{
    // Below the thread that answers requests: when every core is busy moving data, a query
    // is still answered at once.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kNiceness);
    MutexLock lock(m_mutex);
    for (;;) {
        lock.wait(m_wake, [this]() REQUIRES(m_mutex) { return !m_queue.empty() || m_stop; });
        if (m_queue.empty())
            return; // stopping, and nothing is left to do
        // A shared copy keeps the job alive once it leaves the queue, while other workers still
        // run its pieces.
        const std::shared_ptr<Job> job = m_queue.front();
        const std::size_t piece = job->next++;
        // The last piece is handed out, not finished; the next job may start meanwhile.
        if (job->next == job->pieces)
            m_queue.pop_front();
        lock.unlock();
        const std::size_t begin = piece * job->grain;
        job->body(begin, std::min(job->count, begin + job->grain), worker);
        // fetch_sub returns the previous value, so just one worker sees 1 and calls done.
        if (job->left.fetch_sub(1) == 1 && job->done)
            job->done();
        lock.lock();
    }
}

} // namespace corbenix
