#pragma once

#include "driver/folders/FolderSteps.h"

namespace corbenix {

// What the device is, in the devices' books, as a change of its folder is settled.
struct DeviceNow
{
    bool carriesAsked = false; // it still carries the volume the change was asked for
    bool locked = false;
    bool othersUse = false;    // a handle besides the asker's uses it, or its plaintext is open
    bool letterStands = false; // the letter it was to be shown at still stands for it
};

// What the devices are to do once a change is settled, and what the request that waited for it
// is told.
struct FolderVerdict
{
    enum class Then
    {
        Nothing,
        TakeAwayByForce, // shown for a volume or a handle that no longer wants it
        ShowAgain,       // a take-away that was refused, or undone: the drive is as it was
        UndoMount,       // its letter went before its mount was answered
        Release,         // the volume goes: nothing shows or uses it any more
    };
    enum class Refusal
    {
        None,
        InUse,        // something on it is in use
        NotAnswering, // its helper neither wrote out nor ended
        Denied,       // the lock is not granted
        Aborted,      // the mount was undone
    };
    Then then = Then::Nothing;
    Refusal refusal = Refusal::None;
    bool unlock = false; // the asker's lock goes
};

// One drive's folder through its life: where it is shown, and what each change of it comes to.
// The devices keep one each and ask it under their lock; the steps themselves are
// taken on the drive's thread (takeStep), so nothing here waits.
class FolderLife
{
public:
    // The letter whose folder shows the drive's files: none while it shows none.
    char shownAt() const noexcept { return m_letter; }
    bool shown() const noexcept { return m_letter != '\0'; }

    // A change that a request waited for is over with step.outcome.
    FolderVerdict settle(const FolderStep& step, const DeviceNow& now);
    // Shown again with nobody waiting (a lock that went without a release, a refused take-away):
    // Nothing or TakeAwayByForce.
    FolderVerdict shownAgain(FolderOutcome outcome, char letter, const DeviceNow& now);
    // Taken away for a stop: true while it is still in use (then it is shown again if any was).
    bool takenForStop(FolderOutcome outcome);
    // Taken away by force because its mount was undone, or what showed it went by itself.
    void gone() noexcept { m_letter = '\0'; }

private:
    FolderVerdict shown(FolderOutcome outcome, char letter, const DeviceNow& now);
    FolderVerdict takenForLock(FolderOutcome outcome, const DeviceNow& now) const;
    FolderVerdict takenForRelease(FolderOutcome outcome, const DeviceNow& now) const;
    // A take-away that ended with the folder gone (or its helper no longer answering).
    void leftIf(FolderOutcome outcome) noexcept;

    char m_letter = '\0';
};

} // namespace corbenix
