/*
 * Writes to a sibling with ".new" appended, so the rename stays within one directory and replaces
 * the old note in a single step.
 */
#include "driver/system/NoteFile.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace corbenix {

bool writeNote(const std::string& path, const std::string& text)
{
    const std::string part = path + ".new";
    // A leftover from an earlier attempt is emptied and reused.
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (whole && ::rename(part.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(part.c_str());
    return false;
}

} // namespace corbenix
