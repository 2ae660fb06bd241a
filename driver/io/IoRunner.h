#pragma once

#include "driver/io/PiecePool.h"
#include "driver/io/SharedMapping.h"
#include "driver/volume/Volume.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corbenix {

// What a drive's folder ended as, when a folder step is over.
enum class FolderOutcome
{
    Mounted,      // its files are at drives/X/
    Raw,          // no file system to show (or none this machine can show): a raw drive
    Busy,         // a file or folder on it is in use: nothing changed
    Detached,     // no folder (any more)
    NotAnswering, // its folder is gone, but its helper neither writes out nor ends
    Failed,
};

// Where the runner hands its work besides the pool (PiecePool): the drop of what the
// plaintext files' readers cached, and a drive's folder to its thread.
class CachedPlaintext
{
public:
    virtual ~CachedPlaintext() = default;
    // Drops bytes [offset, offset + length) of a device's plaintext file from the kernel's
    // cache, then runs `then`.
    virtual void forget(int device, std::uint64_t serial, std::uint64_t offset, std::uint64_t length,
                        std::function<void()> then) = 0;
};

class FolderSteps
{
public:
    using Done = std::function<void(FolderOutcome)>;
    virtual ~FolderSteps() = default;
    virtual void attach(int device, char letter, const std::string& name, bool readOnly, Done done) = 0;
    virtual void detach(int device, bool force, Done done) = 0;
    // What the steps under way have been doing, and for how long, in words for a person
    // ("D: writes out what its file system holds, for 12 s"); empty when they take no time.
    virtual std::string underWay() const { return {}; }
};

// Volume I/O that a request asked for. The machine fills it in under its lock; the runner does
// it off the thread that answers requests (or at once, for handleNow), and the request is then
// finished with Machine::complete.
struct PendingIo
{
    enum class Kind
    {
        Read,
        Write,
        Flush,
        Folder
    };
    // For Kind::Folder: what the drive's folder is being changed for.
    enum class Step
    {
        Mounted,
        Lock,
        Release,
        Unlock,
        LetterRemoved
    };
    Kind kind = Kind::Read;
    Step step = Step::Mounted;
    int device = -1;
    std::uint64_t serial = 0; // of the volume on the device, for its plaintext file's cache
    char letter = '\0';
    std::string name;      // for a folder step: the device's plaintext file
    bool readOnly = false; // for a folder step: the volume's
    FolderOutcome outcome = FolderOutcome::Failed;
    std::shared_ptr<Volume> volume; // kept alive until the I/O is done, even if released
    std::shared_ptr<SharedMapping> buffer;
    std::uint64_t first = 0;
    std::size_t sectors = 0;
    std::atomic<std::uint32_t> error{0};
};

// Runs pending I/O: transfers in pieces on the pool, flushes, and folder steps on the folders'
// threads. It knows nothing of devices or handles.
class IoRunner
{
public:
    explicit IoRunner(PiecePool& pool);

    // The plaintext files and the drives' folders, once they are served (neither is where
    // FUSE cannot be used: then there are no folders, and a folder step ends at once).
    void serveWith(CachedPlaintext* files, FolderSteps* folders);
    // Hands work to them for as long as it lives: made after them, gone before them.
    class Serving
    {
    public:
        Serving(IoRunner& runner, CachedPlaintext* files, FolderSteps* folders)
            : m_runner(runner)
        {
            m_runner.serveWith(files, folders);
        }
        ~Serving() { m_runner.serveWith(nullptr, nullptr); }
        Serving(const Serving&) = delete;
        Serving& operator=(const Serving&) = delete;

    private:
        IoRunner& m_runner;
    };
    bool showsFolders() const noexcept { return m_folders != nullptr; }

    // `done` runs on the thread that finished the I/O.
    void submit(const std::shared_ptr<PendingIo>& io, std::function<void()> done);
    // Returns when the I/O is over.
    void runNow(const std::shared_ptr<PendingIo>& io);

    // Folder steps that no request waits for.
    void attach(int device, char letter, const std::string& name, bool readOnly, FolderSteps::Done done);
    void detach(int device, bool force, FolderSteps::Done done);
    // What the folder steps under way do (FolderSteps::underWay).
    std::string foldersUnderWay() const { return m_folders != nullptr ? m_folders->underWay() : std::string(); }
    // Detaches the folders of every device given at the same time, each on its drive's
    // thread; `done` gets their outcomes, in the order given, once the last is over (at once
    // when none is given).
    void detachAll(const std::vector<int>& devices, bool force,
                   std::function<void(std::vector<FolderOutcome>)> done);

private:
    void start(const std::shared_ptr<PendingIo>& io, std::function<void()> done);

    PiecePool& m_pool;
    CachedPlaintext* m_files = nullptr;
    FolderSteps* m_folders = nullptr;
};

} // namespace corbenix
