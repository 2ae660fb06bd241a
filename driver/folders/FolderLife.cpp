#include "driver/folders/FolderLife.h"

namespace corbenix {

using Then = FolderVerdict::Then;
using Refusal = FolderVerdict::Refusal;

void FolderLife::leftIf(FolderOutcome outcome) noexcept
{
    // A helper that does not answer took the folder with it, but still holds the plaintext.
    if (outcome == FolderOutcome::TakenAway || outcome == FolderOutcome::NotAnswering)
        m_letter = '\0';
}

FolderVerdict FolderLife::settle(const FolderStep& step, const DeviceNow& now)
{
    leftIf(step.outcome);
    switch (step.change) {
    case FolderChange::Show:
        // Its client gave up waiting and removed the letter (as a failed mount does), or the
        // letter was taken for another device meanwhile: nothing reaches the volume now.
        if (now.carriesAsked && !now.letterStands)
            return {Then::UndoMount, Refusal::Aborted};
        return shown(step.outcome, step.letter, now);
    case FolderChange::ShowAgain:
        return shown(step.outcome, step.letter, now);
    case FolderChange::TakeAwayForLock:
        return takenForLock(step.outcome, now);
    case FolderChange::TakeAwayForRelease:
        return takenForRelease(step.outcome, now);
    case FolderChange::LetterGone:
        return {};
    }
    return {};
}

FolderVerdict FolderLife::shownAgain(FolderOutcome outcome, char letter, const DeviceNow& now)
{
    return shown(outcome, letter, now);
}

FolderVerdict FolderLife::shown(FolderOutcome outcome, char letter, const DeviceNow& now)
{
    if (outcome != FolderOutcome::Mounted)
        return {};
    if (now.carriesAsked && !now.locked) {
        m_letter = letter;
        return {};
    }
    // Released or locked while it was being shown: the folder goes again.
    return {Then::TakeAwayByForce};
}

FolderVerdict FolderLife::takenForLock(FolderOutcome outcome, const DeviceNow& now) const
{
    const bool away = outcome == FolderOutcome::TakenAway;
    if (away && !now.othersUse)
        return {}; // locked: its file system is gone, and nobody else has it open
    FolderVerdict refused;
    refused.unlock = true;
    // Someone opened the plaintext meanwhile: as it was. A helper that does not answer is
    // shown again once it ends (the devices hear that it went by itself).
    refused.then = away ? Then::ShowAgain : Then::Nothing;
    refused.refusal = outcome == FolderOutcome::NotAnswering ? Refusal::NotAnswering : Refusal::Denied;
    return refused;
}

FolderVerdict FolderLife::takenForRelease(FolderOutcome outcome, const DeviceNow& now) const
{
    if (outcome == FolderOutcome::NotAnswering)
        return {Then::Nothing, Refusal::NotAnswering};
    if (outcome != FolderOutcome::TakenAway)
        return {Then::Nothing, Refusal::InUse};
    if (!now.carriesAsked || now.locked || now.othersUse)
        return {Then::ShowAgain, Refusal::InUse};
    return {Then::Release};
}

bool FolderLife::takenForStop(FolderOutcome outcome)
{
    leftIf(outcome);
    return outcome != FolderOutcome::TakenAway;
}

} // namespace corbenix
