// The runner of pending I/O against fakes of what it hands work to: the pieces it cuts a
// transfer into, and the drop of the plaintext's cached pages after a write and before its end.
#include "driver/io/IoRunner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace corbenix;

namespace {

class FakePool final : public PiecePool
{
public:
    void submit(std::size_t count, std::size_t grain, Body body, std::function<void()> done) override
    {
        run(count, grain, std::move(body));
        said.push_back("done");
        done();
    }
    void run(std::size_t count, std::size_t grain, Body body) override
    {
        said.push_back("pieces of " + std::to_string(grain) + " over " + std::to_string(count));
        for (std::size_t begin = 0; begin < count; begin += grain)
            pieces.push_back(begin);
        (void)body; // the volume behind it is not what is tried here
    }
    std::vector<std::string> said;
    std::vector<std::size_t> pieces;
};

class FakeCache final : public CachedPlaintext
{
public:
    explicit FakeCache(std::vector<std::string>& said)
        : m_said(said)
    {
    }
    void forget(int device, std::uint64_t serial, std::uint64_t offset, std::uint64_t length,
                std::function<void()> then) override
    {
        m_said.push_back("forget device " + std::to_string(device) + " serial " + std::to_string(serial) + " bytes " +
                         std::to_string(offset) + "+" + std::to_string(length));
        then();
    }

private:
    std::vector<std::string>& m_said;
};

// A client's shared buffer, as the service maps it.
std::shared_ptr<SharedMapping> sharedBuffer(std::size_t bytes)
{
    const int fd = ::memfd_create("io-runner-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
    std::shared_ptr<SharedMapping> mapping = SharedMapping::map(fd, bytes);
    ::close(fd);
    return mapping;
}

std::shared_ptr<PendingIo> transfer(PendingIo::Kind kind, std::uint64_t first, std::size_t sectors)
{
    auto io = std::make_shared<PendingIo>();
    io->buffer = sharedBuffer(sectors * kSectorSize);
    io->kind = kind;
    io->device = 2;
    io->serial = 7;
    io->first = first;
    io->sectors = sectors;
    return io;
}

} // namespace

// A large write is ciphered in pieces on every worker, then written to the file once (writes
// to one file wait for each other in the kernel); what
// the plaintext's readers cached goes before the write is reported done.
TEST(IoRunner, ATransferIsCipheredInPiecesAndTheFileMovedOnce)
{
    FakePool pool;
    FakeCache cache(pool.said);
    IoRunner runner(pool);
    runner.serveWith(&cache);
    bool over = false;
    runner.submit(transfer(PendingIo::Kind::Write, 10, 200), [&] {
        pool.said.push_back("reply");
        over = true;
    });
    EXPECT_TRUE(over);
    EXPECT_EQ(pool.said, (std::vector<std::string>{"pieces of 64 over 200", "done", "pieces of 1 over 1", "done",
                                                   "forget device 2 serial 7 bytes 5120+102400", "reply"}));
    EXPECT_EQ(pool.pieces, (std::vector<std::size_t>{0, 64, 128, 192, 0}));

    // A read goes in pieces, each reading its part of the file: reads of the file's cache take
    // no lock. A read drops nothing; without the plaintext files, neither does a write.
    pool.said.clear();
    runner.runNow(transfer(PendingIo::Kind::Read, 0, 65));
    runner.runNow(transfer(PendingIo::Kind::Read, 0, 64));
    runner.serveWith(nullptr);
    runner.runNow(transfer(PendingIo::Kind::Write, 0, 1));
    EXPECT_EQ(pool.said, (std::vector<std::string>{"pieces of 64 over 65", "done", "pieces of 1 over 1", "done",
                                                   "pieces of 1 over 1", "done"}));
}
