/*
 * Requests share a locked list of free page runs: a buffer takes one when made, allocates in
 * data() only if that is missing or too small, and gives it back when destroyed.
 */
#include "driver/plaintext/RequestBuffers.h"

#include "driver/system/Mutex.h"
#include "driver/volume/SectorCipher.h"

#include <algorithm>
#include <vector>

namespace corbenix {

namespace {

constexpr std::size_t kRequestBufferSize = kMaxRequest + 2 * kSectorSize;

struct FreeRequestBuffers
{
    Mutex mutex;
    std::vector<PageRun> buffers GUARDED_BY(mutex);
};

FreeRequestBuffers& freeRequestBuffers()
{
    static FreeRequestBuffers free;
    return free;
}

} // namespace

RequestBuffer::RequestBuffer()
{
    FreeRequestBuffers& free = freeRequestBuffers();
    MutexLock lock(free.mutex);
    if (!free.buffers.empty()) {
        m_bytes = std::move(free.buffers.back());
        free.buffers.pop_back();
    }
}

RequestBuffer::~RequestBuffer()
{
    // Keeps every listed run the same size; a buffer that never got a run has none to give.
    if (!m_bytes || pageRunSize(m_bytes) != pageRunBytes(kRequestBufferSize))
        return; // one made larger for a request out of the ordinary goes
    FreeRequestBuffers& free = freeRequestBuffers();
    MutexLock lock(free.mutex);
    free.buffers.push_back(std::move(m_bytes));
}

std::uint8_t* RequestBuffer::data(std::size_t bytes)
{
    // Growing copies nothing: earlier contents and pointers are lost.
    if (!m_bytes || bytes > pageRunSize(m_bytes))
        m_bytes = pageRun(std::max(bytes, kRequestBufferSize));
    return m_bytes.get();
}

void releaseIdleRequestBuffers()
{
    // Outlives the lock below, so the runs are freed with the mutex released.
    std::vector<PageRun> idle;
    FreeRequestBuffers& free = freeRequestBuffers();
    {
        MutexLock lock(free.mutex);
        idle.swap(free.buffers);
    }
}

} // namespace corbenix
