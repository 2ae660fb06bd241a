#pragma once

#include "driver/volume/Volume.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corbenix {

// What a drive's folder ended as, when a step of it is over.
enum class FolderOutcome
{
    Mounted,      // its files are at drives/X/
    Raw,          // no file system to show (or none this machine can show): a raw drive
    Busy,         // a file or folder on it is in use: nothing changed
    TakenAway,    // no folder (any more)
    NotAnswering, // its folder is gone, but its helper neither writes out nor ends
    Failed,
};

// What shows and takes away the drives' folders, each on its drive's own thread.
class FolderSteps
{
public:
    using Done = std::function<void(FolderOutcome)>;
    virtual ~FolderSteps() = default;
    virtual void show(int device, char letter, const std::string& name, bool readOnly, Done done) = 0;
    virtual void takeAway(int device, bool force, Done done) = 0;
    // What the steps under way have been doing, and for how long, in words for a person
    // ("D: writes out what its file system holds, for 12 s"); empty when they take no time.
    virtual std::string underWay() const { return {}; }
};

// Why a drive's folder is shown or taken away; each ends in FolderLife::settle.
enum class FolderChange
{
    Show,               // its volume was mounted: the reply waits for its files
    ShowAgain,          // unlocked without a release: the reply waits for its files again
    TakeAwayForLock,    // a handle locks the volume: nothing may be open on it
    TakeAwayForRelease, // the volume is released: nothing may be open on it
    LetterGone,         // its letter was removed: the folder goes, whoever works in it
};

// One change of a drive's folder that a request waits for: made under the devices' lock,
// taken on the drive's thread (takeStep), settled under the lock again.
struct FolderStep
{
    FolderChange change = FolderChange::Show;
    int device = -1;
    char letter = '\0';   // where it is shown, or was
    std::string name;     // the device's plaintext file
    bool readOnly = false;
    std::shared_ptr<Volume> volume; // the one it was asked for, kept until it is settled
    FolderOutcome outcome = FolderOutcome::Failed;
};

// Takes the step with `folders` (none where FUSE cannot be used: then there are no folders, a
// drive to be shown is raw and one to be taken away has nothing to take), and hands its outcome
// to `done` on the drive's thread. A release writes out what is left once the file system has
// let go, before `done`.
void takeStep(FolderSteps* folders, const std::shared_ptr<FolderStep>& step, std::function<void()> done);

// Takes the folders of every device given away at the same time, each on its drive's thread;
// `done` gets their outcomes, in the order given, once the last is over (at once when none is
// given).
void takeAllAway(FolderSteps* folders, const std::vector<int>& devices, bool force,
                 std::function<void(std::vector<FolderOutcome>)> done);

} // namespace corbenix
