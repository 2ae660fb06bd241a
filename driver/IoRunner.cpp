/*
 * Carries out pending requests, at once or with a callback, both through start(), which sorts them
 * by kind: folder steps go to the drive folders, transfers and flushes to the worker pool. Given a
 * `done`, start() hands the work on and the callback reports its end; without one it blocks until
 * the work is over. Where a file cache is set, a write is over only when its sectors have been
 * dropped there too. Results travel in the PendingIo, which the closures keep alive.
 */
#include "driver/IoRunner.h"

#include <future>
#include <mutex>

namespace corbenix {

IoRunner::IoRunner(PiecePool& pool)
    : m_pool(pool)
{
}

// Either pointer may be null: writes then skip the cache step, and folder steps are answered at
// once. Only the pointers are kept, so both objects must outlive the requests that use them.
void IoRunner::serveWith(CachedPlaintext* files, FolderSteps* folders)
{
    m_files = files;
    m_folders = folders;
}

void IoRunner::submit(const std::shared_ptr<PendingIo>& io, std::function<void()> done)
{
    start(io, std::move(done));
}

void IoRunner::runNow(const std::shared_ptr<PendingIo>& io)
{
    start(io, nullptr);
}

void IoRunner::attach(int device, char letter, const std::string& name, bool readOnly, FolderSteps::Done done)
{
    if (m_folders != nullptr)
        m_folders->attach(device, letter, name, readOnly, std::move(done));
    else if (done)
        done(FolderOutcome::Raw);
}

void IoRunner::detach(int device, bool force, FolderSteps::Done done)
{
    if (m_folders != nullptr)
        m_folders->detach(device, force, std::move(done));
    else if (done)
        done(FolderOutcome::Detached);
}

void IoRunner::detachAll(const std::vector<int>& devices, bool force,
                         std::function<void(std::vector<FolderOutcome>)> done)
{
    if (devices.empty()) {
        done({});
        return;
    }
    struct Round
    {
        std::mutex mutex;
        std::vector<FolderOutcome> outcomes;
        std::size_t left;
        std::function<void(std::vector<FolderOutcome>)> done;
    };
    auto round = std::make_shared<Round>();
    round->outcomes.resize(devices.size(), FolderOutcome::Failed);
    // Set in full before the first detach(), whose callback may come at once. Three devices count
    // down 3, 2, 1, 0, and the callback that reaches 0 reports.
    round->left = devices.size();
    round->done = std::move(done);
    for (std::size_t i = 0; i < devices.size(); ++i)
        detach(devices[i], force, [round, i](FolderOutcome o) {
            {
                std::lock_guard lock(round->mutex);
                // Stored by index, so the outcomes follow the order of `devices`, whichever
                // finishes first.
                round->outcomes[i] = o;
                if (--round->left > 0)
                    return;
            }
            // Only the last callback gets here, so the outcomes can be moved out without the lock.
            round->done(std::move(round->outcomes));
        });
}

void IoRunner::start(const std::shared_ptr<PendingIo>& io, std::function<void()> done)
{
    if (io->kind == PendingIo::Kind::Folder) {
        std::promise<void> over;
        // Read before `done` is moved into the closure. That closure touches `over` only when
        // waiting, since otherwise this frame may be gone by then.
        const bool wait = !done;
        auto finished = [io, done = std::move(done), &over, wait](FolderOutcome o) {
            io->outcome = o;
            // A release writes out what is left once the file system has let go.
            if (io->step == PendingIo::Step::Release && o == FolderOutcome::Detached && io->volume)
                io->volume->flush();
            if (wait)
                over.set_value();
            else
                done();
        };
        // The other steps take the folder away, by force only for LetterRemoved; a Release may
        // thus come back Busy, and then nothing is flushed.
        const bool attaching = io->step == PendingIo::Step::Mounted || io->step == PendingIo::Step::Unlock;
        if (attaching)
            attach(io->device, io->letter, io->name, io->readOnly, std::move(finished));
        else
            detach(io->device, io->step == PendingIo::Step::LetterRemoved, std::move(finished));
        if (wait)
            over.get_future().wait();
        return;
    }
    PiecePool::Body body;
    std::size_t count = 1;
    std::size_t grain = 1;
    if (io->kind == PendingIo::Kind::Flush) {
        body = [io](std::size_t, std::size_t, unsigned) { io->volume->flush(); };
    } else {
        // Each piece is read and decrypted (or encrypted and written) by one worker.
        const bool writing = io->kind == PendingIo::Kind::Write;
        body = [io, writing](std::size_t begin, std::size_t end, unsigned worker) {
            // With first = 100, the piece from 8 to 16 covers volume sectors 108 to 115 and starts
            // 8 * kSectorSize bytes into the buffer.
            const std::uint32_t e = io->volume->transfer(
                writing, io->first + begin, io->buffer->data() + begin * kSectorSize, end - begin, worker);
            // Success stores nothing, so a good piece cannot hide the error of another.
            if (e != 0)
                io->error = e;
        };
        count = io->sectors;
        grain = kSectorGrain;
    }
    if (io->kind == PendingIo::Kind::Write && m_files != nullptr) {
        // What the plaintext file's readers have cached of these sectors is dropped before the
        // write is reported done.
        CachedPlaintext* files = m_files;
        const std::uint64_t offset = io->first * kSectorSize;
        const std::uint64_t length = io->sectors * kSectorSize;
        auto forget = [files, io, offset, length](std::function<void()> then) {
            files->forget(io->device, io->serial, offset, length, std::move(then));
        };
        // Forgetting starts only after the pool is through: a reader that cached these sectors
        // during the write could otherwise keep old data.
        if (done) {
            m_pool.submit(count, grain, std::move(body), [forget, done = std::move(done)] { forget(done); });
        } else {
            m_pool.run(count, grain, std::move(body));
            std::promise<void> forgotten;
            forget([&forgotten] { forgotten.set_value(); });
            forgotten.get_future().wait();
        }
        return;
    }
    if (done)
        m_pool.submit(count, grain, std::move(body), std::move(done));
    else
        m_pool.run(count, grain, std::move(body)); // at once: wait here for the pool
}

} // namespace corbenix
