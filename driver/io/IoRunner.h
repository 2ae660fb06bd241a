#pragma once

#include "driver/io/PiecePool.h"
#include "driver/io/SharedMapping.h"
#include "driver/volume/Volume.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace corbenix {

// Where the runner hands its work besides the pool (PiecePool): the drop of what the
// plaintext files' readers cached.
class CachedPlaintext
{
public:
    virtual ~CachedPlaintext() = default;
    // Drops bytes [offset, offset + length) of a device's plaintext file from the kernel's
    // cache, then runs `then`.
    virtual void forget(int device, std::uint64_t serial, std::uint64_t offset, std::uint64_t length,
                        std::function<void()> then) = 0;
};

// Volume I/O that a request asked for. The devices fill it in under their lock; the runner does
// it off the thread that answers requests (or at once, for handleNow), and the request is then
// finished with Devices::complete.
struct PendingIo
{
    enum class Kind
    {
        Read,
        Write,
        Flush
    };
    Kind kind = Kind::Read;
    int device = -1;
    std::uint64_t serial = 0; // of the volume on the device, for its plaintext file's cache
    std::shared_ptr<Volume> volume; // kept alive until the I/O is done, even if released
    std::shared_ptr<SharedMapping> buffer;
    std::uint64_t first = 0;
    std::size_t sectors = 0;
    std::atomic<std::uint32_t> error{0};
};

// Runs pending I/O: transfers in pieces on the pool, and flushes. It knows nothing of
// devices, handles or folders.
class IoRunner
{
public:
    explicit IoRunner(PiecePool& pool);

    // The plaintext files, once they are served (never where FUSE cannot be used).
    void serveWith(CachedPlaintext* files) noexcept { m_files = files; }

    // `done` runs on the thread that finished the I/O.
    void submit(const std::shared_ptr<PendingIo>& io, std::function<void()> done);
    // Returns when the I/O is over.
    void runNow(const std::shared_ptr<PendingIo>& io);

private:
    void start(const std::shared_ptr<PendingIo>& io, std::function<void()> done);

    PiecePool& m_pool;
    CachedPlaintext* m_files = nullptr;
};

} // namespace corbenix
