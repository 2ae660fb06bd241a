// One description of a drive for the window and the tool: each state from what the service
// says of the drive, in the same words wherever they are shown.
#include "platform/DriveDescription.h"

#include <gtest/gtest.h>

using win32::DriveContents;
using State = win32::DriveDescription::State;

// Each row sets only the fields its state needs and leaves the rest at their defaults, so the
// table also pins which field wins when several are set.
TEST(DriveDescription, EachStateInOnePhrase)
{
    DriveContents shown;
    shown.fileSystem = "ext4";
    shown.folder = "/home/u/Murkwell/PHOTOS (D)";
    shown.way = "kernel, through udisks2";
    // A copy that differs only in the empty way, so the phrase must lose the whole parenthesis and
    // not show an empty one.
    DriveContents byHelper = shown;
    byHelper.way.clear(); // a service before the way was noted
    DriveContents showing;
    // With only a file system name the state would be NotShownHere, as in the exFAT row; the doing
    // text has to take precedence over it.
    showing.fileSystem = "ext4"; // the plaintext names it while it is checked
    showing.doing = "waits for the desktop's disk service (udisks2) to mount it";
    showing.doingFor = 12;
    DriveContents justBegun = showing;
    // One second must leave out the "(for N s)" ending that 12 seconds produces.
    justBegun.doingFor = 1;
    // Copied from showing, so it keeps doingFor at 12 and its phrase ends in "(for 12 s)";
    // takenAway alone switches the state and the opening words.
    DriveContents leaving = showing;
    leaving.doing = "writes out what its file system holds";
    leaving.takenAway = true;
    DriveContents damaged;
    damaged.fileSystem = "ext4";
    // The damage text outranks the bare file system name and is quoted unchanged in the phrase.
    damaged.damage = "e2fsck: the superblock is corrupt";
    DriveContents exfat;
    exfat.fileSystem = "exFAT";
    // Everything stays at its default: no name, folder, activity or damage, which is the only row
    // that may give NoFileSystem.
    DriveContents raw;
    const struct
    {
        const char* what;
        DriveContents contents;
        State state;
        const char* phrase;
    } cases[] = {
        {"shown", shown, State::Shown, "ext4 (kernel, through udisks2) at /home/u/Murkwell/PHOTOS (D)"},
        {"shown, the way unsaid", byHelper, State::Shown, "ext4 at /home/u/Murkwell/PHOTOS (D)"},
        {"being shown: not 'no file system'", showing, State::BeingShown,
         "being shown: it waits for the desktop's disk service (udisks2) to mount it (for 12 s)"},
        {"a moment is no wait", justBegun, State::BeingShown,
         "being shown: it waits for the desktop's disk service (udisks2) to mount it"},
        {"being taken away", leaving, State::BeingTakenAway,
         "being taken away: it writes out what its file system holds (for 12 s)"},
        {"damaged: never 'no file system'", damaged, State::Damaged,
         "ext4, damaged: e2fsck: the superblock is corrupt; repair it with: murkwell check D --repair"},
        {"a file system not shown here", exfat, State::NotShownHere, "exFAT, which this machine does not show"},
        {"no file system", raw, State::NoFileSystem, "no file system recognised: a wrong password or cipher?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The letter passed here is the D in the repair command that the damaged row expects.
        const win32::DriveDescription d = win32::describeDrive('D', c.contents);
        EXPECT_EQ(d.state, c.state);
        EXPECT_EQ(d.phrase, c.phrase);
        // No row sets waiting or lost, so nothing may be reported beside the state.
        EXPECT_TRUE(d.besides.empty());
    }
}

// A wait for room and a lost volume file are both reported next to the state and must not replace
// it.
TEST(DriveDescription, WhatIsSaidBesidesItsState)
{
    DriveContents c;
    c.fileSystem = "ext4";
    c.folder = "/home/u/Murkwell/PHOTOS (D)";
    c.waiting.words = "waits for room on the host disk: free space on /home to go on";
    // The byte count has no part in the expected text; only the words are passed on.
    c.waiting.bytes = 4096;
    c.lost = "its volume file /v was removed while it was mounted: what the drive holds goes with the dismount";
    const win32::DriveDescription d = win32::describeDrive('D', c);
    EXPECT_EQ(d.state, State::Shown); // still shown while it waits
    // The order matters in this comparison: the wait comes first, then the loss.
    EXPECT_EQ(d.besides, (std::vector<std::string>{c.waiting.words, c.lost}));
    EXPECT_EQ(d.stateName(), "shown");
}
