#include "driver/folders/ShownFolders.h"

#include "driver/system/ErrorText.h"

#include "base/Utf8Text.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace corbenix {

namespace {

// Enough to tell labels apart in a file manager's sidebar; FAT's hold 11, ext4's 16, NTFS's
// 32 characters.
constexpr std::size_t kLongestLabel = 64;

bool continuationByte(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

} // namespace

std::string shownFolderName(char letter, std::string_view label)
{
    std::string name;
    for (std::size_t at = 0; at < label.size();) {
        // A slash would make a path of it, controls would garble listings and terminals, a
        // direction mark would make its end show as another name's ("ab<U+202E>gpj.exe" as
        // one ending ".jpg"), and bytes that are no UTF-8 are no name a file manager can
        // show: each becomes a plain mark.
        const utf8::Character c = utf8::characterAt(label, at);
        if (!c.valid || c.code == '/' || utf8::isControl(c.code) || utf8::isDirectionMark(c.code))
            name += '_';
        else
            name.append(label.substr(at, c.length));
        at += c.length;
    }
    // Leading dots would hide the folder (and "." or ".." would not be a folder of its own);
    // blanks at either end are invisible in a listing.
    const std::size_t first = name.find_first_not_of(". ");
    name.erase(0, first == std::string::npos ? name.size() : first);
    if (name.size() > kLongestLabel) {
        std::size_t cut = kLongestLabel;
        while (cut > 0 && continuationByte(name[cut]))
            --cut;
        name.resize(cut);
    }
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    const std::string drive(1, letter);
    return name.empty() ? "Drive " + drive : name + " (" + drive + ")";
}

bool shownRootUsable(const std::string& root, std::string& why)
{
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot make " + root + ": " + errorText(errno);
        return false;
    }
    struct stat st
    {
    };
    if (::lstat(root.c_str(), &st) != 0) {
        why = "cannot look at " + root + ": " + errorText(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = root + " is not a folder of this user's that only this user can change";
        return false;
    }
    return true;
}

} // namespace corbenix
