#include "platform/emulated/FileSystemProbe.h"

#include "platform/emulated/ChildProcess.h"
#include "platform/emulated/FileSystems.h"

#include <chrono>
#include <sys/wait.h>

namespace win32::emulated {

namespace {
// What blkid may take over one plaintext; the service's own workers answer its reads.
constexpr auto kProbeWait = std::chrono::seconds(20);
} // namespace

std::string probeFileSystem(const std::string& path)
{
    // Probed by a process of its own: the plaintext is the driver service's own file system,
    // and a service killed while it has one of those files open waits for ever on a close that
    // no thread of its own is left to answer. The volume may also come from anyone; its
    // superblocks are parsed outside the process that holds the keys. Low-level probing
    // answers only when exactly one file system claims it.
    const std::string blkid = systemProgram("blkid");
    if (blkid.empty() || path.empty())
        return {};
    std::string why;
    ChildProcess::Options options;
    options.errorsApart = true; // what it says of a read error is not a type
    auto child = ChildProcess::start(
        {blkid, "-p", "-u", "filesystem", "-s", "TYPE", "-o", "value", "--", path}, options, why);
    if (!child)
        return {};
    std::string said;
    std::optional<int> status;
    const auto until = std::chrono::steady_clock::now() + kProbeWait;
    while (!(status = child->wait(std::chrono::milliseconds(20)))) {
        said += child->takeOutput();
        if (std::chrono::steady_clock::now() >= until) {
            child->terminate(std::chrono::seconds(1));
            return {};
        }
    }
    said += child->takeOutput();
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return {};
    const std::size_t end = said.find_first_of("\r\n");
    return said.substr(0, end);
}

} // namespace win32::emulated
