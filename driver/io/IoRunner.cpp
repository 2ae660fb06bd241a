#include "driver/io/IoRunner.h"

#include "driver/io/SectorMoves.h"

#include <future>
#include <mutex>

namespace corbenix {

IoRunner::IoRunner(PiecePool& pool)
    : m_pool(pool)
{
}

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
    round->left = devices.size();
    round->done = std::move(done);
    for (std::size_t i = 0; i < devices.size(); ++i)
        detach(devices[i], force, [round, i](FolderOutcome o) {
            {
                std::lock_guard lock(round->mutex);
                round->outcomes[i] = o;
                if (--round->left > 0)
                    return;
            }
            round->done(std::move(round->outcomes));
        });
}

void IoRunner::start(const std::shared_ptr<PendingIo>& io, std::function<void()> done)
{
    if (io->kind == PendingIo::Kind::Folder) {
        std::promise<void> over;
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
        const bool attaching = io->step == PendingIo::Step::Mounted || io->step == PendingIo::Step::Unlock;
        if (attaching)
            attach(io->device, io->letter, io->name, io->readOnly, std::move(finished));
        else
            detach(io->device, io->step == PendingIo::Step::LetterRemoved, std::move(finished));
        if (wait)
            over.get_future().wait();
        return;
    }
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
    const bool wait = !done;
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
