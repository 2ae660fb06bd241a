#include "driver/service/ServiceManager.h"

#include "platform/machine/ChildProcess.h"
#include "platform/machine/FileSystems.h"
#include "platform/machine/UniqueFd.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

namespace corbenix {

namespace {
constexpr const char* kUnit = "corbenix.service";

std::string systemctl()
{
    return machine::systemProgram("systemctl");
}
} // namespace

ServiceManagerNotice::ServiceManagerNotice()
{
    // Made once, as the service starts, before any of its threads.
    if (const char* path = std::getenv("NOTIFY_SOCKET"); path != nullptr) // NOLINT(concurrency-mt-unsafe)
        m_socket = path;
    ::unsetenv("NOTIFY_SOCKET"); // NOLINT(concurrency-mt-unsafe)
}

void ServiceManagerNotice::ready(const std::string& status) const
{
    send("READY=1\nSTATUS=" + status);
}

void ServiceManagerNotice::stopping() const
{
    send("STOPPING=1");
}

void ServiceManagerNotice::send(const std::string& message) const
{
    // An abstract socket is named with '@' for its leading NUL.
    if (m_socket.empty() || (m_socket[0] != '/' && m_socket[0] != '@'))
        return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (m_socket.size() >= sizeof address.sun_path)
        return;
    std::memcpy(address.sun_path, m_socket.data(), m_socket.size());
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0';
    const machine::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return;
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + m_socket.size());
    [[maybe_unused]] const ssize_t sent = ::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
                                                   reinterpret_cast<const sockaddr*>(&address), length);
}

bool userUnitAvailable()
{
    // Asked by the commands, which run no thread that changes the environment.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR"); // NOLINT(concurrency-mt-unsafe)
    const bool elsewhere = std::getenv("MURKWELL_ROOT") != nullptr; // NOLINT(concurrency-mt-unsafe)
    if (elsewhere || runtime == nullptr || *runtime == '\0' || systemctl().empty())
        return false;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::path(runtime) / "systemd" / "private", ec))
        return false;
    // The unit must run this very program: a corbenix started from a build tree beside an
    // installed package serves as itself, not as the package's.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return false;
    std::string why;
    const auto ended = machine::ChildProcess::runToEnd(
        {systemctl(), "--user", "show", "--property=LoadState,ExecStart", kUnit}, why);
    if (!ended || !WIFEXITED(ended->status) || WEXITSTATUS(ended->status) != 0)
        return false;
    const std::string& said = ended->output;
    return said.find("LoadState=loaded\n") != std::string::npos &&
           said.find("path=" + self.string() + " ;") != std::string::npos;
}

bool startUserUnit(std::string& why)
{
    const auto ended = machine::ChildProcess::runToEnd({systemctl(), "--user", "start", kUnit}, why);
    if (!ended)
        return false;
    if (WIFEXITED(ended->status) && WEXITSTATUS(ended->status) == 0)
        return true;
    why = "systemctl --user start " + std::string(kUnit) + " failed: " + ended->output.substr(0, ended->output.find('\n')) +
          " (see: journalctl --user -u corbenix)";
    return false;
}

} // namespace corbenix
