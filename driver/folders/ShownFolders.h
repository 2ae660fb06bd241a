#pragma once

#include <string>
#include <string_view>

namespace corbenix {

// The name a drive's folder is shown by in the desktop's file manager: its label and letter
// ("PHOTOS (R)"), or "Drive R" for a file system without a label. The label comes from the
// volume, which may come from anyone: it becomes one harmless name, never a path.
std::string shownFolderName(char letter, std::string_view label);

// Whether `root` can hold the drives' shown folders: made here when missing (0700), and then
// a folder of this user's that nobody else can write, not a link. Otherwise `why` says why.
bool shownRootUsable(const std::string& root, std::string& why);

} // namespace corbenix
