#include "platform/machine/AutoDismount.h"

#include "platform/machine/MachineFolder.h"

#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace machine {

namespace {

// Whether `pid` names a process that still runs: a service killed a moment ago may stay a
// zombie until its parent reaps it, and a zombie says nothing any more.
bool running(const std::string& pid)
{
    if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos)
        return false;
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat;
    std::getline(in, stat);
    const std::size_t name = stat.rfind(')');
    return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] != 'Z' && stat[name + 2] != 'X';
}

} // namespace

std::string autoDismountNote()
{
    std::string why;
    auto folder = MachineFolder::open(MachineFolder::Missing::Refuse, why);
    if (!folder)
        return {};
    const UniqueFd fd = folder->openFile(kAutoDismountNoteName, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (!fd)
        return {};
    char text[1024];
    const ssize_t n = ::read(fd.get(), text, sizeof text);
    if (n <= 0)
        return {};
    const std::string note(text, static_cast<std::size_t>(n));
    const std::size_t line = note.find('\n');
    if (line == std::string::npos)
        return {};
    // A note left by a service that was killed is no service's word.
    if (!running(note.substr(0, line)))
        return {};
    std::string words = note.substr(line + 1);
    words.erase(words.find_last_not_of('\n') + 1);
    return words;
}

void writeAutoDismountNote(int dirFd, const std::string& words)
{
    const std::string note = std::to_string(::getpid()) + "\n" + words + "\n";
    const std::string temp = std::string(kAutoDismountNoteName) + ".new";
    ::unlinkat(dirFd, temp.c_str(), 0);
    const UniqueFd fd(::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || ::write(fd.get(), note.data(), note.size()) != static_cast<ssize_t>(note.size()) ||
        ::renameat(dirFd, temp.c_str(), dirFd, kAutoDismountNoteName) != 0)
        ::unlinkat(dirFd, temp.c_str(), 0);
}

void removeAutoDismountNote(int dirFd)
{
    ::unlinkat(dirFd, kAutoDismountNoteName, 0);
}

} // namespace machine
