/*
 * Turns the facts gathered about a mounted drive into one state, one phrase and a list of remarks.
 * The first fact that is set decides: a folder, then work under way, then damage, then a
 * recognised file system. It only reads the contents passed in and asks the drive nothing itself.
 */
#include "platform/DriveDescription.h"

namespace win32 {

namespace {

// A moment is not worth a word; a wait is.
constexpr std::int64_t kWorthSaying = 2;

} // namespace

std::string DriveDescription::stateName() const
{
    switch (state) {
    case State::Shown:
        return "shown";
    case State::BeingShown:
        return "being shown";
    case State::BeingTakenAway:
        return "being taken away";
    case State::Damaged:
        return "damaged";
    case State::NotShownHere:
        return "not shown here";
    // Leaves the switch for the last return, which also answers a value outside the enumerators.
    case State::NoFileSystem:
        break;
    }
    return "no file system";
}

DriveDescription describeDrive(char drive, const DriveContents& c)
{
    DriveDescription d;
    const std::string type = c.fileSystem.empty() ? std::string("its files") : c.fileSystem;
    if (!c.folder.empty()) {
        d.state = DriveDescription::State::Shown;
        d.phrase = type + (c.way.empty() ? "" : " (" + c.way + ")") + " at " + c.folder;
    } else if (!c.doing.empty()) {
        d.state = c.takenAway ? DriveDescription::State::BeingTakenAway : DriveDescription::State::BeingShown;
        // The state must be set first, since stateName() reads it. With doingFor 12 the phrase
        // ends in " (for 12 s)"; with 1 it ends after the words of c.doing.
        d.phrase = d.stateName() + ": it " + c.doing +
                   (c.doingFor >= kWorthSaying ? " (for " + std::to_string(c.doingFor) + " s)" : std::string());
    } else if (!c.damage.empty()) {
        d.state = DriveDescription::State::Damaged;
        d.phrase = type + ", damaged: " + c.damage + "; repair it with: murkwell check " + std::string(1, drive) +
                   " --repair";
    } else if (!c.fileSystem.empty()) {
        d.state = DriveDescription::State::NotShownHere;
        d.phrase = c.fileSystem + ", which this machine does not show";
    } else {
        d.state = DriveDescription::State::NoFileSystem;
        d.phrase = "no file system recognised: a wrong password or cipher?";
    }
    // Independent of the state chosen above: even a shown drive can carry both remarks, the wait
    // first.
    if (!c.waiting.words.empty())
        d.besides.push_back(c.waiting.words);
    if (!c.lost.empty())
        d.besides.push_back(c.lost);
    return d;
}

} // namespace win32
