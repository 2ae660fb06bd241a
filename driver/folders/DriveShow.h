#pragma once

#include "driver/folders/FolderSteps.h"
#include "driver/system/Log.h"
#include "driver/system/MountTable.h"

#include <functional>
#include <memory>
#include <string>

namespace corbenix {

// One way of showing a drive's file system at its folder, for as long as it does: the kernel's
// mount on a loop device of the service's (KernelShow.cpp), the kernel's through the desktop's
// disk service (DesktopShow.cpp), or a FUSE helper's (HelperShow.cpp). Each way's own function
// makes one once its mount is there; only the drive's own thread uses it, and what it holds
// (a loop device, a helper) goes with it.
class DriveShow
{
public:
    virtual ~DriveShow() = default;

    // Whether what the drive's file system writes out still reaches its volume file (asked
    // while it is waited for): false once it has stalled.
    using StillWriting = std::function<bool()>;

    // Before it is taken away by force: what its file system holds is written to the volume
    // file first, for as long as that goes on; false when it stalled (the reason said in the
    // log). A helper writes out by itself as it ends (takeAway).
    virtual bool writeOut(const StillWriting&) { return true; }

    enum class Taking
    {
        WhenUnused,     // refused (Busy, nothing changed) while anything on it is in use
        ByForce,        // at once, whoever uses it, once it is written out
        ByForceStalled, // at once, its writing out having stalled: nothing more is waited for
    };
    struct TakenAway
    {
        FolderOutcome outcome = FolderOutcome::Failed;
        bool lazily = false; // in use still, and let go of by the kernel once it is not
    };
    // Takes the file system from its folder. TakenAway once it is gone; NotAnswering where a
    // helper neither writes out nor ends.
    virtual TakenAway takeAway(Taking how, const StillWriting& writing) = 0;
    // Looked at while the drive has nothing else to do: true, said in the log, once it went
    // by itself (a helper that ended, a mount that somebody took away). `showAgain` when it
    // was a helper that had stopped answering as its folder was taken away.
    virtual bool goneByItself(bool& showAgain) = 0;
    // A helper that was told to go and has not ended: another must not write beside it.
    virtual bool leaving() const { return false; }

    char letter = '\0';
    std::string name;       // "ext4 (fuse2fs)", "ext4 (kernel)"
    std::string mountPoint; // the mount's folder, or drives/X as a link to the desktop's
    std::string link;       // drives/X, where it is a link to a mount point in the shown folder
    bool freezable = false; // the kernel's own mount, which this service may freeze (FIFREEZE)

protected:
    // What an unmount of the kernel's file system came to, said in the log where it stays.
    TakenAway afterUnmount(UnmountResult result, bool force, bool lazily, const std::string& why, Log& log) const;
};

// What each way is given: the drive, its file system, and the plaintext file that file system
// is to read and write (the drive's own view of it, or the shown one).
struct ShowRequest
{
    char letter = '\0';
    bool readOnly = false;
    std::string type;       // "ext4"
    std::string plaintext;
    std::string mountPoint; // an empty folder of ours
    // False where its journal is to stay as it is (its replay found no room): shown read-only.
    bool replayJournal = true;
};

// The kernel's own driver `driver` on a loop device over the plaintext, as root.
std::unique_ptr<DriveShow> showByKernel(const ShowRequest& request, const std::string& driver, Log& log);
// The kernel's, through the desktop's disk service, for an ordinary user: `mountPoint` becomes
// a link to where the service mounted it.
std::unique_ptr<DriveShow> showThroughDesktop(const ShowRequest& request, Log& log);
// A FUSE helper, started as a child of the calling thread (which lives as long as the service):
// `helperName` and `blockDevice` as mountHelperFor gave them (one that insists on a block
// device gets a loop device of its own). Null, with what the drive then is in `failed`, said
// in the log.
std::unique_ptr<DriveShow> showByHelper(const ShowRequest& request, const std::string& helperName, bool blockDevice,
                                        Log& log, FolderOutcome& failed);

// Takes a folder a drive was mounted on away: a link to a desktop service's mount, or a
// folder (unmounted first, should a helper that died have left its dead mount there).
void removeMountPoint(const std::string& path, Log& log);

} // namespace corbenix
