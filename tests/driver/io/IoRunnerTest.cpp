// The runner of pending I/O against fakes of what it hands work to: the pieces it cuts a
// transfer into, the drop of the plaintext's cached pages after a write and before its end,
// and folder steps with and without folders.
#include "driver/io/IoRunner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <optional>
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

class FakeFolders final : public FolderSteps
{
public:
    void attach(int device, char letter, const std::string& name, bool readOnly, Done done) override
    {
        said.push_back("attach " + std::to_string(device) + " " + letter + " " + name + (readOnly ? " ro" : ""));
        done(FolderOutcome::Mounted);
    }
    void detach(int device, bool force, Done done) override
    {
        said.push_back("detach " + std::to_string(device) + (force ? " by force" : ""));
        done(FolderOutcome::Busy);
    }
    std::vector<std::string> said;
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
    runner.serveWith(&cache, nullptr);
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
    runner.serveWith(nullptr, nullptr);
    runner.runNow(transfer(PendingIo::Kind::Write, 0, 1));
    EXPECT_EQ(pool.said, (std::vector<std::string>{"pieces of 64 over 65", "done", "pieces of 1 over 1", "done",
                                                   "pieces of 1 over 1", "done"}));
}

TEST(IoRunner, FolderStepsGoToTheFoldersOrEndAtOnceWithoutThem)
{
    FakePool pool;
    FakeFolders folders;
    IoRunner runner(pool);
    auto step = [](PendingIo::Step s) {
        auto io = std::make_shared<PendingIo>();
        io->kind = PendingIo::Kind::Folder;
        io->step = s;
        io->device = 1;
        io->letter = 'M';
        io->name = "Corbenix1";
        io->readOnly = true;
        return io;
    };
    // No folders: an attach finds a raw drive, a detach nothing to take away.
    auto mounted = step(PendingIo::Step::Mounted);
    runner.runNow(mounted);
    EXPECT_EQ(mounted->outcome, FolderOutcome::Raw);
    auto removed = step(PendingIo::Step::LetterRemoved);
    runner.runNow(removed);
    EXPECT_EQ(removed->outcome, FolderOutcome::Detached);

    runner.serveWith(nullptr, &folders);
    EXPECT_TRUE(runner.showsFolders());
    for (const auto s : {PendingIo::Step::Mounted, PendingIo::Step::Unlock, PendingIo::Step::Lock,
                         PendingIo::Step::Release, PendingIo::Step::LetterRemoved}) {
        auto io = step(s);
        bool over = false;
        runner.submit(io, [&] { over = true; });
        EXPECT_TRUE(over);
    }
    EXPECT_EQ(folders.said, (std::vector<std::string>{"attach 1 M Corbenix1 ro", "attach 1 M Corbenix1 ro",
                                                      "detach 1", "detach 1", "detach 1 by force"}));
    EXPECT_TRUE(pool.said.empty()); // nothing of it on the workers
}

// A stop takes every drive's folder away at once: the outcomes come back together, in the
// order the drives were given, once the slowest is over.
TEST(IoRunner, DetachingEveryFolderEndsWithTheLastOfThem)
{
    class SlowFolders final : public FolderSteps
    {
    public:
        void attach(int, char, const std::string&, bool, Done) override {}
        void detach(int device, bool force, Done done) override { waiting.push_back({device, force, std::move(done)}); }
        struct Waiting
        {
            int device;
            bool force;
            Done done;
        };
        std::vector<Waiting> waiting;
    };
    FakePool pool;
    SlowFolders folders;
    IoRunner runner(pool);
    std::optional<std::vector<FolderOutcome>> seen;
    auto note = [&](std::vector<FolderOutcome> o) { seen = std::move(o); };

    runner.detachAll({}, false, note);
    ASSERT_TRUE(seen.has_value()); // nothing to wait for
    EXPECT_TRUE(seen->empty());

    seen.reset();
    runner.serveWith(nullptr, &folders);
    runner.detachAll({4, 0, 9}, true, note);
    ASSERT_EQ(folders.waiting.size(), 3u); // all asked before any answers
    EXPECT_EQ(folders.waiting[0].device, 4);
    EXPECT_TRUE(folders.waiting[2].force);
    folders.waiting[2].done(FolderOutcome::Busy);
    folders.waiting[0].done(FolderOutcome::Detached);
    EXPECT_FALSE(seen.has_value());
    folders.waiting[1].done(FolderOutcome::NotAnswering);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, (std::vector<FolderOutcome>{FolderOutcome::Detached, FolderOutcome::NotAnswering,
                                                 FolderOutcome::Busy}));
}
