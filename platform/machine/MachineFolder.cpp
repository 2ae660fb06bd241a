/*
 * Opens the machine folder, checks its owner and mode through the descriptor, and keeps that
 * descriptor. Later access by reach and openFile starts from it, so renaming or replacing the path
 * afterwards does not lead them to another folder.
 */
#include "platform/machine/MachineFolder.h"

#include "platform/machine/MachinePaths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace machine {

std::string distrustOf(const struct stat& st, const std::string& what)
{
    if (st.st_uid != ::geteuid())
        return what + " belongs to user " + std::to_string(st.st_uid) + ", not to this user (" +
               std::to_string(::geteuid()) + ")";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return what + " can be written by other users";
    return {};
}

std::optional<MachineFolder> MachineFolder::open(Missing missing, std::string& why, bool* absent)
{
    if (absent != nullptr)
        *absent = false;
    const std::filesystem::path root = machineRoot();
    const std::string name = "the machine folder " + root.string();
    if (missing == Missing::Create) {
        std::error_code ec;
        // Only the parents are made here; the folder itself is made private from the start.
        std::filesystem::create_directories(root.parent_path(), ec);
        // EEXIST is no failure: a folder that is already there goes through the same checks below.
        // If the parents could not be made, mkdir fails and its error is the one reported.
        if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
            why = "cannot create " + name + ": " + std::strerror(errno);
            return std::nullopt;
        }
    }
    // O_NOFOLLOW on the last part: a link there is refused, not followed. Nothing is changed
    // before the folder that was opened has been checked.
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // Saved at once, since building the message may change errno.
        const int err = errno;
        if (err == ENOENT && absent != nullptr)
            *absent = true;
        why = err == ELOOP || err == ENOTDIR ? name + " is a symbolic link or not a folder; refused"
                                             : "cannot open " + name + ": " + std::strerror(err);
        return std::nullopt;
    }
    struct stat st
    {
    };
    if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = name + " is not a folder";
        return std::nullopt;
    }
    // Must come before the fchmod: root could otherwise change the mode of another user's folder.
    if (st.st_uid != ::geteuid()) {
        why = distrustOf(st, name);
        return std::nullopt;
    }
    if ((st.st_mode & 077) != 0 && missing == Missing::Create) {
        // Ours, checked through the descriptor: closing it to others cannot reach anything else.
        if (::fchmod(fd.get(), 0700) != 0) {
            why = "cannot make " + name + " private: " + std::strerror(errno);
            return std::nullopt;
        }
        // st still holds the mode from before the fchmod, so it is brought up to date for the
        // check below: 0775 becomes 0700 and passes. Without Create nothing is changed, so 0775 is
        // refused while 0755 passes.
        st.st_mode &= ~07777;
        st.st_mode |= 0700;
    }
    if (std::string distrust = distrustOf(st, name); !distrust.empty()) {
        why = distrust + "; refused (make it private: chmod 700)";
        return std::nullopt;
    }
    return MachineFolder(std::move(fd), root);
}

// For calls that take only a path. It resolves in this process alone, and only while this object
// holds the descriptor open.
std::string MachineFolder::reach(std::string_view name) const
{
    return "/proc/self/fd/" + std::to_string(m_fd.get()) + "/" + std::string(name);
}

// O_NOFOLLOW covers just the last part of the name; mode counts only when flags create a file.
UniqueFd MachineFolder::openFile(std::string_view name, int flags, mode_t mode) const
{
    return UniqueFd(::openat(m_fd.get(), std::string(name).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

} // namespace machine
