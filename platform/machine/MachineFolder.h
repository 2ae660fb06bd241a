#pragma once

#include "platform/machine/UniqueFd.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

// The machine folder as something to trust: a real folder (not a link), owned by this user,
// that nobody else may write to. It is held open, and everything inside it is reached through
// that descriptor, so a folder renamed or swapped after the check changes nothing.
namespace machine {

class MachineFolder
{
public:
    enum class Missing
    {
        Refuse,
        Create
    };

    // Opens $MURKWELL_ROOT (or its default) and checks it. With Missing::Create the folder is
    // made (0700) when it is not there, and a folder of ours that others could write to is
    // closed to them; otherwise such a folder is refused. Null with the reason in `why`;
    // `absent` tells a folder that simply is not there from one that was refused.
    static std::optional<MachineFolder> open(Missing missing, std::string& why, bool* absent = nullptr);

    MachineFolder(MachineFolder&&) noexcept = default;
    MachineFolder& operator=(MachineFolder&&) noexcept = default;

    int fd() const noexcept { return m_fd.get(); }
    const std::filesystem::path& path() const noexcept { return m_path; }
    // A path that reaches `name` inside this very folder (through /proc/self/fd), for the
    // calls that take only a path: bind and connect.
    std::string reach(std::string_view name) const;
    // Opens `name` inside the folder without following a link; -1 with errno set otherwise.
    UniqueFd openFile(std::string_view name, int flags, mode_t mode = 0600) const;

private:
    MachineFolder(UniqueFd fd, std::filesystem::path path)
        : m_fd(std::move(fd))
        , m_path(std::move(path))
    {
    }

    UniqueFd m_fd;
    std::filesystem::path m_path;
};

// Why a file or folder of the machine must not be trusted, or empty when it may: it must be
// owned by this user and writable by nobody else.
std::string distrustOf(const struct stat& st, const std::string& what);

} // namespace machine
