#include "CorbenixProcess.h"

#include "platform/emulated/SeqPacketSocket.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

bool answers()
{
    auto fd = win32::emulated::connectToService();
    if (!fd)
        return false;
    win32::emulated::MessageBuffer buffer;
    auto reply = win32::emulated::call(fd.get(), corbenix::protocol::Op::Status, 0, 0, 0, {}, buffer);
    return reply && reply->error == 0;
}

} // namespace

std::string CorbenixProcess::corbenixPath()
{
    return CORBENIX_PATH;
}

CorbenixProcess::CorbenixProcess()
    : CorbenixProcess(Options{})
{
}

CorbenixProcess::CorbenixProcess(const Options& options)
{
    char pattern[] = "/tmp/mw-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        throw std::runtime_error("cannot make a machine folder");
    m_root = pattern;
    if (const char* previous = std::getenv("MURKWELL_ROOT")) {
        m_hadPreviousRoot = true;
        m_previousRoot = previous;
    }
    ::setenv("MURKWELL_ROOT", m_root.c_str(), 1);
    m_fileLimit = options.fileLimit;
    m_launcher = options.launcher;
    if (options.install && command("install") != 0)
        throw std::runtime_error("corbenix install failed");
    if (!options.registryText.empty())
        std::ofstream(std::filesystem::path(m_root) / "registry.reg") << options.registryText;
    if (options.start && !start())
        throw std::runtime_error("corbenix did not start; its log:\n" + log());
}

CorbenixProcess::~CorbenixProcess()
{
    if (m_pid > 0)
        stop();
    // A service that was killed may have left its file systems mounted (dead): they are
    // let go before the folder is removed, so that nothing is removed through them.
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    std::vector<std::string> left;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point &&
            point.compare(0, m_root.size() + 1, m_root + "/") == 0)
            left.push_back(point);
    }
    for (auto it = left.rbegin(); it != left.rend(); ++it)
        [[maybe_unused]] const int status = std::system(
            ("fusermount3 -u -z '" + *it + "' 2>/dev/null || umount -l '" + *it + "' 2>/dev/null").c_str());
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
    if (m_hadPreviousRoot)
        ::setenv("MURKWELL_ROOT", m_previousRoot.c_str(), 1);
    else
        ::unsetenv("MURKWELL_ROOT");
}

std::string CorbenixProcess::log() const
{
    std::ifstream in(std::filesystem::path(m_root) / "foreground.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool CorbenixProcess::start()
{
    const std::string logFile = (std::filesystem::path(m_root) / "foreground.log").string();
    m_pid = ::fork();
    if (m_pid == 0) {
        std::FILE* out = std::fopen(logFile.c_str(), "a");
        if (out != nullptr)
            ::dup2(::fileno(out), 2);
        if (m_fileLimit != 0) {
            const rlimit files{m_fileLimit, m_fileLimit};
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
        std::vector<std::string> args = m_launcher;
        args.push_back(corbenixPath());
        args.push_back("--foreground");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (answers())
            return true;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

int CorbenixProcess::stop()
{
    if (m_pid <= 0)
        return -1;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return status;
}

void CorbenixProcess::kill()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

int CorbenixProcess::command(const std::string& args, std::string* output) const
{
    return run(m_root, args, output);
}

int CorbenixProcess::run(const std::string& root, const std::string& args, std::string* output)
{
    const std::string line = "MURKWELL_ROOT='" + root + "' '" + corbenixPath() + "' " + args + " 2>&1";
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    std::string text;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr)
        text += buf;
    const int status = ::pclose(pipe);
    if (output != nullptr)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
