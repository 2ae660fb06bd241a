#include "platform/machine/FileSystemProbe.h"

#include "platform/machine/ChildProcess.h"
#include "platform/machine/FileSystems.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <sys/wait.h>

namespace machine {

namespace {
// What blkid may take over one plaintext; the service's own workers answer its reads.
constexpr auto kProbeWait = std::chrono::seconds(20);
} // namespace

namespace {

// blkid's udev form escapes what a label may hold as \xNN; anything else stands as it is.
std::string unescaped(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
            const char hex[3] = {text[i + 2], text[i + 3], '\0'};
            if (const char c = static_cast<char>(std::strtoul(hex, nullptr, 16)); c != '\0')
                out += c;
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

FileSystemIdentity identifyFileSystem(const std::string& path)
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
        {blkid, "-p", "-u", "filesystem", "-s", "TYPE", "-s", "LABEL", "-o", "udev", "--", path}, options, why);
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
    FileSystemIdentity found;
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("ID_FS_TYPE=", 0) == 0)
            found.type = line.substr(11);
        else if (line.rfind("ID_FS_LABEL_ENC=", 0) == 0)
            found.label = unescaped(std::string_view(line).substr(16));
    }
    if (found.type.empty())
        found.label.clear();
    return found;
}

std::string probeFileSystem(const std::string& path)
{
    return identifyFileSystem(path).type;
}

} // namespace machine
