#pragma once

#include "platform/DriveFormat.h"

#include <string>
#include <vector>

// What a mounted drive holds and where its files are, in the words the window and the tool
// both use, so that they always say the same: one state, one phrase, and what is to be said
// besides.
namespace win32 {

struct DriveDescription
{
    enum class State
    {
        Shown,        // its files are at a folder
        BeingShown,     // the service is showing its files now
        BeingTakenAway, // or taking them away
        Damaged,      // its check found its file system damaged: its files are not shown
        NotShownHere, // a file system this machine does not show
        NoFileSystem, // none recognised: a new volume, or a wrong password or cipher
    };
    State state = State::NoFileSystem;
    // What it holds and where: "ext4 (kernel, through udisks2) at /home/u/Murkwell/PHOTOS (D)",
    // "ext4, damaged: ...; repair it with: murkwell check D --repair", "exFAT, which this
    // machine does not show", "no file system recognised: a wrong password or cipher?", "being
    // shown: it checks its ext4 file system (for 12 s)".
    std::string phrase;
    // What is to be said besides, each on its own: its writes waiting for room, its volume
    // file lost under it.
    std::vector<std::string> besides;
    // The state's short name, for scripts: "shown", "being shown", "being taken away",
    // "damaged", "not shown here", "no file system".
    std::string stateName() const;
};

DriveDescription describeDrive(char drive, const DriveContents& contents);

} // namespace win32
