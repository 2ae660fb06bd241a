/*
 * Turns a request's pending read, write or flush into pool work and reports its end, by callback
 * or by waking the caller. Both entry points go through one routine, where an empty callback means
 * wait. A transfer's error is put into the request first, then a write's cached plaintext is
 * dropped where such files are served, and only then is the end reported.
 */
#include "driver/io/IoRunner.h"

#include "driver/io/SectorMoves.h"

#include <future>

namespace corbenix {

IoRunner::IoRunner(PiecePool& pool)
    : m_pool(pool)
{
}

void IoRunner::submit(const std::shared_ptr<PendingIo>& io, std::function<void()> done)
{
    start(io, std::move(done));
}

void IoRunner::runNow(const std::shared_ptr<PendingIo>& io)
{
    start(io, nullptr);
}

void IoRunner::start(const std::shared_ptr<PendingIo>& io, std::function<void()> done)
{
    if (io->kind == PendingIo::Kind::Flush) {
        auto body = [io](std::size_t, std::size_t, unsigned) { io->volume->flush(); };
        if (done)
            m_pool.submit(1, 1, std::move(body), std::move(done));
        else
            m_pool.run(1, 1, std::move(body)); // at once: wait here for the pool
        return;
    }
    const bool writing = io->kind == PendingIo::Kind::Write;
    // What the plaintext file's readers have cached of written sectors is dropped before the
    // write is reported done.
    CachedPlaintext* files = writing ? m_files : nullptr;
    std::promise<void> over;
    // Taken before `done` is moved from below: a moved-from function no longer tells whether there
    // was a callback.
    const bool wait = !done;
    // With a callback this frame may be gone before the transfer ends, so `over` is touched only
    // when `wait` is set.
    auto finished = [io, files, done = std::move(done), &over, wait](std::uint32_t error) mutable {
        if (error != 0)
            io->error = error;
        auto reply = [done = std::move(done), &over, wait] {
            if (wait)
                over.set_value();
            else
                done();
        };
        if (files != nullptr)
            files->forget(io->device, io->serial, io->first * kSectorSize, io->sectors * kSectorSize,
                          std::move(reply));
        else
            reply();
    };
    moveSectors(m_pool, io->volume, writing, io->first, io->buffer->data(), io->sectors, std::move(finished));
    if (wait)
        over.get_future().wait();
}

} // namespace corbenix
