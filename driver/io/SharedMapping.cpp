#include "driver/io/SharedMapping.h"

#include "driver/system/Mutex.h"

#include <condition_variable>
#include <fcntl.h>
#include <thread>
#include <utility>
#include <vector>
#include <sys/mman.h>
#include <sys/stat.h>

namespace corbenix {

std::unique_ptr<SharedMapping> SharedMapping::map(int fd, std::size_t size)
{
    const int seals = ::fcntl(fd, F_GET_SEALS);
    struct stat st{};
    if (seals < 0 || (seals & F_SEAL_SHRINK) == 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) < size || size == 0)
        return nullptr;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        return nullptr;
    ::madvise(p, size, MADV_DONTDUMP); // it carries plaintext
    return std::unique_ptr<SharedMapping>(new SharedMapping(static_cast<std::uint8_t*>(p), size));
}

namespace {

// Unmapping takes the process's memory map for writing and makes every core that runs one of
// its threads flush its address cache: with many clients opening and closing handles, that
// would make the thread that answers requests wait behind the workers' page faults. It is
// done here instead, on a thread of its own; until then the range stays mapped, so nothing
// else is put there.
class Unmapper
{
public:
    Unmapper()
        : m_thread([this] { run(); })
    {
    }
    ~Unmapper()
    {
        {
            MutexLock lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }
    void unmap(void* data, std::size_t size)
    {
        {
            MutexLock lock(m_mutex);
            m_ranges.emplace_back(data, size);
        }
        m_wake.notify_one();
    }

private:
    void run() EXCLUDES(m_mutex)
    {
        MutexLock lock(m_mutex);
        for (;;) {
            lock.wait(m_wake, [this]() REQUIRES(m_mutex) { return !m_ranges.empty() || m_stop; });
            if (m_ranges.empty())
                return;
            std::vector<std::pair<void*, std::size_t>> ranges;
            ranges.swap(m_ranges);
            lock.unlock();
            for (const auto& [data, size] : ranges)
                ::munmap(data, size);
            lock.lock();
        }
    }

    Mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<std::pair<void*, std::size_t>> m_ranges GUARDED_BY(m_mutex);
    bool m_stop GUARDED_BY(m_mutex) = false;
    std::thread m_thread;
};

Unmapper& unmapper()
{
    static Unmapper instance;
    return instance;
}

} // namespace

SharedMapping::~SharedMapping()
{
    unmapper().unmap(m_data, m_size);
}

} // namespace corbenix
