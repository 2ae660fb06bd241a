#pragma once

#include "CorbenixProcess.h"
#include "DriverCalls.h"
#include "FormattedVolumes.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

// A drive taken away by force while a program still has a file open on it, for the tests of
// each way a drive is shown.
namespace forcedstop {

enum class How
{
    StopByForce, // corbenix stop --force, as the package's removal stops it too
    Signal,      // SIGTERM, as the service manager stops it at logout
};

inline std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// On a `kind` volume shown at F:, one file is written and closed and another written and left
// open, neither fsynced; the service is then stopped `how`, the open file closed, the service
// started again and the volume mounted: both files are there, with what was written. Empty when
// all of it held; otherwise what did not, with the service's log.
inline std::string keepsWhatWasWritten(CorbenixProcess& machine, win32::FileSystemKind kind, How how)
{
    const std::string file = machine.root() + "/forced.vol", folder = machine.root() + "/drives/F";
    const std::string closedText = "written and closed", openText = "written, still open";
    const auto failed = [&](const std::string& what) { return what + "\n" + machine.log(); };
    if (std::string why = formattedvolumes::makeVolume(machine, file, kind, "pw", 'F', 64 << 20); !why.empty())
        return why;
    if (!formattedvolumes::mount(file, "pw", 'F'))
        return failed("the volume did not mount");
    std::ofstream(folder + "/closed.txt") << closedText;
    const int held = ::open((folder + "/held.txt").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (held < 0 || ::write(held, openText.data(), openText.size()) != static_cast<ssize_t>(openText.size()))
        return failed(std::string("held.txt was not written: ") + std::strerror(errno));
    std::string said;
    if (how == How::StopByForce) {
        const int code = machine.command("stop --force", &said);
        if (code != 0 || said.find("corbenix: stopped") == std::string::npos)
            return failed("stop --force said (" + std::to_string(code) + "): " + said);
        if (!machine.waitForEnd(std::chrono::seconds(20)))
            return failed("the service said it stopped, and it did not end");
    } else {
        machine.stop();
    }
    ::close(held);
    if (!machine.start())
        return failed("the service did not start again");
    if (!formattedvolumes::mount(file, "pw", 'F'))
        return failed("the volume did not mount again");
    std::string wrong;
    if (const std::string read = readAll(folder + "/closed.txt"); read != closedText)
        wrong += "closed.txt holds \"" + read + "\"\n";
    if (const std::string read = readAll(folder + "/held.txt"); read != openText)
        wrong += "held.txt holds \"" + read + "\"\n";
    if (!drivercalls::dismount('F'))
        wrong += "it did not dismount\n";
    return wrong.empty() ? wrong : failed(wrong);
}

} // namespace forcedstop
